#include "tests/recovery/LoopbackServers.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

namespace zk::testing {
namespace fs = std::filesystem;
namespace {

std::string gError;

void Write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

LoopbackServers* LoopbackServers::Get() {
  static std::unique_ptr<LoopbackServers> servers = [] {
    std::unique_ptr<LoopbackServers> s(new LoopbackServers());
    if (!s->Start(&gError)) {
      s.reset();
    }
    return s;
  }();
  return servers.get();
}

const std::string& LoopbackServers::Error() { return gError; }

bool LoopbackServers::Start(std::string* error) {
  dir_ = fs::temp_directory_path() / ("zk-servers-" + std::to_string(::getpid()));
  // An earlier process with the same process id may have left its directory behind.
  fs::remove_all(dir_);
  root_ = dir_ / "root";
  std::string big;
  for (size_t i = 0; i < (3u << 20); ++i) {
    // Takes bits 13 to 20 of the product, a pattern that repeats only after 2 MiB, so a block
    // written at a wrong, nearby offset changes the content.
    big.push_back(static_cast<char>((i * 2654435761u) >> 13));
  }
  Write(root_ / "image/big.bin", big);
  Write(root_ / "image/small.txt", "a small file\n");
  Write(root_ / "image/empty.bin", "");
  Write(root_ / "image/efi/boot/bootx64.efi", std::string(5000, 'B') + "agent");
  tls_ = MakeTestCertificate(dir_, error);
  if (tls_.certificate.empty()) {
    return false;
  }
  // Stops at the first server that fails, so error keeps that server's reason.
  return nginx_.Start(root_, dir_ / "nginx", &tls_, error) && ftp_.Start(root_, dir_ / "ftp", "", "", error) &&
         ftpUser_.Start(root_, dir_ / "ftp-user", kFtpUser, kFtpPassword, error);
}

LoopbackServers::~LoopbackServers() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string LoopbackServers::HttpUrl(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(nginx_.HttpPort()) + "/" + path;
}
std::string LoopbackServers::HttpsUrl(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(nginx_.HttpsPort()) + "/" + path;
}
std::string LoopbackServers::FtpUrl(const std::string& path) const {
  return "ftp://127.0.0.1:" + std::to_string(ftp_.Port()) + "/" + path;
}
std::string LoopbackServers::FtpUserUrl(const std::string& path, const std::string& password) const {
  return "ftp://" + std::string(kFtpUser) + ":" + password + "@127.0.0.1:" + std::to_string(ftpUser_.Port()) + "/" +
         path;
}

std::vector<uint8_t> LoopbackServers::Content(const std::string& path) const {
  std::ifstream in(root_ / path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace zk::testing
