// The platform configuration database of the machine: dynamic tokens served through both the
// firmware kit's PCD protocol (plain tokens by number, the Ex forms by token space) and the PI
// PCD protocol (by token space). Values come from the scenario and start afresh at each boot,
// as dynamic PCDs do.
//
// Settings (scenario key pcd:):
//   tokens:
//     - {token: 0x10, type: u32, value: 5}                 plain token (no token space)
//     - {space: "{GUID}", token: 3, type: bool, value: true}
//     - {token: 0x20, type: ptr, value: {ucs2: "x"}, max-size: 64}
// Reading or setting a token that is not there, or reading it with the wrong width, is a fault
// (firmware asserts or crashes).
#include "platform/uefi/pi/Pcd.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "emulator/core/Machine.h"
#include "emulator/core/Service.h"
#include "emulator/core/Settings.h"

namespace zkemu {
namespace {

// A token's type must match the accessor exactly. U8 and Bool are both one byte wide but are not
// interchangeable.
enum class PcdType { U8, U16, U32, U64, Bool, Ptr };

// Spelled as in the scenario's type key. The texts end up in fault messages and trace records.
const char* TypeName(PcdType t) {
  switch (t) {
    case PcdType::U8:
      return "u8";
    case PcdType::U16:
      return "u16";
    case PcdType::U32:
      return "u32";
    case PcdType::U64:
      return "u64";
    case PcdType::Bool:
      return "bool";
    case PcdType::Ptr:
      return "ptr";
  }
  return "?";
}

// Bytes a scalar occupies. Ptr gives 0 because its length belongs to the individual token, so
// callers must handle Ptr before relying on this.
size_t Width(PcdType t) {
  switch (t) {
    case PcdType::U8:
    case PcdType::Bool:
      return 1;
    case PcdType::U16:
      return 2;
    case PcdType::U32:
      return 4;
    case PcdType::U64:
      return 8;
    case PcdType::Ptr:
      return 0;
  }
  return 0;
}

// A token is identified by space and number together. An absent space marks a plain token, which
// is distinct from a token with the same number in some space.
struct Token {
  std::optional<EFI_GUID> space;
  uint64_t number = 0;
  PcdType type = PcdType::U32;
  // The scenario's value, kept unchanged so that Install can restore it at each boot.
  std::vector<uint8_t> initial;
  // The longest value SetPtr accepts. It stays 0 for scalars, whose length is fixed by their type.
  size_t maxSize = 0;  // Ptr tokens.
  // The live value, empty until Install fills it. For a scalar it has exactly Width(type) bytes,
  // lowest first.
  std::vector<uint8_t> value;
};

class PcdPart;
// The protocol functions have no context argument and reach the database through this pointer.
PcdPart* gPcd = nullptr;

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

// Holds the tokens and implements the lookups and updates behind both protocols. Configure adds
// tokens and Install resets their values. The vector must not grow once drivers are running,
// because NextSpace hands out pointers into its elements.
class PcdPart : public Service {
 public:
  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"tokens"}, "pcd");
    // Without tokens the database is empty, but Install still publishes both protocols.
    if (!s || s.IsNull() || !s["tokens"])
      return;
    RequireSequence(s["tokens"], "pcd.tokens");
    for (const YAML::Node& item : s["tokens"]) {
      CheckKeys(item, {"space", "token", "type", "value", "max-size"}, "a PCD token");
      RequireKeys(item, {"token", "type", "value"}, "a PCD token");
      Token t;
      if (item["space"])
        t.space = ReadGuid(item["space"]);
      t.number = ReadUint(item["token"]);
      const std::string type = ReadString(item["type"]);
      static const std::pair<const char*, PcdType> kTypes[] = {{"u8", PcdType::U8},     {"u16", PcdType::U16},
                                                               {"u32", PcdType::U32},   {"u64", PcdType::U64},
                                                               {"bool", PcdType::Bool}, {"ptr", PcdType::Ptr}};
      bool known = false;
      for (const auto& [name, value] : kTypes) {
        if (type == name) {
          t.type = value;
          known = true;
        }
      }
      if (!known)
        FailAt(item["type"], "unknown PCD type '" + type + "' (u8, u16, u32, u64, bool, ptr)");
      if (t.type == PcdType::Ptr) {
        t.initial = ReadData(item["value"]);
        // Without max-size the limit is the initial length: a token that starts with 10 bytes can
        // be set to 10 or fewer, never to 11.
        t.maxSize = UintOr(item, "max-size", t.initial.size(), 0x10000);
        if (t.maxSize < t.initial.size())
          FailAt(item["max-size"], "max-size is smaller than the value");
      } else {
        if (item["max-size"])
          FailAt(item["max-size"], "max-size applies only to ptr tokens");
        // The upper bound follows from the width: u8 allows up to 255 and u16 up to 65535. Width 8
        // is a separate case because shifting a 64-bit value by 64 is undefined.
        const uint64_t value =
            t.type == PcdType::Bool
                ? (ReadBool(item["value"]) ? 1 : 0)
                : ReadUint(item["value"], Width(t.type) == 8 ? UINT64_MAX : (uint64_t{1} << (8 * Width(t.type))) - 1);
        // Stored lowest byte first, so a u16 of 0x1234 becomes 34 12. Get reassembles the bytes in
        // the same order.
        for (size_t i = 0; i < Width(t.type); ++i)
          t.initial.push_back(static_cast<uint8_t>(value >> (8 * i)));
      }
      // Two tokens clash when their numbers match and both are plain or both are in the same
      // space. Plain 0x10 beside 0x10 in a space is allowed. Find returns the first match, so a
      // duplicate could never be reached.
      for (const Token& other : tokens_) {
        if (other.number == t.number && other.space.has_value() == t.space.has_value() &&
            (!t.space || *other.space == *t.space)) {
          FailAt(item, "PCD token " + Hex(t.number) + " is given twice");
        }
      }
      tokens_.push_back(std::move(t));
    }
  }

  void Install(Machine& machine) override;
  ~PcdPart() override {
    // Clears the pointer only if it is still this object's, in case another instance has been
    // installed since.
    if (gPcd == this)
      gPcd = nullptr;
  }

  Token* Find(const EFI_GUID* space, uint64_t number) {
    for (Token& t : tokens_) {
      if (t.number != number)
        continue;
      // A null space matches plain tokens only. It is not a wildcard, so a token that has a space
      // is never found this way.
      if (space == nullptr ? !t.space : (t.space && *t.space == *space))
        return &t;
    }
    return nullptr;
  }

  static std::string Name(const EFI_GUID* space, uint64_t number) {
    return "PCD token " + Hex(number) + (space != nullptr ? " in {" + FormatGuid(*space) + "}" : "");
  }

  uint64_t Get(const EFI_GUID* space, uint64_t number, PcdType type) {
    // Lookup has already reported a missing token or a wrong type, and the caller then sees 0.
    Token* t = Lookup(space, number, type);
    if (t == nullptr)
      return 0;
    uint64_t v = 0;
    // The limit of 8 keeps the shift below 64 bits.
    for (size_t i = 0; i < t->value.size() && i < 8; ++i)
      v |= static_cast<uint64_t>(t->value[i]) << (8 * i);
    return v;
  }

  void* GetPtr(const EFI_GUID* space, uint64_t number) {
    Token* t = Lookup(space, number, PcdType::Ptr);
    // Points at the live bytes, not a copy. A later SetPtr changes them and may move them if the
    // value grows, so callers should fetch the pointer again after a set.
    return t != nullptr ? t->value.data() : nullptr;
  }

  UINTN GetSize(const EFI_GUID* space, uint64_t number) {
    // Uses Find rather than Lookup because a size may be asked for without knowing the type.
    Token* t = Find(space, number);
    if (t == nullptr) {
      Undefined("GetSize", space, number);
      return 0;
    }
    // For a ptr token this is the current length, which changes with SetPtr, not max-size.
    return t->type == PcdType::Ptr ? t->value.size() : Width(t->type);
  }

  EFI_STATUS Set(const EFI_GUID* space, uint64_t number, PcdType type, uint64_t value) {
    Token* t = Find(space, number);
    if (t == nullptr)
      return Undefined("set", space, number);
    // Setting with the wrong type only returns an error, while reading with the wrong type is a
    // fault.
    if (t->type != type)
      return EFI_INVALID_PARAMETER;
    // Writes as many bytes as the token already has, so a set never changes a scalar's length.
    for (size_t i = 0; i < t->value.size(); ++i)
      t->value[i] = static_cast<uint8_t>(value >> (8 * i));
    Recorded(space, number, TypeName(type) + std::string(" ") + Hex(value));
    return EFI_SUCCESS;
  }

  EFI_STATUS SetPtr(const EFI_GUID* space, uint64_t number, UINTN* size, const void* buffer) {
    // A null buffer is accepted with size 0, which empties the value.
    if (size == nullptr || (buffer == nullptr && *size != 0))
      return EFI_INVALID_PARAMETER;
    Token* t = Find(space, number);
    if (t == nullptr)
      return Undefined("set", space, number);
    if (t->type != PcdType::Ptr)
      return EFI_INVALID_PARAMETER;
    // Reports the limit back through size and leaves the value alone. With max-size 64, a request
    // for 100 bytes fails and *size becomes 64.
    if (*size > t->maxSize) {
      *size = t->maxSize;
      return EFI_INVALID_PARAMETER;
    }
    // Replaces the length as well as the bytes, so a shorter value leaves nothing of the old one
    // behind and GetSize follows it.
    t->value.assign(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + *size);
    Recorded(space, number, std::to_string(*size) + " bytes");
    return EFI_SUCCESS;
  }

  // A walk starts at 0 and continues from a listed token only; past the last one it ends
  // with EFI_NOT_FOUND and token 0, as OVMF's does.
  EFI_STATUS NextToken(const EFI_GUID* space, UINTN* number) {
    if (number == nullptr)
      return EFI_INVALID_PARAMETER;
    // Here *number is left as it was, unlike at the end of a walk, where it is reset to 0.
    if (*number != 0 && Find(space, *number) == nullptr)
      return EFI_NOT_FOUND;
    // Picks the smallest number above the current one, so the walk ascends whatever the scenario's
    // order. Tokens listed as 0x20, 0x10, 0x30 come out as 0x10, 0x20, 0x30.
    std::optional<uint64_t> next;
    for (const Token& t : tokens_) {
      const bool inSpace = space == nullptr ? !t.space : (t.space && *t.space == *space);
      if (inSpace && (*number == 0 || t.number > *number) && (!next || t.number < *next))
        next = t.number;
    }
    if (!next) {
      *number = 0;
      return EFI_NOT_FOUND;
    }
    *number = *next;
    return EFI_SUCCESS;
  }

  EFI_STATUS NextSpace(const EFI_GUID** space) {
    if (space == nullptr)
      return EFI_INVALID_PARAMETER;
    // A null *space starts the walk, and the first token that has a space answers at once. The
    // pointer handed back goes into the token itself, so it is valid only as long as the token
    // list is.
    bool passed = *space == nullptr;
    for (const Token& t : tokens_) {
      if (!t.space)
        continue;
      if (passed && (*space == nullptr || !(*t.space == **space))) {
        *space = &*t.space;
        return EFI_SUCCESS;
      }
      if (*space != nullptr && *t.space == **space)
        passed = true;
    }
    return EFI_NOT_FOUND;
  }

  // Public because Up reads it from outside the class. It stays null until Install.
  Machine* machine_ = nullptr;
  // Drivers receive the addresses of these two tables, so they live in the service and not on
  // Install's stack.
  PCD_PROTOCOL kit_{};
  EFI_PCD_PROTOCOL pi_{};

 private:
  // The common check for reads by value and by pointer. Both a missing token and a type mismatch
  // are faults, so even reading a bool token as u8 is refused. The null result lets callers return
  // a neutral value after the fault.
  Token* Lookup(const EFI_GUID* space, uint64_t number, PcdType type) {
    Token* t = Find(space, number);
    if (t == nullptr) {
      Undefined("read", space, number);
      return nullptr;
    }
    if (t->type != type) {
      machine_->Fault("read of " + Name(space, number) + " as " + TypeName(type) + "; it is " + TypeName(t->type));
      return nullptr;
    }
    return t;
  }

  // Firmware looks the token up without checking it: a missing entry asserts, or in a release
  // build jumps through a null pointer. A driver must find the token with GetNextToken first.
  EFI_STATUS Undefined(const char* what, const EFI_GUID* space, uint64_t number) {
    // The status returned below lets Set and SetPtr pass this result straight on, while the read
    // paths ignore it and return their own neutral value.
    machine_->Fault(std::string(what) + " of " + Name(space, number) + ", which is not in the database");
    return EFI_NOT_FOUND;
  }

  void Recorded(const EFI_GUID* space, uint64_t number, const std::string& what) {
    // Called only after a value has been stored, so rejected sets leave no trace record. A plain
    // token is recorded with an empty space.
    machine_->trace().Record({0,
                              0,
                              0,
                              TraceKind::Pcd,
                              "pcd",
                              "set " + Name(space, number) + " = " + what,
                              {{"token", Hex(number)}, {"space", space ? FormatGuid(*space) : ""}}});
  }

  std::vector<Token> tokens_;
};

