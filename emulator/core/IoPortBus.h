// The I/O port space of the machine: devices claim port ranges; reads of unclaimed ports
// return all ones, writes to them are recorded as faults-free no-ops (as on real hardware).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace zkemu {

class IoPortBus {
 public:
  using ReadHandler = std::function<uint32_t(uint16_t port, uint8_t width)>;
  using WriteHandler = std::function<void(uint16_t port, uint8_t width, uint32_t value)>;

  void Claim(uint16_t first, uint16_t last, ReadHandler read, WriteHandler write) {
    ranges_.push_back({first, last, std::move(read), std::move(write)});
  }
  void Clear() { ranges_.clear(); }

  uint32_t Read(uint16_t port, uint8_t width) const {
    for (const Range& r : ranges_) {
      if (port >= r.first && port <= r.last && r.read) {
        return r.read(port, width);
      }
    }
    return width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
  }
  void Write(uint16_t port, uint8_t width, uint32_t value) const {
    for (const Range& r : ranges_) {
      if (port >= r.first && port <= r.last && r.write) {
        r.write(port, width, value);
        return;
      }
    }
  }

 private:
  struct Range {
    uint16_t first;
    uint16_t last;
    ReadHandler read;
    WriteHandler write;
  };
  std::vector<Range> ranges_;
};

}  // namespace zkemu
