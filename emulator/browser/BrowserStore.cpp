/*
 * Moves varstore content between a form set's driver and the browser. Load asks the driver for
 * each varstore and falls back to question defaults; reads and writes then work on the copies
 * alone until Save sends the changed ones back. Each copy has its current bytes and the last state
 * agreed with the driver, and the difference between them decides what Save routes and what
 * Discard undoes.
 */
#include "emulator/browser/BrowserStore.h"

#include <cstring>

#include "emulator/core/Machine.h"
#include "emulator/core/StatusText.h"
#include "emulator/hii/ConfigStrings.h"
#include "platform/uefi/Status.h"

namespace zkemu {
namespace {

const std::vector<uint8_t> kEndPath = {0x7F, 0xFF, 0x04, 0x00};

// Turns each byte into one code unit, so only ASCII text comes through unchanged.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

void Note(Machine& machine, const std::string& summary, std::map<std::string, std::string> fields) {
  machine.trace().Record({0, 0, 0, TraceKind::Browser, "form-browser", summary, std::move(fields)});
}

}  // namespace

FormSetCopies::FormSetCopies(Machine& machine, const HiiPackageList& list, const HiiFormSet& set,
                             EFI_HII_CONFIG_ACCESS_PROTOCOL* access)
    : machine_(machine), list_(list), set_(set), access_(access) {}

void FormSetCopies::Load() {
  if (loaded_) {
    return;
  }
  // Set before any driver is called, so a nested Load returns at once instead of reading the
  // varstores twice.
  loaded_ = true;
  for (const HiiVarstore& store : set_.varstores) {
    VarstoreCopy copy;
    copy.store = &store;
    copy.bytes.assign(store.size, 0);
    if (access_ != nullptr) {
      // Asks for the varstore as a single block from offset 0. The width is hexadecimal, so a
      // store of 26 bytes asks for WIDTH=1A.
      std::u16string request = ConfigHeader(store.guid, Wide(store.name), kEndPath) + u"&OFFSET=0&WIDTH=";
      char width[24];
      std::snprintf(width, sizeof width, "%X", store.size);
      request += Wide(width);
      CHAR16* progress = nullptr;
      CHAR16* results = nullptr;
      const EFI_STATUS status =
          access_->ExtractConfig(access_, reinterpret_cast<const CHAR16*>(request.c_str()), &progress, &results);
      if (!EFI_ERROR(status) && results != nullptr) {
        // Copies the text, because the driver's buffer is freed below.
        const std::u16string text(reinterpret_cast<const char16_t*>(results));
        size_t failedAt = 0;
        if (auto header = ParseConfigHeaderText(text)) {
          for (const ConfigElement& e : ParseConfigElements(text, header->end, &failedAt)) {
            // An element reaching past the varstore is skipped, and bytes the driver leaves out
            // stay zero.
            if (e.value && e.offset + e.width <= copy.bytes.size()) {
              std::copy(e.value->begin(), e.value->end(), copy.bytes.begin() + static_cast<std::ptrdiff_t>(e.offset));
            }
          }
          // A readable header is enough to count as an answer; the question defaults are then not
          // applied, even over bytes the driver left out.
          copy.fromDriver = true;
        }
      }
      // The buffer belongs to the caller of ExtractConfig and is released even when the status was
      // an error.
      if (results != nullptr) {
        machine_.SystemTable()->BootServices->FreePool(results);
      }
    }
    copies_.push_back(std::move(copy));
  }
  // A varstore the driver does not serve shows the questions' defaults.
  for (VarstoreCopy& copy : copies_) {
    if (!copy.fromDriver) {
      for (const HiiForm& form : set_.forms) {
        for (const HiiStatement& q : form.statements) {
          if (q.question && q.varstore == copy.store->id && q.defaultValue && q.width <= 8 &&
              size_t{q.offset} + q.width <= copy.bytes.size()) {
            // Copies the low bytes of the 64-bit default, in the little-endian order of the
            // target: a 2-byte 0x0123 is stored as 23 01.
            std::memcpy(copy.bytes.data() + q.offset, &*q.defaultValue, q.width);
          }
        }
      }
    }
    // Defaults filled in here do not count as a change, so Save does not send them unless
    // something else in the varstore changes.
    copy.saved = copy.bytes;
  }
}

// The pointer stays good for the life of this object once Load is done, since nothing else adds to
// copies_.
VarstoreCopy* FormSetCopies::Find(EFI_VARSTORE_ID id) {
  for (VarstoreCopy& copy : copies_) {
    if (copy.store->id == id) {
      return &copy;
    }
  }
  return nullptr;
}

// A null guid matches on the name alone, and the first varstore with that name wins.
VarstoreCopy* FormSetCopies::Find(const EFI_GUID* guid, const std::u16string& name) {
  for (VarstoreCopy& copy : copies_) {
    if (Wide(copy.store->name) == name && (guid == nullptr || std::memcmp(guid, &copy.store->guid, sizeof *guid) == 0)) {
      return &copy;
    }
  }
  return nullptr;
}

// Compares addresses, not contents, so the store must be the object from this form set. Gives
// nullopt before Load.
std::optional<std::vector<uint8_t>> FormSetCopies::Bytes(const HiiVarstore& store) const {
  for (const VarstoreCopy& copy : copies_) {
    if (copy.store == &store) {
      return copy.bytes;
    }
  }
  return std::nullopt;
}

// Clears the value before copying, so the upper bytes of a narrow question are zero. On false the
// caller's value is left alone.
bool FormSetCopies::Read(const HiiStatement& q, uint64_t* value) const {
  for (const VarstoreCopy& copy : copies_) {
    if (copy.store->id == q.varstore && q.width <= 8 && size_t{q.offset} + q.width <= copy.bytes.size()) {
      *value = 0;
      std::memcpy(value, copy.bytes.data() + q.offset, q.width);
      return true;
    }
  }
  return false;
}

// A question without storage, or one that does not fit its varstore, is ignored without a report.
void FormSetCopies::Write(const HiiStatement& q, uint64_t value) {
  VarstoreCopy* copy = Find(q.varstore);
  if (copy != nullptr && q.width <= 8 && size_t{q.offset} + q.width <= copy->bytes.size()) {
    std::memcpy(copy->bytes.data() + q.offset, &value, q.width);
  }
}

// Changes only the working bytes, so the defaults count as unsaved edits that Discard can still
// undo.
void FormSetCopies::LoadDefaults() {
  for (const HiiForm& form : set_.forms) {
    for (const HiiStatement& q : form.statements) {
      if (q.question && q.defaultValue) {
        Write(q, *q.defaultValue);
      }
    }
  }
}

void FormSetCopies::Discard() {
  for (VarstoreCopy& copy : copies_) {
    copy.bytes = copy.saved;
  }
}

// Sends the whole varstore even if one byte changed. Without a Config Access nothing is sent and
// the result is success.
EFI_STATUS FormSetCopies::Save(std::vector<std::string>* routed) {
  EFI_STATUS first = EFI_SUCCESS;
  for (VarstoreCopy& copy : copies_) {
    if (!copy.Changed() || access_ == nullptr) {
      continue;
    }
    const std::u16string config = ConfigResponse(copy.store->guid, Wide(copy.store->name), copy.bytes);
    CHAR16* progress = nullptr;
    const EFI_STATUS status = access_->RouteConfig(access_, reinterpret_cast<const CHAR16*>(config.c_str()), &progress);
    Note(machine_, "RouteConfig " + copy.store->name + " -> " + StatusText(status),
         {{"varstore", copy.store->name}, {"status", StatusText(status)}});
    if (routed != nullptr) {
      // Listed whatever the status was: routed tells what was attempted, not what was accepted.
      routed->push_back(copy.store->name);
    }
    if (EFI_ERROR(status)) {
      first = EFI_ERROR(first) ? first : status;
      // Leaves saved as it was, so a refused copy still counts as changed and goes out again with
      // the next Save.
      continue;
    }
    copy.saved = copy.bytes;
  }
  return first;
}

}  // namespace zkemu
