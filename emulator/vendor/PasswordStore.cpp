// The firmware's password store (PasswordStoreProtocol) and the services around it: enhanced
// authentication, the change notification and the audio alerts. Each is present only when the
// scenario names it:
//
//   password-store:
//     passwords: [{name: AdminPW, password: "..."}]   set when the machine has no store yet
//     local-user: false          the enhanced-authentication user "VornLocalUser1" exists
//     check-change: success      CheckPasswordChange's status
//     clear: true                ClearPassword's answer for a password that is set
//     fail: {CreatePassword: EFI_DEVICE_ERROR}   a status for every call of an operation
//   enhanced-auth:
//     answers: [success, {status: EFI_ABORTED}]  Authenticate's statuses, one a call
//     when-empty: success
//   password-change-notify: {}
//   audio-alert: {}
//
// The store keeps salted SHA-256 digests, never a password, in the non-volatile variable
// ZkEmuPasswordStore, so that passwords outlive a reset as on a real machine. Its policy is
// that of ZK_SecurityOptions as stored: minimum length (bytes 0-1, 4 to 32, 8 without the
// variable), at most 32 characters, a symbol, a number, an upper- and a lower-case letter when
// bytes 2 to 5 ask for them, no spaces unless byte 6 allows them.
#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "emulator/core/Digest.h"
#include "emulator/core/Machine.h"
#include "emulator/core/ScenarioError.h"
#include "emulator/core/Service.h"
#include "emulator/core/Settings.h"
#include "emulator/core/StatusText.h"
#include "emulator/vendor/VendorSupport.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/PasswordProtocols.h"
#include "platform/vendor/VendorGuids.h"

