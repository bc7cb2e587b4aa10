#pragma once
// A component vtable for tests whose handles are heap ints and whose
// callbacks record what they were called with. Deserialize copies field 1
// (int32) of the schema object into the handle; serialize writes it back.

#include <cstdint>
#include <string>
#include <vector>

#include "worker_sdk/schema.h"
#include "worker_sdk/worker.h"

namespace worker_test {

struct VtableCall {
  std::string callback;  // "free", "copy", "deserialize", "serialize"
  std::string kind;      // "data", "update", "request", "response"
  std::uint32_t component_id;
  std::uint32_t command_index;
  int value;  // the handle's value, or 0
};

struct FakeVtable {
  std::vector<VtableCall> calls;
  bool deserialize_result = true;
  bool deserialize_makes_handle = true;
  bool serialize_makes_object = true;
  int live_handles = 0;

  // A vtable for `component_id` whose user data is this object.
  Worker_ComponentVtable Make(std::uint32_t component_id);
  int* NewHandle(int value) {
    ++live_handles;
    return new int(value);
  }
  std::size_t Count(const std::string& callback, const std::string& kind) const;
};

}  // namespace worker_test
