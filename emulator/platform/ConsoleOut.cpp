/*
 * Emulates a text screen in memory and reports what drivers do to it in the trace. The static
 * functions forward protocol calls to the service, where each method first passes CheckTpl. Text
 * lands in grid_, whose size follows the current mode, while the cursor and attribute live in
 * mode_, the structure the protocol table points drivers to. The cursor must stay inside the grid,
 * because OutputString indexes the grid with it unchecked; Blank, NewLine, SetCursorPosition and
 * the wrap in OutputString keep it there.
 */
#include <cstdio>

#include "emulator/core/Machine.h"
#include "emulator/platform/Console.h"
#include "emulator/core/Settings.h"

namespace zkemu {
namespace {

// A null protocol pointer gives a null service, which each function below answers with
// EFI_INVALID_PARAMETER.
ConsoleOutService* Self(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This) {
  return This == nullptr ? nullptr : ServiceFrom<ConsoleOutService>(This, ConsoleOutService::kSignature);
}

EFI_STATUS EFIAPI OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN) {
  ConsoleOutService* s = Self(This);
  return s != nullptr ? s->Reset() : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI OutString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* text) {
  ConsoleOutService* s = Self(This);
  return s != nullptr ? s->OutputString(text) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI OutTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* text) {
  ConsoleOutService* s = Self(This);
  return s != nullptr ? s->TestString(text) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI OutQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN mode, UINTN* columns, UINTN* rows) {
  ConsoleOutService* s = Self(This);
  return s != nullptr ? s->QueryMode(mode, columns, rows) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI OutSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN mode) {
  ConsoleOutService* s = Self(This);
  return s != nullptr ? s->SetMode(mode) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI OutSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN attribute) {
  ConsoleOutService* s = Self(This);
  return s != nullptr ? s->SetAttribute(attribute) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI OutClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This) {
  ConsoleOutService* s = Self(This);
  return s != nullptr ? s->ClearScreen() : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI OutSetCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN column, UINTN row) {
  ConsoleOutService* s = Self(This);
  return s != nullptr ? s->SetCursorPosition(column, row) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI OutEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN visible) {
  ConsoleOutService* s = Self(This);
  return s != nullptr ? s->EnableCursor(visible != 0) : EFI_INVALID_PARAMETER;
}

}  // namespace

// Collects ordinary characters in a run and converts the run when a control character or the end
// arrives. A carriage return comes out as a backslash and an r, and 0x7F as \x7F.
std::string PrintableText(const std::u16string& text) {
  std::u16string plain;
  std::string out;
  auto flush = [&] {
    out += Ucs2ToUtf8(plain);
    plain.clear();
  };
  for (char16_t c : text) {
    if (c >= 0x20 && c != 0x7F) {
      plain += c;
      continue;
    }
    // The pending run has to go out before the escape, or the output would be out of order.
    flush();
    if (c == u'\r') {
      out += "\\r";
    } else if (c == u'\n') {
      out += "\\n";
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
      out += escape;
    }
  }
  flush();
  return out;
}

void ConsoleOutService::Configure(const YAML::Node& s) {
  CheckKeys(s, {"modes", "mode"}, "console");
  if (!s || s.IsNull())
    return;
  if (const YAML::Node list = s["modes"]) {
    RequireSequence(list, "console.modes");
    // A given list replaces the default modes instead of adding to them.
    modes_.clear();
    for (const YAML::Node& item : list) {
      CheckKeys(item, {"columns", "rows"}, "a console mode");
      RequireKeys(item, {"columns", "rows"}, "a console mode");
      const auto columns = static_cast<uint32_t>(ReadUint(item["columns"], 1000));
      const auto rows = static_cast<uint32_t>(ReadUint(item["rows"], 1000));
      if (columns < 1 || rows < 1) {
        FailAt(item, "a console mode needs at least one column and one row");
      }
      modes_.push_back({columns, rows});
    }
    if (modes_.empty()) {
      FailAt(list, "console.modes needs at least one mode");
    }
  }
  // Read after the list, because the highest allowed index depends on it. modes_ is never empty
  // here, so size() - 1 cannot wrap.
  startMode_ = static_cast<uint32_t>(UintOr(s, "mode", 0, modes_.size() - 1));
}