namespace zkemu {
namespace {

// Where the stand-in keeps its digests (its own GUID: no driver reads it).
constexpr EFI_GUID kStoreVariableGuid = {
    0x5B1F0C3E, 0x7A29, 0x4D61, {0x9E, 0x44, 0x2C, 0x81, 0x6B, 0x0D, 0x37, 0xA5}};
// Install looks for this variable to decide whether to store the scenario's passwords, Save writes
// it and Load reads it. Under another name or GUID the digests already stored would no longer be
// found, and the scenario's passwords would be set again.
constexpr char16_t kStoreVariable[] = u"ZkEmuPasswordStore";

// The order fixes the handles: HandleOf gives AdminPW 1 and PowerOnPW 2. Change also relies on the
// first entry being the administrator.
const char16_t* const kNames[] = {u"AdminPW", u"PowerOnPW"};
constexpr char16_t kLocalUser[] = u"VornLocalUser1";
// The first number after the handles of kNames, so a third name there would collide with it.
// NameOf does not map it to a password name; only GetUserRecord hands it out.
constexpr UserRecordHandle kLocalUserHandle = 3;

class PasswordStoreService;
// The protocol's functions are plain function pointers without an object, so the Entry functions
// find the service here. Install sets it.
PasswordStoreService* gStore = nullptr;

// Copies a caller's text up to its terminator or the limit, whichever comes first; a null pointer
// gives an empty text. The limit is far above the policy's 32 characters, so an overlong password
// is still seen as too long and not cut to a valid length.
std::u16string Text(const CHAR16* text, size_t limit = 4096) {
  std::u16string s;
  for (; text != nullptr && *text != 0 && s.size() < limit; ++text) {
    s.push_back(*text);
  }
  return s;
}

// Answers the password protocol from digests_, the working copy of the stored variable. Install
// fills it, Create, Change and Clear alter it and call Save at once, and Verify compares against
// it. The static Entry functions check gStore and pass each call on to the member that does the
// work.
class PasswordStoreService : public Service {
 public:
  static constexpr const char* kName = "password-store";

  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"passwords", "local-user", "check-change", "clear", "fail"}, kName);
    if (!s || s.IsNull()) {
      return;
    }
    if (s["passwords"]) {
      RequireSequence(s["passwords"], "passwords");
      for (const YAML::Node& item : s["passwords"]) {
        CheckKeys(item, {"name", "password"}, "a password");
        RequireKeys(item, {"name", "password"}, "a password");
        const std::optional<std::u16string> name = Utf8ToUcs2(ReadString(item["name"]));
        const std::optional<std::u16string> password = Utf8ToUcs2(ReadString(item["password"]));
        // HandleOf returns 0 for a name outside kNames, which serves as the validity test here and
        // in Create.
        if (!name || HandleOf(*name) == 0) {
          FailAt(item["name"], "the store keeps AdminPW and PowerOnPW");
        }
        if (!password || password->empty()) {
          FailAt(item["password"], "a password is a non-empty UCS-2 text");
        }
        // A name listed twice keeps its last password. These passwords do not pass through
        // PolicyRefusal, so a scenario can start with one that the policy would refuse in
        // CreatePassword.
        initial_[*name] = *password;
      }
    }
    localUser_ = BoolOr(s, "local-user", false);
    checkChange_ = StatusOr(s, "check-change", EFI_SUCCESS);
    clear_ = BoolOr(s, "clear", true);
    if (s["fail"]) {
      for (const auto& entry : s["fail"]) {
        const std::string operation = entry.first.as<std::string>();
        // The operations whose code asks Failure for a status. Another name would be stored but
        // have no effect, so it is refused here; a new Failure call needs its name added.
        static const char* const kOperations[] = {"CreatePassword", "ChangePassword", "GetUserRecord"};
        if (std::find_if(std::begin(kOperations), std::end(kOperations),
                         [&](const char* o) { return operation == o; }) == std::end(kOperations)) {
          FailAt(entry.first, "fail: takes CreatePassword, ChangePassword or GetUserRecord");
        }
        fail_[operation] = ReadStatus(entry.second);
      }
    }
  }

  void Install(Machine& machine) override {
    machine_ = &machine;
    gStore = this;
    block_.signature = kSignature;
    block_.owner = this;
    PasswordStoreProtocol& t = block_.table;
    // Starts from an empty table, so that a member not assigned below is null.
    t = PasswordStoreProtocol{};
    t.CreatePassword = CreateEntry;
    t.ChangePassword = ChangeEntry;
    t.ClearPassword = ClearEntry;
    t.VerifyPassword = VerifyEntry;
    t.GetUserRecord = GetUserRecordEntry;
    t.CheckPasswordChange = CheckChangeEntry;
    t.ApplySecurityPolicy = ApplyPolicyEntry;
    // The scenario's passwords count only while the variable is missing. After a reset with the
    // variable kept, a password changed by the firmware stays changed and does not fall back to
    // the scenario's.
    if (!machine.variables().Find(kStoreVariable, kStoreVariableGuid)) {
      for (const auto& [name, password] : initial_) {
        digests_[name] = Digest(name, password);
      }
      Save();
    }
    // Both paths end by reading the variable, so digests_ holds what is stored and nothing left
    // from an earlier Install.
    Load();
    machine.NameGuid(gPasswordStoreProtocolGuid, "PasswordStoreProtocol");
    EFI_HANDLE handle = nullptr;
    machine.InstallProtocol(&handle, gPasswordStoreProtocolGuid, &block_.table);
  }

 private:
  static constexpr uint64_t kSignature = 0x45524F5453574B5AULL;  // "ZKWSTORE"

  // Turns a name into its position in kNames plus one, which leaves 0 free to mean an unknown
  // name. The comparison is exact, including case.
  static UserRecordHandle HandleOf(const std::u16string& name) {
    for (size_t i = 0; i < std::size(kNames); ++i) {
      if (name == kNames[i]) {
        return i + 1;
      }
    }
    return 0;
  }
  static std::u16string NameOf(UserRecordHandle handle) {
    // The lower bound matters as much as the upper: handle 0 would otherwise index before the
    // start of kNames.
    return handle >= 1 && handle <= std::size(kNames) ? kNames[handle - 1] : u"";
  }
  // Hashes the prefix, the name and the password together, so the same password gives different
  // digests for AdminPW and PowerOnPW. Create, Change and Verify must all come through here: any
  // change to the prefix, the separator or the byte order makes the digests already stored
  // unmatchable.
  static std::string Digest(const std::u16string& name, const std::u16string& password) {
    std::u16string salted = u"zkemu-store:";
    salted += name;
    salted += u':';
    salted += password;
    std::vector<uint8_t> bytes;
    for (char16_t c : salted) {
      // Low byte first, so u'A' becomes 41 00 whatever the byte order of the host.
      bytes.push_back(static_cast<uint8_t>(c));
      bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    std::string digest = Sha256Hex(bytes.data(), bytes.size());
    std::fill(bytes.begin(), bytes.end(), 0);
    std::fill(salted.begin(), salted.end(), u'\0');
    return digest;
  }

  // "name=digest\n" lines.
  void Save() {
    std::string text;
    // Writes the whole map each time, so an erased entry disappears from the variable too. Hex
    // digests and the names in kNames contain neither '=' nor a line break, which is what lets
    // Load split the text again.
    for (const auto& [name, digest] : digests_) {
      text += Ucs2ToUtf8(name) + "=" + digest + "\n";
    }
    machine_->variables().Put({kStoreVariable, kStoreVariableGuid,
                               EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                               std::vector<uint8_t>(text.begin(), text.end())});
  }
  void Load() {
    // Cleared before the lookup: without a stored variable no password is set.
    digests_.clear();
    const auto stored = machine_->variables().Find(kStoreVariable, kStoreVariableGuid);
    if (!stored) {
      return;
    }
    const std::string text(stored->data.begin(), stored->data.end());
    for (size_t at = 0; at < text.size();) {
      // Without a final line break find returns npos, and min turns that into the end of the text.
      // The step to end + 1 below then ends the loop.
      const size_t end = std::min(text.find('\n', at), text.size());
      const std::string line = text.substr(at, end - at);
      const size_t eq = line.find('=');
      // A line without '=' is skipped, and the rest of the text is still read.
      if (eq != std::string::npos) {
        digests_[Utf8ToUcs2(line.substr(0, eq)).value_or(u"")] = line.substr(eq + 1);
      }
      at = end + 1;
    }
  }
  // Looks without inserting. Change and Verify call it before they use digests_[n], because
  // operator[] would add an empty digest for an unset name and make it count as set.
  bool IsSet(const std::u16string& name) const { return digests_.count(name) != 0; }

  // The refusal of the policy, or an empty text.
  std::string PolicyRefusal(const std::u16string& password) const {
    // The defaults when no usable variable exists: a minimum of 8, no required kinds of character,
    // and spaces refused because byte 6 is 0.
    uint8_t options[16] = {8, 0};
    if (auto stored = machine_->variables().Find(u"ZK_SecurityOptions", gZkVendorVariableGuid);
        stored && stored->data.size() >= sizeof options) {
      // Copied only when at least 16 bytes are stored; a shorter variable is ignored as a whole
      // and the defaults stay.
      std::copy_n(stored->data.begin(), sizeof options, options);
    }
    // Bytes 0 and 1 form a little-endian number, then the range is enforced: 02 00 is 2 and
    // becomes 4, 0A 00 stays 10, and 2C 01 is 300 and becomes 32.
    const size_t minimum = std::clamp<size_t>(options[0] | options[1] << 8, 4, 32);
    auto any = [&](auto test) { return std::any_of(password.begin(), password.end(), test); };
    auto isDigit = [](char16_t c) { return c >= u'0' && c <= u'9'; };
    auto isUpper = [](char16_t c) { return c >= u'A' && c <= u'Z'; };
    auto isLower = [](char16_t c) { return c >= u'a' && c <= u'z'; };
    // The printable ASCII characters from 0x21 to 0x7E that are neither digits nor letters. A
    // space does not count, nor does a character beyond ASCII such as U+00E9.
    auto isSymbol = [&](char16_t c) { return c > u' ' && c < 0x7F && !isDigit(c) && !isUpper(c) && !isLower(c); };
    // The first rule broken is the one reported, so a password that is too short and also lacks a
    // number is recorded just as too short.
    if (password.size() < minimum) {
      return "shorter than " + std::to_string(minimum);
    }
    if (password.size() > PASSWORD_PROMPT_MAX_LENGTH) {
      return "longer than 32";
    }
    if (options[2] != 0 && !any(isSymbol)) {
      return "no symbol";
    }
    if (options[3] != 0 && !any(isDigit)) {
      return "no number";
    }
    if (options[4] != 0 && !any(isUpper)) {
      return "no upper-case letter";
    }
    if (options[5] != 0 && !any(isLower)) {
      return "no lower-case letter";
    }
    if (options[6] == 0 && any([](char16_t c) { return c == u' '; })) {
      return "a space";
    }
    return "";
  }

  // The status that the scenario's fail map sets for an operation. EFI_SUCCESS means there is no
  // entry, and the caller goes on with its normal work.
  EFI_STATUS Failure(const char* operation) const {
    auto it = fail_.find(operation);
    return it == fail_.end() ? EFI_SUCCESS : it->second;
  }
  void Record(const std::string& operation, std::map<std::string, std::string> fields, EFI_STATUS status) {
    fields["status"] = StatusText(status);
    std::string detail = StatusText(status);
    // Asked with count because fields["name"] would add an empty name to the record. The detail is
    // built before fields is moved away.
    if (fields.count("name") != 0) {
      detail = fields["name"] + " -> " + detail;
    }
    RecordCall(*machine_, kName, operation, std::move(fields), detail);
  }
  // Reports a null pointer as a fault of the calling driver. An empty text passes, and is left to
  // the policy or the digest comparison.
  bool CheckPassword(const char* operation, const CHAR16* password) {
    if (password == nullptr) {
      machine_->Fault(std::string(kName) + ": " + operation + " without a password");
      return false;
    }
    return true;
  }

  // Sets a password that does not exist yet. The checks run from the arguments to the stored
  // state, then the scenario's failure, then the policy, and the outcome is recorded whichever of
  // them decides. The policy code is written only when the policy has been consulted: 0 for a
  // stored password, 1 for a refused one.
  EFI_STATUS Create(const CHAR16* name, const CHAR16* password, UINT32* policyCode) {
    const std::u16string n = Text(name);
    EFI_STATUS status = EFI_SUCCESS;
    std::map<std::string, std::string> fields = {{"name", Ucs2ToUtf8(n)}};
    // CheckPassword comes first so that a missing password is reported as a fault even if another
    // argument is wrong too. A null policyCode ends here, before the next branch reads through it.
    if (!CheckPassword("CreatePassword", password) || policyCode == nullptr || HandleOf(n) == 0) {
      status = EFI_INVALID_PARAMETER;
    } else if (*policyCode != 0xFFFFFFFF) {
      machine_->Fault(std::string(kName) + ": CreatePassword with the policy code not preset to 0xFFFFFFFF");
      status = EFI_INVALID_PARAMETER;
    } else if (IsSet(n)) {
      // An existing password is not overwritten: it has to go through ChangePassword, or be
      // cleared first.
      status = EFI_ALREADY_STARTED;
    } else if (status = Failure("CreatePassword"); status == EFI_SUCCESS) {
      const std::u16string p = Text(password);
      const std::string refusal = PolicyRefusal(p);
      // With the default policy "abc" gives "shorter than 8": the caller gets
      // EFI_SECURITY_VIOLATION and the reason appears in the record.
      if (!refusal.empty()) {
        status = EFI_SECURITY_VIOLATION;
        fields["policy"] = refusal;
        *policyCode = 1;
      } else {
        digests_[n] = Digest(n, p);
        Save();
        *policyCode = 0;
      }
    }
    Record("CreatePassword", std::move(fields), status);
    return status;
  }

  // Replaces a password that is set, once the old one has been proven. The mode has no influence
  // on the result; it is only recorded.
  EFI_STATUS Change(UserRecordHandle handle, UINTN mode, const CHAR16* oldPassword, const CHAR16* newPassword) {
    const std::u16string n = NameOf(handle);
    EFI_STATUS status = EFI_SUCCESS;
    std::map<std::string, std::string> fields = {{"name", Ucs2ToUtf8(n)}, {"mode", std::to_string(mode)}};
    // Both pointers are required, even when the local user makes the content of the old password
    // irrelevant. If both are null, one fault is reported, since the second check is not reached.
    if (!CheckPassword("ChangePassword", oldPassword) || !CheckPassword("ChangePassword", newPassword)) {
      status = EFI_INVALID_PARAMETER;
    } else if (!IsSet(n)) {
      status = EFI_NOT_FOUND;
    } else if (status = Failure("ChangePassword"); status == EFI_SUCCESS) {
      // With the local user, enhanced authentication has proven the administrator already.
      const bool proven = (localUser_ && n == kNames[0]) || Digest(n, Text(oldPassword)) == digests_[n];
      const std::u16string p = Text(newPassword);
      // The policy is consulted only for a proven caller, so a wrong old password gives
      // EFI_ACCESS_DENIED however good or bad the new one is.
      const std::string refusal = proven ? PolicyRefusal(p) : "";
      if (!proven) {
        status = EFI_ACCESS_DENIED;
      } else if (!refusal.empty()) {
        status = EFI_SECURITY_VIOLATION;
        fields["policy"] = refusal;
      } else {
        digests_[n] = Digest(n, p);
        Save();
      }
    }
    Record("ChangePassword", std::move(fields), status);
    return status;
  }

  // Removes a password by handle, without asking for it. FALSE covers two cases: nothing was set,
  // or the scenario says clear: false, and then the entry stays as it was.
  BOOLEAN Clear(UserRecordHandle handle) {
    const std::u16string n = NameOf(handle);
    const bool cleared = IsSet(n) && clear_;
    if (cleared) {
      digests_.erase(n);
      // Saved at once, or the erased password would be back after the next Load.
      Save();
    }
    RecordCall(*machine_, kName, "ClearPassword", {{"name", Ucs2ToUtf8(n)}, {"result", cleared ? "TRUE" : "FALSE"}},
               Ucs2ToUtf8(n) + " -> " + (cleared ? "TRUE" : "FALSE"));
    return cleared;
  }

  // Compares the digest of the given text with the stored one. The mode and the reserved pointer
  // do not affect the answer; they are recorded so that a scenario can check what a driver passed.
  BOOLEAN Verify(UserRecordHandle handle, UINTN mode, const VOID* reserved, const CHAR16* password, UINTN size) {
    const std::u16string n = NameOf(handle);
    bool match = false;
    if (CheckPassword("VerifyPassword", password)) {
      const std::u16string p = Text(password);
      // The size is in bytes and leaves out the terminator: 8 characters need 16. A wrong size is
      // reported as a fault but does not decide the result, which rests on the text alone.
      if (size != p.size() * sizeof(CHAR16)) {
        machine_->Fault(std::string(kName) + ": VerifyPassword with a size of " + std::to_string(size) +
                        " bytes for a password of " + std::to_string(p.size() * sizeof(CHAR16)));
      }
      match = IsSet(n) && Digest(n, p) == digests_[n];
    }
    RecordCall(*machine_, kName, "VerifyPassword",
               {{"name", Ucs2ToUtf8(n)},
                {"mode", std::to_string(mode)},
                {"reserved", reserved == nullptr ? "NULL" : "set"},
                {"result", match ? "TRUE" : "FALSE"}},
               Ucs2ToUtf8(n) + " -> " + (match ? "TRUE" : "FALSE"));
    return match;
  }

  // Tells whether a name has a password, or whether the local user exists, and gives its handle
  // for the other calls.
  EFI_STATUS GetUserRecord(const CHAR16* name, const CHAR16* domain, UINTN* size, UserRecord* record,
                           UINT64* present) {
    // Taken before the null check below, which works because Text accepts a null pointer.
    const std::u16string n = Text(name);
    std::map<std::string, std::string> fields = {{"name", Ucs2ToUtf8(n)}};
    // This path reports a fault and returns without a call record, as there may be no present to
    // read back.
    if (name == nullptr || domain == nullptr || size == nullptr || record == nullptr || present == nullptr) {
      machine_->Fault(std::string(kName) + ": GetUserRecord with a missing argument");
      return EFI_INVALID_PARAMETER;
    }
    fields["domain"] = Ucs2ToUtf8(Text(domain));
    EFI_STATUS status = Failure("GetUserRecord");
    *present = 0;
    // The usual UEFI size negotiation: a buffer that is too small gets the needed size back, and
    // the caller tries again. The record is not touched in that case.
    if (status == EFI_SUCCESS && *size < sizeof(UserRecord)) {
      *size = sizeof(UserRecord);
      status = EFI_BUFFER_TOO_SMALL;
    } else if (status == EFI_SUCCESS) {
      *record = UserRecord{};
      const bool set = n == kLocalUser ? localUser_ : IsSet(n);
      // Filled in even when nothing is set: PowerOnPW without a password gives handle 2, present 0
      // and EFI_NOT_FOUND. An unknown name gives the same answer with handle 0.
      record->Handle = n == kLocalUser ? kLocalUserHandle : HandleOf(n);
      *present = set ? 1 : 0;
      status = set ? EFI_SUCCESS : EFI_NOT_FOUND;
    }
    fields["present"] = std::to_string(*present);
    Record("GetUserRecord", std::move(fields), status);
    return status;
  }

  // The Entry functions answer EFI_NOT_READY while no store has been installed; the two that
  // return a BOOLEAN answer FALSE instead.
  static EFI_STATUS EFIAPI CreateEntry(const CHAR16* name, const CHAR16* password, UINT32* policyCode) {
    return gStore == nullptr ? EFI_NOT_READY : gStore->Create(name, password, policyCode);
  }
  static EFI_STATUS EFIAPI ChangeEntry(UserRecordHandle handle, UINTN mode, const CHAR16* oldPassword,
                                       const CHAR16* newPassword) {
    return gStore == nullptr ? EFI_NOT_READY : gStore->Change(handle, mode, oldPassword, newPassword);
  }
  static BOOLEAN EFIAPI ClearEntry(UserRecordHandle handle) { return gStore != nullptr && gStore->Clear(handle); }
  static BOOLEAN EFIAPI VerifyEntry(UserRecordHandle handle, UINTN mode, const VOID* reserved, const CHAR16* password,
                                    UINTN size) {
    return gStore != nullptr && gStore->Verify(handle, mode, reserved, password, size);
  }
  static EFI_STATUS EFIAPI GetUserRecordEntry(const CHAR16* name, const CHAR16* domain, UINTN* size,
                                              UserRecord* record, UINT64* present) {
    return gStore == nullptr ? EFI_NOT_READY : gStore->GetUserRecord(name, domain, size, record, present);
  }
  // Looks at no password: the answer is the status that the scenario gives as check-change.
  static EFI_STATUS EFIAPI CheckChangeEntry() {
    if (gStore == nullptr) {
      return EFI_NOT_READY;
    }
    RecordCall(*gStore->machine_, kName, "CheckPasswordChange", {{"status", StatusText(gStore->checkChange_)}},
               StatusText(gStore->checkChange_));
    return gStore->checkChange_;
  }
  // Records the argument and reports success. The policy itself is read anew from
  // ZK_SecurityOptions at each password check, so there is nothing to update here.
  static EFI_STATUS EFIAPI ApplyPolicyEntry(UINT8 argument) {
    if (gStore == nullptr) {
      return EFI_NOT_READY;
    }
    RecordCall(*gStore->machine_, kName, "ApplySecurityPolicy", {{"argument", std::to_string(argument)}},
               std::to_string(argument));
    return EFI_SUCCESS;
  }

  // Drivers hold the address of the table inside this block, so the service must stay in place for
  // as long as they can call it.
  InterfaceBlock<PasswordStoreService, PasswordStoreProtocol> block_{};
  Machine* machine_ = nullptr;
  // The scenario's passwords as plain text, kept after Install so that a later Install on a
  // machine without the variable can set them again.
  std::map<std::u16string, std::u16string> initial_;
  // Digests by name; an entry exists exactly when that password is set. Follow every change with
  // Save, or it is lost with the next Load.
  std::map<std::u16string, std::string> digests_;
  std::map<std::string, EFI_STATUS> fail_;
  bool localUser_ = false;
  bool clear_ = true;
  EFI_STATUS checkChange_ = EFI_SUCCESS;
};

