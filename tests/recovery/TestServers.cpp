/*
 * Starts local servers for download tests, all bound to the loopback address: real nginx and FTP
 * servers as child processes, and an HTTP server on a thread that misbehaves on request. The child
 * servers share one path: check that the program is there, pick a free port, start the process
 * with its output in a log file, then wait until the port accepts connections. On failure they
 * return false and leave a reason in *error. The faulty server instead takes its port in the
 * constructor and answers each connection with the next fault of its script, which a mutex guards
 * between the test and the server thread.
 */
#include "tests/recovery/TestServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace zk::testing {
namespace fs = std::filesystem;
namespace {

// Port and address are converted to network byte order here, so callers pass plain host values.
// Port 0 asks the kernel to choose one when binding.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// send may take only part of the data, so the loop goes on from where it stopped. Without
// MSG_NOSIGNAL, a client that has already closed its end would raise SIGPIPE, which by default
// kills the whole test process.
bool SendAll(int socket, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

// Binds to port 0 and asks the socket which port the kernel gave it. The result is 0 if either
// call fails.
uint16_t FreeLoopbackPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof(address);
  uint16_t port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(s);
  return port;
}

// Connects repeatedly, with a new socket each time and 20 ms between tries, until one connection
// succeeds or the time is up. The successful connection is closed at once, so the server sees a
// client that sends nothing.
bool WaitForPort(uint16_t port, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(port);
    const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(s);
    if (up) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Returning true means only that the fork worked. If the program cannot be executed, the child
// exits with 127 and the caller notices it by WaitForPort failing. execv does not search PATH, so
// argv[0] must be a path to the program.
bool ChildProcess::Start(const std::vector<std::string>& argv, const fs::path& logFile) {
  std::vector<char*> args;
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  // execv finds the end of the arguments by this null pointer.
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    return false;
  }
  // The child makes itself the leader of a new process group, so that Stop can reach processes it
  // starts in turn. Standard output and error go to the log file; if that cannot be opened, they
  // stay those of the test.
  if (pid == 0) {
    ::setpgid(0, 0);
    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  pid_ = pid;
  return true;
}

// Asks the group and the process itself to end with SIGTERM, waits up to 100 times 20 ms, about 2
// seconds, and then uses SIGKILL. Signalling both covers a child that has not yet moved into its
// own group.
void ChildProcess::Stop() {
  // The check is essential: with pid_ at -1, kill(pid_) would signal every process the test has
  // permission to signal.
  if (pid_ <= 0) {
    return;
  }
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // 0 means the child is still running. If the loop above has already collected it, waitpid
  // returns -1 here and nothing is killed.
  if (::waitpid(pid_, &status, WNOHANG) == 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

TestCertificate MakeTestCertificate(const fs::path& dir, std::string* error) {
  TestCertificate tls{dir / "server.crt", dir / "server.key"};
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                              " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
                              tls.key.string() + " -out " + tls.certificate.string() + " >" +
                              (dir / "openssl.log").string() + " 2>&1";
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
    *error = "openssl is missing: scripts/install-deps.sh installs it";
    return {};
  }
  if (std::system(command.c_str()) != 0) {
    *error = "openssl could not make a test certificate: " + command;
    return {};
  }
  return tls;
}

// Serves root over HTTP and, if tls is given, over HTTPS on a second port as well; without it
// httpsPort_ is 0. The configuration, logs and temporary files all go under workDir.
bool NginxServer::Start(const fs::path& root, const fs::path& workDir, const TestCertificate* tls,
                        std::string* error) {
  const std::string program = "/usr/sbin/nginx";
  if (!Executable(program)) {
    *error = "nginx is missing (" + program + "): scripts/install-deps.sh installs it";
    return false;
  }
  fs::create_directories(workDir / "temp");
  httpPort_ = FreeLoopbackPort();
  httpsPort_ = tls != nullptr ? FreeLoopbackPort() : 0;
  const fs::path conf = workDir / "nginx.conf";
  {
    // The enclosing block closes the stream, which flushes the configuration to disk before nginx
    // is started and reads it.
    std::ofstream out(conf);
    const std::string temp = (workDir / "temp").string();
    // With the daemon and master process off, nginx stays in the foreground as a single process,
    // so the pid kept by ChildProcess is the server itself and Stop ends it. The temporary paths
    // are set because the built-in ones may not be writable for an ordinary user.
    out << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (workDir / "nginx.pid").string()
        << ";\nerror_log " << (workDir / "error.log").string() << " warn;\n"
        << "events { worker_connections 64; }\n"
        << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
        << "  default_type application/octet-stream;\n"
        << "  client_body_temp_path " << temp << "/body;\n  proxy_temp_path " << temp << "/proxy;\n"
        << "  fastcgi_temp_path " << temp << "/fastcgi;\n  uwsgi_temp_path " << temp << "/uwsgi;\n"
        << "  scgi_temp_path " << temp << "/scgi;\n"
        << "  server { listen 127.0.0.1:" << httpPort_ << "; root " << root.string() << "; }\n";
    if (tls != nullptr) {
      out << "  server { listen 127.0.0.1:" << httpsPort_ << " ssl; root " << root.string() << ";\n"
          << "    ssl_certificate " << tls->certificate.string() << ";\n"
          << "    ssl_certificate_key " << tls->key.string() << "; }\n";
    }
    out << "}\n";
  }
  // -e sends messages from before the configuration is read to the same error log that the failure
  // text names. The ports are waited for only if the process was started.
  if (!process_.Start({program, "-p", workDir.string(), "-c", conf.string(), "-e",
                       (workDir / "error.log").string()},
                      workDir / "nginx.out") ||
      !WaitForPort(httpPort_) || (tls != nullptr && !WaitForPort(httpsPort_))) {
    *error = "nginx did not start; see " + (workDir / "error.log").string();
    return false;
  }
  return true;
}

bool FtpServer::Start(const fs::path& root, const fs::path& workDir, const std::string& user,
                      const std::string& password, std::string* error) {
  const std::string python = "/usr/bin/python3";
  // The import is tried first, so that a missing module is reported as such and not as a server
  // that did not start.
  if (!Executable(python) || std::system((python + " -c 'import pyftpdlib' 2>/dev/null").c_str()) != 0) {
    *error = "pyftpdlib is missing (python3-pyftpdlib): scripts/install-deps.sh installs it";
    return false;
  }
  fs::create_directories(workDir);
  port_ = FreeLoopbackPort();
  std::vector<std::string> argv = {python, "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", std::to_string(port_),
                                   "-d", root.string()};
  // Without a user, pyftpdlib gets no login options and serves root to anonymous clients.
  if (!user.empty()) {
    argv.insert(argv.end(), {"-u", user, "-P", password});
  }
  if (!process_.Start(argv, workDir / "ftp.log") || !WaitForPort(port_)) {
    *error = "the FTP server did not start; see " + (workDir / "ftp.log").string();
    return false;
  }
  return true;
}

// The socket is already listening and port_ is set before the thread starts, so a client may
// connect as soon as the constructor returns; early connections wait in the backlog.
FaultyServer::FaultyServer(std::string body) : body_(std::move(body)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof(address);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::listen(listener_, 16) == 0 &&
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port_ = ntohs(address.sin_port);
  }
  thread_ = std::thread([this] { Serve(); });
}

FaultyServer::~FaultyServer() {
  // The flag comes before the join, because the loops in Serve and in the stall case run until
  // they see it.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  thread_.join();
}

// Replaces whatever is left of the earlier script. One fault is used per connection, in order, and
// once the list is empty the answers are normal again.
void FaultyServer::Script(std::vector<Fault> faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.assign(faults.begin(), faults.end());
}

// Handles one connection at a time on a single thread, so a stalled answer also holds up the
// clients behind it.
void FaultyServer::Serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The 100 ms limit brings the loop back to the stopping_ check even when no client connects.
    if (::poll(&p, 1, 100) <= 0) {
      continue;
    }
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) {
      continue;
    }
    // The request head, up to its blank line; the path does not matter.
    std::string head;
    char chunk[1024];
    // The head can arrive in several pieces, so it is collected until the blank line. A client
    // that closes early only ends this loop: its connection still counts as a request and uses up
    // a fault, which would also be true of a probe by WaitForPort.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, chunk, sizeof(chunk), 0);
      if (n <= 0) {
        break;
      }
      head.append(chunk, static_cast<size_t>(n));
    }
    Fault fault = Fault::None;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!script_.empty()) {
        fault = script_.front();
        script_.pop_front();
      }
    }
    // Counted before the answer, so that the number already includes a request whose answer is
    // still stalling.
    ++requests_;
    Answer(client, fault);
    ::close(client);
  }
}