void ConsoleOutService::Install(Machine& machine) {
  machine_ = &machine;
  block_.signature = kSignature;
  block_.owner = this;
  // Drivers get the address of mode_ itself, so cursor and attribute changes show through the
  // protocol without further work.
  block_.table = {OutReset,        OutString,      OutTestString, OutQueryMode,    OutSetMode,
                  OutSetAttribute, OutClearScreen, OutSetCursor,  OutEnableCursor, &mode_};
  mode_ = {};
  mode_.MaxMode = static_cast<INT32>(modes_.size());
  // Must be set before Blank, which takes the grid size from the current mode.
  mode_.Mode = static_cast<INT32>(startMode_);
  mode_.Attribute = 0x07;  // Light grey on black.
  mode_.CursorVisible = TRUE;
  Blank();
  EFI_HANDLE handle = nullptr;
  machine.InstallProtocol(&handle, gEfiSimpleTextOutProtocolGuid, &block_.table);
  EFI_SYSTEM_TABLE* st = machine.SystemTable();
  st->ConsoleOutHandle = handle;
  st->ConOut = &block_.table;
  // Standard error shares the handle and table of ConOut, so both write to the same grid and
  // cursor.
  st->StandardErrorHandle = handle;
  st->StdErr = &block_.table;
  machine.UpdateTableCrcs();
}

void ConsoleOutService::EndBoot(Machine&) {}

// Gate for the protocol methods: false above TPL_NOTIFY, after a fault, and false before Install
// has set machine_. A call at TPL_NOTIFY itself passes.
bool ConsoleOutService::CheckTpl(const char* service) {
  if (machine_ != nullptr && machine_->CurrentTpl() > TPL_NOTIFY) {
    machine_->Fault(std::string("ConOut.") + service + " called above TPL_NOTIFY");
    return false;
  }
  return machine_ != nullptr;
}

// Uses machine_ unchecked, so callers must have passed CheckTpl first.
void ConsoleOutService::Record(const std::string& summary, std::map<std::string, std::string> fields) {
  machine_->trace().Record({0, 0, 0, TraceKind::Console, "console-out", summary, std::move(fields)});
}

// Rebuilds the grid at the size of the current mode and homes the cursor. The attribute is left
// alone.
void ConsoleOutService::Blank() {
  grid_.assign(Rows(), std::u16string(Columns(), u' '));
  mode_.CursorColumn = 0;
  mode_.CursorRow = 0;
}

// Moves down one row and keeps the column. With 25 rows, row 23 becomes 24; on row 24 the cursor
// stays, the top line is dropped and a blank one is added below.
void ConsoleOutService::NewLine() {
  if (static_cast<size_t>(mode_.CursorRow) + 1 < Rows()) {
    ++mode_.CursorRow;
    return;
  }
  grid_.erase(grid_.begin());
  grid_.push_back(std::u16string(Columns(), u' '));
}

std::vector<std::string> ConsoleOutService::ScreenLines() const {
  std::vector<std::string> lines;
  for (const std::u16string& row : grid_) {
    // Trims a copy, so the grid keeps its full width. A blank row gives an empty string, which
    // keeps line numbers equal to row numbers.
    std::u16string trimmed = row;
    while (!trimmed.empty() && trimmed.back() == u' ')
      trimmed.pop_back();
    lines.push_back(Ucs2ToUtf8(trimmed));
  }
  return lines;
}

EFI_STATUS ConsoleOutService::Reset() {
  if (!CheckTpl("Reset"))
    return EFI_DEVICE_ERROR;
  // The attribute goes back to its value at the start of a boot, while the current mode and the
  // cursor's visibility stay.
  mode_.Attribute = 0x07;
  Blank();
  Record("reset");
  return EFI_SUCCESS;
}