// ---- Enhanced authentication ----

class EnhancedAuthService;
// Set by Install for AuthenticateEntry, which gets no object pointer.
EnhancedAuthService* gEnhancedAuth = nullptr;

// Plays back a scripted list of authentication results. Configure keeps the script, Install copies
// it into a queue, and each Authenticate call takes one answer from the front until when-empty
// takes over.
class EnhancedAuthService : public Service {
 public:
  static constexpr const char* kName = "enhanced-auth";
  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"answers", "when-empty"}, kName);
    if (s && s["answers"]) {
      RequireSequence(s["answers"], "answers");
      for (const YAML::Node& item : s["answers"]) {
        // An answer is either a plain status or a map with a status key. The comma expression
        // checks the map's keys before it reads the status.
        script_.push_back(item.IsMap() ? (CheckKeys(item, {"status"}, "an answer"), ReadStatus(item["status"]))
                                       : ReadStatus(item));
      }
    }
    whenEmpty_ = s && s["when-empty"] ? ReadStatus(s["when-empty"]) : EFI_SUCCESS;
  }
  void Install(Machine& machine) override {
    machine_ = &machine;
    // Copied afresh from script_, so a repeated Install begins again at the first answer, however
    // many were used up before.
    answers_.assign(script_.begin(), script_.end());
    gEnhancedAuth = this;
    block_.signature = kSignature;
    block_.owner = this;
    block_.table = EnhancedAuthProtocol{};
    block_.table.Authenticate = AuthenticateEntry;
    machine.NameGuid(gEnhancedAuthProtocolGuid, "EnhancedAuthProtocol");
    EFI_HANDLE handle = nullptr;
    machine.InstallProtocol(&handle, gEnhancedAuthProtocolGuid, &block_.table);
  }

 private:
  static constexpr uint64_t kSignature = 0x48545541484E4B5AULL;  // "ZKNHAUTH"
  static EFI_STATUS EFIAPI AuthenticateEntry(UINTN mode) {
    if (gEnhancedAuth == nullptr) {
      return EFI_NOT_READY;
    }
    EnhancedAuthService& self = *gEnhancedAuth;
    // With the answers success and EFI_ABORTED, the third call and those after it return
    // whenEmpty_. The mode does not select an answer.
    EFI_STATUS status = self.whenEmpty_;
    if (!self.answers_.empty()) {
      status = self.answers_.front();
      self.answers_.pop_front();
    }
    RecordCall(*self.machine_, kName, "Authenticate", {{"mode", std::to_string(mode)}, {"status", StatusText(status)}},
               StatusText(status));
    return status;
  }

  InterfaceBlock<EnhancedAuthService, EnhancedAuthProtocol> block_{};
  Machine* machine_ = nullptr;
  std::vector<EFI_STATUS> script_;
  // The answers still to be given. Calls consume this copy and leave script_ whole.
  std::deque<EFI_STATUS> answers_;
  EFI_STATUS whenEmpty_ = EFI_SUCCESS;
};