// Dereferences without a check, so each use must come after Up() has returned true.
PcdPart& P() { return *gPcd; }
bool Up() { return gPcd != nullptr && gPcd->machine_ != nullptr; }

// Firmware-kit form.
VOID EFIAPI KitSetSku(UINTN) {}
// The plain getters pass a null space to select plain tokens. Before Install they return 0, a null
// pointer or FALSE and report no fault, since there is no machine to report it to.
UINT8 EFIAPI KitGet8(UINTN n) { return Up() ? static_cast<UINT8>(P().Get(nullptr, n, PcdType::U8)) : 0; }
UINT16 EFIAPI KitGet16(UINTN n) { return Up() ? static_cast<UINT16>(P().Get(nullptr, n, PcdType::U16)) : 0; }
UINT32 EFIAPI KitGet32(UINTN n) { return Up() ? static_cast<UINT32>(P().Get(nullptr, n, PcdType::U32)) : 0; }
UINT64 EFIAPI KitGet64(UINTN n) { return Up() ? P().Get(nullptr, n, PcdType::U64) : 0; }
VOID* EFIAPI KitGetPtr(UINTN n) { return Up() ? P().GetPtr(nullptr, n) : nullptr; }
BOOLEAN EFIAPI KitGetBool(UINTN n) { return Up() && P().Get(nullptr, n, PcdType::Bool) != 0 ? TRUE : FALSE; }
UINTN EFIAPI KitGetSize(UINTN n) { return Up() ? P().GetSize(nullptr, n) : 0; }
// The Ex getters differ only in passing the caller's space on. A null g therefore reaches the
// plain tokens.
UINT8 EFIAPI KitGet8Ex(const EFI_GUID* g, UINTN n) { return Up() ? static_cast<UINT8>(P().Get(g, n, PcdType::U8)) : 0; }
UINT16 EFIAPI KitGet16Ex(const EFI_GUID* g, UINTN n) {
  return Up() ? static_cast<UINT16>(P().Get(g, n, PcdType::U16)) : 0;
}
UINT32 EFIAPI KitGet32Ex(const EFI_GUID* g, UINTN n) {
  return Up() ? static_cast<UINT32>(P().Get(g, n, PcdType::U32)) : 0;
}
UINT64 EFIAPI KitGet64Ex(const EFI_GUID* g, UINTN n) { return Up() ? P().Get(g, n, PcdType::U64) : 0; }
VOID* EFIAPI KitGetPtrEx(const EFI_GUID* g, UINTN n) { return Up() ? P().GetPtr(g, n) : nullptr; }
BOOLEAN EFIAPI KitGetBoolEx(const EFI_GUID* g, UINTN n) {
  return Up() && P().Get(g, n, PcdType::Bool) != 0 ? TRUE : FALSE;
}
UINTN EFIAPI KitGetSizeEx(const EFI_GUID* g, UINTN n) { return Up() ? P().GetSize(g, n) : 0; }
// The setters return EFI_NOT_READY before Install. Each names its own type, so the width of the
// call must match the token's.
EFI_STATUS EFIAPI KitSet8(UINTN n, UINT8 v) { return Up() ? P().Set(nullptr, n, PcdType::U8, v) : EFI_NOT_READY; }
EFI_STATUS EFIAPI KitSet16(UINTN n, UINT16 v) { return Up() ? P().Set(nullptr, n, PcdType::U16, v) : EFI_NOT_READY; }
EFI_STATUS EFIAPI KitSet32(UINTN n, UINT32 v) { return Up() ? P().Set(nullptr, n, PcdType::U32, v) : EFI_NOT_READY; }
EFI_STATUS EFIAPI KitSet64(UINTN n, UINT64 v) { return Up() ? P().Set(nullptr, n, PcdType::U64, v) : EFI_NOT_READY; }
EFI_STATUS EFIAPI KitSetPtr(UINTN n, UINTN* size, VOID* b) {
  return Up() ? P().SetPtr(nullptr, n, size, b) : EFI_NOT_READY;
}
// Any nonzero BOOLEAN is stored as 1, so a caller passing 2 still gives a stored value of 1.
EFI_STATUS EFIAPI KitSetBool(UINTN n, BOOLEAN v) {
  return Up() ? P().Set(nullptr, n, PcdType::Bool, v != 0) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI KitSet8Ex(const EFI_GUID* g, UINTN n, UINT8 v) {
  return Up() ? P().Set(g, n, PcdType::U8, v) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI KitSet16Ex(const EFI_GUID* g, UINTN n, UINT16 v) {
  return Up() ? P().Set(g, n, PcdType::U16, v) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI KitSet32Ex(const EFI_GUID* g, UINTN n, UINT32 v) {
  return Up() ? P().Set(g, n, PcdType::U32, v) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI KitSet64Ex(const EFI_GUID* g, UINTN n, UINT64 v) {
  return Up() ? P().Set(g, n, PcdType::U64, v) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI KitSetPtrEx(const EFI_GUID* g, UINTN n, UINTN* size, VOID* b) {
  return Up() ? P().SetPtr(g, n, size, b) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI KitSetBoolEx(const EFI_GUID* g, UINTN n, BOOLEAN v) {
  return Up() ? P().Set(g, n, PcdType::Bool, v != 0) : EFI_NOT_READY;
}
// No callbacks are kept, so a driver is told at registration that it will not be notified of sets.
EFI_STATUS EFIAPI KitCallbackOnSet(const EFI_GUID*, UINTN, PCD_PROTOCOL_CALLBACK) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI KitCancelCallback(const EFI_GUID*, UINTN, PCD_PROTOCOL_CALLBACK) { return EFI_UNSUPPORTED; }
// With a null g this walks the plain tokens, and otherwise those of the given space.
EFI_STATUS EFIAPI KitGetNextToken(const EFI_GUID* g, UINTN* n) { return Up() ? P().NextToken(g, n) : EFI_NOT_READY; }
EFI_STATUS EFIAPI KitGetNextTokenSpace(const EFI_GUID** g) { return Up() ? P().NextSpace(g) : EFI_NOT_READY; }

// PI form: every call names its token space.
EFI_STATUS EFIAPI PiCallbackOnSet(const EFI_GUID*, UINTN, EFI_PCD_PROTOCOL_CALLBACK) { return EFI_UNSUPPORTED; }
// The PI callbacks need functions of their own because their callback type differs from the kit's.
EFI_STATUS EFIAPI PiCancelCallback(const EFI_GUID*, UINTN, EFI_PCD_PROTOCOL_CALLBACK) { return EFI_UNSUPPORTED; }

void PcdPart::Install(Machine& machine) {
  machine_ = &machine;
  gPcd = this;
  // Done before the protocols are installed, so a driver that finds them already sees this boot's
  // starting values. Anything set in an earlier boot is dropped.
  for (Token& t : tokens_)
    t.value = t.initial;
  // Filled by position, so the order must follow PCD_PROTOCOL. The compiler does not catch every
  // mix-up: KitCallbackOnSet and KitCancelCallback have the same signature and could be swapped
  // unnoticed.
  kit_ = {KitSetSku,
          KitGet8,
          KitGet16,
          KitGet32,
          KitGet64,
          KitGetPtr,
          KitGetBool,
          KitGetSize,
          KitGet8Ex,
          KitGet16Ex,
          KitGet32Ex,
          KitGet64Ex,
          KitGetPtrEx,
          KitGetBoolEx,
          KitGetSizeEx,
          KitSet8,
          KitSet16,
          KitSet32,
          KitSet64,
          KitSetPtr,
          KitSetBool,
          KitSet8Ex,
          KitSet16Ex,
          KitSet32Ex,
          KitSet64Ex,
          KitSetPtrEx,
          KitSetBoolEx,
          KitCallbackOnSet,
          KitCancelCallback,
          KitGetNextToken,
          KitGetNextTokenSpace};
  // Reuses the Ex functions, so both protocols work on the same tokens and a set through one is
  // visible through the other. This table has no entries for the plain accessors.
  pi_ = {KitSetSku,    KitGet8Ex,    KitGet16Ex,      KitGet32Ex,       KitGet64Ex,      KitGetPtrEx,
         KitGetBoolEx, KitGetSizeEx, KitSet8Ex,       KitSet16Ex,       KitSet32Ex,      KitSet64Ex,
         KitSetPtrEx,  KitSetBoolEx, PiCallbackOnSet, PiCancelCallback, KitGetNextToken, KitGetNextTokenSpace};
  // Both calls below share this variable, and the second receives whatever the first left in it.
  EFI_HANDLE handle = nullptr;
  machine.InstallProtocol(&handle, gPcdProtocolGuid, &kit_);
  machine.InstallProtocol(&handle, gEfiPcdProtocolGuid, &pi_);
}

}  // namespace

ZKEMU_REGISTER_SERVICE("pcd", PcdPart);

}  // namespace zkemu
