// Real servers on loopback for the download tests, each started on a free port by the test that
// needs it and stopped when the object goes: nginx for http and https (with a certificate the
// test makes), pyftpdlib for ftp, and a small faulty HTTP server of our own that answers with
// scripted faults. A missing server program fails the test with a clear message.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zk::testing {

// A port on 127.0.0.1 that nothing listens on right now.
uint16_t FreeLoopbackPort();

// A child process, killed and reaped on destruction.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }
  // Starts argv[0] (a full path) with its output into logFile; false when it cannot start.
  bool Start(const std::vector<std::string>& argv, const std::filesystem::path& logFile);
  void Stop();

 private:
  pid_t pid_ = -1;
};

// Whether something accepts connections on the port within the time.
bool WaitForPort(uint16_t port, int timeoutMs = 5000);

// A self-signed certificate for 127.0.0.1 and localhost (openssl req), and its key.
struct TestCertificate {
  std::filesystem::path certificate;
  std::filesystem::path key;
};
// Empty paths with *error when openssl fails.
TestCertificate MakeTestCertificate(const std::filesystem::path& dir, std::string* error);

// nginx serving root over http and, with a certificate, over https.
class NginxServer {
 public:
  // *error says why not (the program missing, the configuration refused).
  bool Start(const std::filesystem::path& root, const std::filesystem::path& workDir, const TestCertificate* tls,
             std::string* error);
  uint16_t HttpPort() const { return httpPort_; }
  uint16_t HttpsPort() const { return httpsPort_; }

 private:
  ChildProcess process_;
  uint16_t httpPort_ = 0;
  uint16_t httpsPort_ = 0;
};

// pyftpdlib serving root read-only, to anonymous users and to user/password when given.
class FtpServer {
 public:
  bool Start(const std::filesystem::path& root, const std::filesystem::path& workDir, const std::string& user,
             const std::string& password, std::string* error);
  uint16_t Port() const { return port_; }

 private:
  ChildProcess process_;
  uint16_t port_ = 0;
};

// An HTTP server of our own whose answers are scripted, one a request in order; once the script
// has run out, every request gets the whole body.
class FaultyServer {
 public:
  enum class Fault {
    None,           // 200 with the whole body
    CloseMidBody,   // declares the whole length, sends half, closes
    NotFound,       // 404
    ServerError,    // 500
    MoreThanDeclared,  // declares half the length, sends the whole body
    NoLength,       // sends the whole body without a length, ends by closing
    Stall,          // declares the whole length, sends a few bytes, then nothing until stopped
  };
  explicit FaultyServer(std::string body);
  ~FaultyServer();
  FaultyServer(const FaultyServer&) = delete;
  FaultyServer& operator=(const FaultyServer&) = delete;

  void Script(std::vector<Fault> faults);
  uint16_t Port() const { return port_; }
  size_t Requests() const { return requests_; }

 private:
  void Serve();
  void Answer(int client, Fault fault);

  std::string body_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::deque<Fault> script_;
  std::atomic<size_t> requests_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace zk::testing
