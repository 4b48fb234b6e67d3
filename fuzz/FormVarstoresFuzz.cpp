// Package lists of other drivers as saving custom defaults walks them: every varstore reported
// lies inside the input with its name terminated there, and the count matches the visits.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzSupport.h"
#include "setup/callbacks/FormVarstoreWalk.h"

namespace {

using zkfuzz::Require;

struct Input {
  const uint8_t* begin;
  const uint8_t* end;
  size_t visits;
};

void Visit(const zk::setup::FormVarstore& varstore, void* context) {
  auto& input = *static_cast<Input*>(context);
  const auto* guid = reinterpret_cast<const uint8_t*>(varstore.guid);
  const auto* name = reinterpret_cast<const uint8_t*>(varstore.name);
  Require(guid >= input.begin && guid + 16 <= input.end);
  Require(name > guid && name < input.end);
  const uint8_t* at = name;
  while (at < input.end && *at != 0) {
    ++at;
  }
  Require(at < input.end);
  ++input.visits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input{data, data + size, 0};
  Require(zk::setup::WalkFormVarstores(data, size, Visit, &input) == input.visits);
  return 0;
}
