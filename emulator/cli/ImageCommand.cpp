// zkemu image create DIR --agent-version N --key PRIVATE.pem
// zkemu image verify DIR --key PUBLIC.pem
// zkemu image keygen PRIVATE.pem PUBLIC.pem
//
// For the people who prepare recovery images: create lists and signs a directory, verify judges
// it as a recovery would (the driver's parser, signature check, path rules and digest check),
// keygen writes a test key pair.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "emulator/cli/Command.h"
#include "emulator/core/HostFiles.h"
#include "emulator/core/RsaKeys.h"
#include "emulator/image/RecoveryImage.h"

namespace zkemu {
namespace fs = std::filesystem;
namespace {

constexpr const char* kUsage =
    "zkemu image create DIR --agent-version N --key PRIVATE.pem | verify DIR --key PUBLIC.pem | keygen PRIVATE.pem "
    "PUBLIC.pem";

// An empty dir or key means not given. agentVersion is optional instead, so an empty value that
// was given still differs from a missing option and reaches the number check in Create.
struct Options {
  std::string dir;
  std::string key;
  std::optional<std::string> agentVersion;
};

// DIR and the options allowed for the subcommand; false after reporting what is wrong.
bool ParseOptions(const std::string& sub, const std::vector<std::string>& args, bool withVersion, Options* o,
                  CommandIo& io) {
  // args[0] is the subcommand itself, so the walk starts at 1.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // With withVersion false, --agent-version falls through to the last branch and is reported as
    // unexpected. The reference a stays bound to the option's own element while ++i moves on to
    // its value, and a repeated option replaces the earlier value.
    if (a == "--key" || (withVersion && a == "--agent-version")) {
      if (i + 1 >= args.size()) {
        io.err << "zkemu image " << sub << ": " << a << " needs a value (zkemu help image)\n";
        return false;
      }
      (a == "--key" ? o->key : o->agentVersion.emplace()) = args[++i];
    } else if (o->dir.empty() && !a.empty() && a[0] != '-') {
      o->dir = a;
    } else {
      io.err << "zkemu image " << sub << ": unexpected " << a << " (zkemu help image)\n";
      return false;
    }
  }
  // An empty --key value counts as missing here. An empty --agent-version passes, and Create
  // refuses it because no digit could be read.
  if (o->dir.empty() || o->key.empty() || (withVersion && !o->agentVersion)) {
    io.err << "zkemu image " << sub << ": DIR, --key" << (withVersion ? " and --agent-version" : "")
           << " are needed (zkemu help image)\n";
    return false;
  }
  if (!fs::is_directory(o->dir)) {
    io.err << "zkemu image " << sub << ": " << o->dir << " is not a directory\n";
    return false;
  }
  return true;
}

// A key file is small; a directory, FIFO or device named by mistake is one line, not a wait.
std::optional<std::vector<uint8_t>> ReadKeyFile(const std::string& sub, const std::string& path, CommandIo& io) {
  std::string bytes, problem;
  // The limit is 1 MiB. A failure is reported here, so callers only turn nullopt into exit code 2.
  if (!ReadHostFile(path, 1 << 20, &bytes, &problem)) {
    io.err << "zkemu image " << sub << ": cannot read " << path << ": " << problem << "\n";
    return std::nullopt;
  }
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// A failed open needs no check of its own: the stream is then in a failed state, write does
// nothing and the result is false.
bool WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Everything that can be refused is settled before the first write: options, version, key,
// manifest, signature. A new check belongs above the WriteFile calls, or a refusal could leave a
// directory half changed. Failures return 2.
int Create(const std::vector<std::string>& args, CommandIo& io) {
  Options o;
  if (!ParseOptions("create", args, true, &o, io)) {
    return 2;
  }
  uint64_t version = 0;
  size_t used = 0;
  try {
    version = std::stoull(*o.agentVersion, &used, 10);
  } catch (const std::exception&) {
    // Text without a number and a number too large for 64 bits both throw, and both end as used ==
    // 0, so one test below refuses them with one message.
    used = 0;
  }
  // Comparing used with the length refuses trailing text: "12x" gives used 2 for 3 characters. The
  // range test catches 70000, and also -1, which stoull wraps to 2^64-1. It also makes the later
  // cast to uint16_t lossless.
  if (used == 0 || used != o.agentVersion->size() || version > 0xFFFF) {
    io.err << "zkemu image create: --agent-version takes a number from 0 to 65535, not " << *o.agentVersion << "\n";
    return 2;
  }
  std::optional<std::vector<uint8_t>> key = ReadKeyFile("create", o.key, io);
  if (!key) {
    return 2;
  }
  std::string error;
  // A key that cannot sign is refused before the directory is read.
  if (!SignRsaSha256(*key, {}, &error)) {
    io.err << "zkemu image create: " << o.key << " " << error << "\n";
    return 2;
  }
  std::vector<std::string> problems;
  const std::string manifest = BuildManifest(o.dir, static_cast<uint16_t>(version), &problems);
  // Only the first problem is printed in full, to keep the refusal to one line: with three
  // problems it ends in "(and 2 more)".
  if (!problems.empty()) {
    io.err << "zkemu image create: " << problems.front();
    if (problems.size() > 1) {
      io.err << " (and " << problems.size() - 1 << " more)";
    }
    io.err << "\n";
    return 2;
  }
  // The signature covers exactly the bytes that are written below. Any change to manifest after
  // this point, even to a line ending, would make the signature fail.
  std::optional<std::vector<uint8_t>> signature =
      SignRsaSha256(*key, std::vector<uint8_t>(manifest.begin(), manifest.end()), &error);
  if (!signature) {
    io.err << "zkemu image create: " << o.key << " " << error << "\n";
    return 2;
  }
  const fs::path dir(o.dir);
  // The manifest goes first, and when it cannot be written the signature is not attempted.
  if (!WriteFile(dir / kManifestName, manifest) ||
      !WriteFile(dir / kSignatureName, std::string(signature->begin(), signature->end()))) {
    io.err << "zkemu image create: cannot write " << kManifestName << " and " << kSignatureName << " in " << o.dir
           << "\n";
    return 2;
  }
  // One newline belongs to the agent_version line, hence the minus one: a manifest of four lines
  // lists three files. The count relies on the last line ending in a newline too.
  const size_t files = static_cast<size_t>(std::count(manifest.begin(), manifest.end(), '\n')) - 1;
  io.out << "wrote " << (dir / kManifestName).string() << " (agent version " << version << ", " << files
         << (files == 1 ? " file" : " files") << ") and " << (dir / kSignatureName).string() << "\n";
  return 0;
}

// The exit code separates two kinds of failure: 2 when the options or the key stop the judging
// from starting, 1 when the image was judged and refused. The verdict goes to io.out in either
// case, and io.err is kept for the former.
int Verify(const std::vector<std::string>& args, CommandIo& io) {
  Options o;
  if (!ParseOptions("verify", args, false, &o, io)) {
    return 2;
  }
  std::optional<std::vector<uint8_t>> keyFile = ReadKeyFile("verify", o.key, io);
  if (!keyFile) {
    return 2;
  }
  std::string error;
  std::optional<std::vector<uint8_t>> key = ReadRsaModulus(*keyFile, &error);
  if (!key) {
    io.err << "zkemu image verify: " << o.key << " " << error << "\n";
    return 2;
  }
  const ImageVerdict verdict = JudgeImage(o.dir, *key);
  io.out << "image " << o.dir << "\n";
  io.out << "agent version: " << verdict.agentVersion << "\n";
  for (const ImageFileVerdict& f : verdict.files) {
    if (f.refusal.empty()) {
      io.out << "  ok       " << f.path << " (" << f.size << " bytes)\n";
    } else {
      io.out << "  refused  " << f.path << ": " << f.refusal << "\n";
    }
  }
  // listEnd and the image reasons concern the list and the image as a whole, so they are printed
  // apart from the lines for single files.
  if (!verdict.listEnd.empty()) {
    io.out << "list ended: " << verdict.listEnd << "\n";
  }
  for (const std::string& reason : verdict.image) {
    io.out << "refused: " << reason << "\n";
  }
  io.out << "result: " << (verdict.Refused() ? "a recovery would refuse this image" : "a recovery would accept this image")
         << "\n";
  return verdict.Refused() ? 1 : 0;
}

int Keygen(const std::vector<std::string>& args, CommandIo& io) {
  // The count of 3 includes the subcommand. A leading dash is refused so that a mistyped option
  // does not become the name of a key file.
  if (args.size() != 3 || args[1].empty() || args[2].empty() || args[1][0] == '-' || args[2][0] == '-') {
    io.err << "zkemu image keygen: needs PRIVATE.pem and PUBLIC.pem (zkemu help image)\n";
    return 2;
  }
  // One path for both would leave the public key where the private one was written.
  std::error_code same;
  // Resolving the paths catches different spellings of one file, such as keys/a.pem and
  // keys/../keys/a.pem. The weak form is used because the files are not expected to exist yet.
  if (fs::weakly_canonical(args[1], same) == fs::weakly_canonical(args[2], same)) {
    io.err << "zkemu image keygen: " << args[1] << " and " << args[2] << " are one file; the keys need two\n";
    return 2;
  }
  // Both paths are checked before anything is generated, so an existing public key file stops the
  // command before a private key file is made.
  for (const std::string& path : {args[1], args[2]}) {
    if (fs::exists(path)) {
      io.err << "zkemu image keygen: " << path << " exists; a key is never overwritten\n";
      return 2;
    }
  }
  std::string privatePem;
  std::string publicPem;
  std::string error;
  // The pair is generated in memory first, so a failure here leaves no file behind.
  if (!GenerateRsaKeyPair(&privatePem, &publicPem, &error)) {
    io.err << "zkemu image keygen: " << error << "\n";
    return 2;
  }
  // The private key is readable by its owner only, from the moment it exists.
  {
    // The file is created empty and its mode narrowed while it holds nothing. WriteFile then
    // truncates this same file, which keeps its mode. Writing the key first and narrowing
    // afterwards would expose it in between.
    std::ofstream create(args[1], std::ios::binary);
  }
  std::error_code ec;
  fs::permissions(args[1], fs::perms::owner_read | fs::perms::owner_write, ec);
  // The order matters: no key bytes are written if the mode could not be set, and no public key if
  // the private one failed.
  if (ec || !WriteFile(args[1], privatePem) || !WriteFile(args[2], publicPem)) {
    io.err << "zkemu image keygen: cannot write " << args[1] << " and " << args[2] << "\n";
    return 2;
  }
  io.out << "wrote the private key " << args[1] << " and the public key " << args[2] << " (RSA-2048, exponent 65537)\n";
  return 0;
}

// The subcommand stays in the list passed on, which is why the handlers count their arguments from
// index 1. Their return value is the exit code.
int RunImageCommand(const std::vector<std::string>& args, CommandIo& io) {
  const std::string sub = args.empty() ? "" : args[0];
  if (sub == "create") {
    return Create(args, io);
  }
  if (sub == "verify") {
    return Verify(args, io);
  }
  if (sub == "keygen") {
    return Keygen(args, io);
  }
  io.err << (sub.empty() ? "zkemu image: create, verify or keygen is needed" : "zkemu image: unknown " + sub)
         << " (zkemu help image)\n";
  return 2;
}

}  // namespace

ZKEMU_REGISTER_COMMAND("image", "create, verify or sign recovery images", kUsage, RunImageCommand,
                       "  create DIR --agent-version N --key PRIVATE.pem\n"
                       "      writes DIR/recovery.mft (agent_version=N, then one line per file under DIR:\n"
                       "      SHA-256, path, size) and DIR/recovery.sig (RSA-2048 PKCS#1 v1.5 SHA-256 over the\n"
                       "      manifest). Refuses a file a recovery would refuse, writing nothing.\n"
                       "  verify DIR --key PUBLIC.pem\n"
                       "      judges DIR as a recovery would: the signature in either byte order, every listed\n"
                       "      path, size and digest; one line per file. Exit code 1 when a recovery would\n"
                       "      refuse the image.\n"
                       "  keygen PRIVATE.pem PUBLIC.pem\n"
                       "      writes a test key pair (the public key serves as the settings' signing-key-file).\n");

}  // namespace zkemu
