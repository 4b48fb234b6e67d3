// The servers the network tests fetch from, started once for the test program on free loopback
// ports and stopped at its end: nginx (http and https with a test-made certificate), an
// anonymous and a password-protected FTP server, all serving one directory of files.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/recovery/TestServers.h"

namespace zk::testing {

class LoopbackServers {
 public:
  // The running servers, or nullptr with why in Error() (a missing program, a refused start).
  static LoopbackServers* Get();
  static const std::string& Error();

  std::string HttpUrl(const std::string& path) const;
  std::string HttpsUrl(const std::string& path) const;
  std::string FtpUrl(const std::string& path) const;  // anonymous
  std::string FtpUserUrl(const std::string& path, const std::string& password) const;
  const std::filesystem::path& Root() const { return root_; }
  const std::filesystem::path& CaFile() const { return tls_.certificate; }
  // The served file's bytes.
  std::vector<uint8_t> Content(const std::string& path) const;

  static constexpr const char* kFtpUser = "recovery";
  static constexpr const char* kFtpPassword = "s3cret-Pw";

  ~LoopbackServers();

 private:
  LoopbackServers() = default;
  bool Start(std::string* error);

  std::filesystem::path dir_;
  std::filesystem::path root_;
  TestCertificate tls_;
  NginxServer nginx_;
  FtpServer ftp_;
  FtpServer ftpUser_;
};

}  // namespace zk::testing