// ---- Change notification and audio alerts: recorded calls ----

Machine* gNotifyMachine = nullptr;
// Apart from gNotifyMachine so that either service can be present without the other.
Machine* gAudioMachine = nullptr;

// Accepts the notice that a password was set or cleared and writes it to the call record; it does
// not touch the password store.
class PasswordChangeNotifyService : public Service {
 public:
  void Install(Machine& machine) override {
    gNotifyMachine = &machine;
    table_ = PasswordChangeNotifyProtocol{};
    // The lambda captures nothing, as it must to convert to the protocol's function pointer, so
    // the machine comes from gNotifyMachine.
    table_.PasswordChanged = [](const CHAR16* name, UINT8 set) EFIAPI -> EFI_STATUS {
      if (gNotifyMachine != nullptr) {
        RecordCall(*gNotifyMachine, "password-change-notify", "PasswordChanged",
                   {{"name", Ucs2Text(name)}, {"set", std::to_string(set)}}, Ucs2Text(name) + " " + std::to_string(set));
      }
      return EFI_SUCCESS;
    };
    machine.NameGuid(gPasswordChangeNotifyProtocolGuid, "PasswordChangeNotifyProtocol");
    EFI_HANDLE handle = nullptr;
    machine.InstallProtocol(&handle, gPasswordChangeNotifyProtocolGuid, &table_);
  }

