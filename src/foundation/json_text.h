#pragma once
// The text handle that the schema JSON dump functions return to callers.

#include "foundation/allocator.h"

struct Schema_Json {
  usl::string text;
};

namespace usl {
// Moves the text into a new handle allocated through the hook.
inline Schema_Json* MakeSchemaJson(usl::string text) {
  void* block = Allocate(sizeof(Schema_Json));
  return ::new (block) Schema_Json{std::move(text)};
}
}  // namespace usl
