#pragma once
// Small helpers shared by the handle, wire-form and apply/merge tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/counting_allocator.h"
#include "worker_sdk/schema.h"

// Every test runs under the counting allocator and must release every block
// it took, with its size.
class CountedTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(counting_.live_blocks(), 0u) << "blocks still allocated after the test";
    EXPECT_EQ(counting_.size_mismatches(), 0u);
  }
  CountingAllocator counting_;
};

// A bytes value that claims 2^31 bytes but points at a small buffer: the size
// pass sees an object too large to encode, and nothing ever reads the bytes.
inline void AddHugeBytes(Schema_Object* object, std::uint32_t field_id) {
  static const std::uint8_t kSmall[8] = {};
  Schema_AddBytes(object, field_id, kSmall, 0x80000000u);
}

// The object's encoding.
inline std::vector<std::uint8_t> EncodeForTest(Schema_Object* object) {
  std::vector<std::uint8_t> bytes(Schema_GetWriteBufferLength(object));
  EXPECT_EQ(Schema_SerializeToBuffer(object, bytes.data(), static_cast<std::uint32_t>(bytes.size())),
            1);
  return bytes;
}

inline std::vector<std::uint32_t> FieldIdsOf(Schema_Object* object) {
  std::vector<std::uint32_t> ids(Schema_GetUniqueFieldIdCount(object));
  Schema_GetUniqueFieldIds(object, ids.data());
  return ids;
}

inline std::vector<std::uint32_t> Uint32ListOf(Schema_Object* object, std::uint32_t field_id) {
  std::vector<std::uint32_t> values(Schema_GetUint32Count(object, field_id));
  Schema_GetUint32List(object, field_id, values.data());
  return values;
}
