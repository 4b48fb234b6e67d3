// Host files that zkemu and the built-in services read: scenarios, manifests, state, keys, images.
// Only a regular file of bounded size is read, with one read of its size, so that a directory,
// a FIFO or a device named by mistake gives one clear error instead of an exception, a wait or
// an endless read.
#pragma once

#include <cstdint>
#include <string>

namespace zkemu {

// Why path cannot be read as a file of at most maxBytes ("a directory, not a file"), or empty
// when it can. Callers put the path in front.
std::string HostFileProblem(const std::string& path, uint64_t maxBytes);

// The whole file into *bytes (reused: its capacity is kept). False with *error set when the file
// is missing, not a regular file, larger than maxBytes or unreadable.
bool ReadHostFile(const std::string& path, uint64_t maxBytes, std::string* bytes, std::string* error);

}  // namespace zkemu