EFI_STATUS ConsoleOutService::OutputString(const CHAR16* text) {
  if (!CheckTpl("OutputString"))
    return EFI_DEVICE_ERROR;
  if (text == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::u16string s;
  for (const CHAR16* p = text; *p != 0; ++p)
    s += *p;
  // The trace reports where the text began, so the position is saved before the loop moves the
  // cursor.
  const auto row = mode_.CursorRow;
  const auto column = mode_.CursorColumn;
  for (char16_t c : s) {
    if (c == u'\r') {
      mode_.CursorColumn = 0;
    } else if (c == u'\n') {
      // A line feed alone keeps the column: "a\nb" from column 0 puts b at column 1 of the next
      // row. Text needs \r as well to start at the left edge.
      NewLine();
    } else if (c == u'\b') {
      // Backspace only moves the cursor; the character stays until something overwrites it. At
      // column 0 nothing happens.
      if (mode_.CursorColumn > 0)
        --mode_.CursorColumn;
    } else if (c >= 0x20) {
      grid_[static_cast<size_t>(mode_.CursorRow)][static_cast<size_t>(mode_.CursorColumn)] = c;
      // Wraps as soon as the last column is filled. With 80 columns, a write at 79 leads straight
      // to column 0 of the next row, so the next write is always in range. An 80-character line
      // followed by \r\n therefore leaves a blank row, and filling the bottom right cell scrolls
      // the screen.
      if (static_cast<size_t>(++mode_.CursorColumn) >= Columns()) {
        mode_.CursorColumn = 0;
        NewLine();
      }
    }
  }
  // The summary shows control characters as escapes, while the text field keeps them raw. Control
  // characters the loop skipped appear in both.
  Record(PrintableText(s), {{"text", Ucs2ToUtf8(s)},
                            {"row", std::to_string(row)},
                            {"column", std::to_string(column)},
                            {"attribute", std::to_string(mode_.Attribute)}});
  return EFI_SUCCESS;
}

EFI_STATUS ConsoleOutService::TestString(const CHAR16* text) {
  if (!CheckTpl("TestString"))
    return EFI_DEVICE_ERROR;
  // Any non-null string is accepted; its characters are not examined.
  return text == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS ConsoleOutService::QueryMode(UINTN mode, UINTN* columns, UINTN* rows) {
  if (!CheckTpl("QueryMode"))
    return EFI_DEVICE_ERROR;
  if (columns == nullptr || rows == nullptr)
    return EFI_INVALID_PARAMETER;
  // On an error neither output is written.
  if (mode >= modes_.size())
    return EFI_UNSUPPORTED;
  *columns = modes_[mode].columns;
  *rows = modes_[mode].rows;
  return EFI_SUCCESS;
}

EFI_STATUS ConsoleOutService::SetMode(UINTN mode) {
  if (!CheckTpl("SetMode"))
    return EFI_DEVICE_ERROR;
  if (mode >= modes_.size())
    return EFI_UNSUPPORTED;
  // Set before Blank so that the new grid gets the new size. Choosing the current mode again also
  // clears the screen. With the default list, mode 1 is traced as "mode 1 (100x31)".
  mode_.Mode = static_cast<INT32>(mode);
  Blank();
  Record("mode " + std::to_string(mode) + " (" + std::to_string(Columns()) + "x" + std::to_string(Rows()) + ")",
         {{"mode", std::to_string(mode)}});
  return EFI_SUCCESS;
}

EFI_STATUS ConsoleOutService::SetAttribute(UINTN attribute) {
  if (!CheckTpl("SetAttribute"))
    return EFI_DEVICE_ERROR;
  if (attribute > 0x7F)
    return EFI_UNSUPPORTED;  // Foreground 0..15, background 0..7.
  // Affects the attribute reported with later strings; the grid stores characters only, so text
  // already drawn is unchanged.
  mode_.Attribute = static_cast<INT32>(attribute);
  return EFI_SUCCESS;
}

EFI_STATUS ConsoleOutService::ClearScreen() {
  if (!CheckTpl("ClearScreen"))
    return EFI_DEVICE_ERROR;
  Blank();
  Record("clear screen", {{"clear", "1"}});
  return EFI_SUCCESS;
}

EFI_STATUS ConsoleOutService::SetCursorPosition(UINTN column, UINTN row) {
  if (!CheckTpl("SetCursorPosition"))
    return EFI_DEVICE_ERROR;
  // Positions count from 0: in an 80x25 mode, column 79 and row 24 are the last accepted. A
  // refused position leaves the cursor where it was.
  if (column >= Columns() || row >= Rows())
    return EFI_UNSUPPORTED;
  mode_.CursorColumn = static_cast<INT32>(column);
  mode_.CursorRow = static_cast<INT32>(row);
  return EFI_SUCCESS;
}

EFI_STATUS ConsoleOutService::EnableCursor(bool visible) {
  if (!CheckTpl("EnableCursor"))
    return EFI_DEVICE_ERROR;
  mode_.CursorVisible = visible ? TRUE : FALSE;
  return EFI_SUCCESS;
}

ZKEMU_REGISTER_SERVICE("console-out", ConsoleOutService);

}  // namespace zkemu
