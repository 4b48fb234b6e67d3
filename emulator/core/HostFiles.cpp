/*
 * Checks and reads host files through POSIX calls, with failures returned as text instead of
 * exceptions. Both entry points apply the same tests, first the kind of file and then its size.
 * HostFileProblem tests the path and so describes only that moment, while ReadHostFile tests the
 * descriptor it then reads from, so a file swapped at the path in between cannot slip past the
 * checks.
 */
#include "emulator/core/HostFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zkemu {
namespace {

// Empty means a regular file. A symbolic link is judged by its target, since stat and open both
// follow it.
std::string KindProblem(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) {
    return "a directory, not a file";
  }
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    return "a pipe or socket, not a file";
  }
  if (!S_ISREG(st.st_mode)) {
    return "a device, not a file";
  }
  return {};
}

std::string SizeProblem(const struct stat& st, uint64_t maxBytes) {
  // The limit is inclusive: a file of exactly maxBytes passes.
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    return "larger than " + std::to_string(maxBytes) + " bytes";
  }
  return {};
}

}  // namespace

std::string HostFileProblem(const std::string& path, uint64_t maxBytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::string("cannot read the file: ") + std::strerror(errno);
  }
  std::string problem = KindProblem(st);
  return problem.empty() ? SizeProblem(st, maxBytes) : problem;
}

bool ReadHostFile(const std::string& path, uint64_t maxBytes, std::string* bytes, std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error != nullptr) {
      *error = what;
    }
    return false;
  };
  // Opened without blocking, so that a FIFO named here does not wait for a writer; what is
  // opened is what is checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return fail(std::string("cannot read the file: ") + std::strerror(errno));
  }
  struct stat st {};
  std::string problem = ::fstat(fd, &st) != 0 ? "cannot read the file" : KindProblem(st);
  if (problem.empty()) {
    problem = SizeProblem(st, maxBytes);
  }
  if (!problem.empty()) {
    ::close(fd);
    return fail(problem);
  }
  // The caller's buffer is untouched until all checks have passed. After a failed read it may hold
  // partial data, so use it only when the result is true.
  bytes->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes->size()) {
    const ssize_t n = ::read(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) {
      // A signal arrived before any data did; the same read is tried again.
      continue;
    }
    if (n < 0) {
      ::close(fd);
      return fail(std::string("cannot read the file: ") + std::strerror(errno));
    }
    if (n == 0) {
      break;  // shrank while being read: what was there
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // Cuts off the unread tail if the file shrank. Bytes appended after the size was taken are not
  // read.
  bytes->resize(done);
  return true;
}

}  // namespace zkemu