 private:
  PasswordChangeNotifyProtocol table_{};
};

// Stands in for the audible signals: a call leaves a record under its operation's name and reports
// success.
class AudioAlertService : public Service {
 public:
  void Install(Machine& machine) override {
    gAudioMachine = &machine;
    // The protocol's functions take no arguments, so each signal needs its own lambda to pass its
    // name to Signal.
    table_.SignalFailure = []() EFIAPI -> EFI_STATUS { return Signal("SignalFailure"); };
    table_.SignalSuccess = []() EFIAPI -> EFI_STATUS { return Signal("SignalSuccess"); };
    machine.NameGuid(gAudioAlertProtocolGuid, "AudioAlertProtocol");
    EFI_HANDLE handle = nullptr;
    machine.InstallProtocol(&handle, gAudioAlertProtocolGuid, &table_);
  }

 private:
  static EFI_STATUS Signal(const char* operation) {
    if (gAudioMachine != nullptr) {
      RecordCall(*gAudioMachine, "audio-alert", operation);
    }
    return EFI_SUCCESS;
  }
  AudioAlertProtocol table_{};
};

}  // namespace

// The names equal those the services use in their call records; change both together, or the
// record no longer matches the scenario's keys.
ZKEMU_REGISTER_SERVICE("password-store", PasswordStoreService);
ZKEMU_REGISTER_SERVICE("enhanced-auth", EnhancedAuthService);
ZKEMU_REGISTER_SERVICE("password-change-notify", PasswordChangeNotifyService);
ZKEMU_REGISTER_SERVICE("audio-alert", AudioAlertService);

}  // namespace zkemu