void FaultyServer::Answer(int client, Fault fault) {
  // An empty length leaves the Content-Length header out, so the client can tell the end of the
  // body only by the connection closing.
  auto head = [&](const std::string& status, const std::string& length) {
    std::string text = "HTTP/1.1 " + status + "\r\nConnection: close\r\n";
    if (!length.empty()) {
      text += "Content-Length: " + length + "\r\n";
    }
    text += "\r\n";
    return SendAll(client, text.data(), text.size());
  };
  const std::string size = std::to_string(body_.size());
  switch (fault) {
    case Fault::None:
      // The body is sent only if the head went out; the same holds for the other cases with a
      // body.
      head("200 OK", size) && SendAll(client, body_.data(), body_.size());
      break;
    case Fault::CloseMidBody:
      // For a body of 1000 bytes, 1000 are declared but 500 sent before Serve closes the
      // connection.
      head("200 OK", size) && SendAll(client, body_.data(), body_.size() / 2);
      break;
    case Fault::NotFound:
      head("404 Not Found", "0");
      break;
    case Fault::ServerError:
      head("500 Internal Server Error", "0");
      break;
    case Fault::MoreThanDeclared:
      // The reverse of the case above: of 1000 bytes 500 are declared, yet all 1000 are sent.
      head("200 OK", std::to_string(body_.size() / 2)) && SendAll(client, body_.data(), body_.size());
      break;
    case Fault::NoLength:
      head("200 OK", "") && SendAll(client, body_.data(), body_.size());
      break;
    case Fault::Stall:
      // The full length is promised but at most 16 bytes follow, so the client has begun to
      // receive when the data stops.
      head("200 OK", size) && SendAll(client, body_.data(), std::min<size_t>(16, body_.size()));
      // The connection is kept open without sending until the client closes it or the server is
      // being destroyed. Anything the client still sends is read and dropped.
      while (!stopping_) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
          char c;
          if (::recv(client, &c, 1, 0) <= 0) {
            break;  // the client gave up
          }
        }
      }
      break;
  }
}

}  // namespace zk::testing
