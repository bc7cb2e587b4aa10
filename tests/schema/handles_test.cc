// The generic data, component data, command payload and component update
// handles through their exported functions.

#include "schema/handles.h"

#include <gtest/gtest.h>

#include <cstring>

#include "schema/handle_test_support.h"

namespace {

using HandlesTest = CountedTest;

// Destroying null must return without allocating, which allocations() == 0 checks. TearDown also
// finds no live blocks.
TEST_F(HandlesTest, EveryDestroyFunctionIgnoresNull) {
  Schema_DestroyGenericData(nullptr);
  Schema_DestroyComponentData(nullptr);
  Schema_DestroyCommandRequest(nullptr);
  Schema_DestroyCommandResponse(nullptr);
  Schema_DestroyComponentUpdate(nullptr);
  EXPECT_EQ(counting_.allocations(), 0u);
}

// A command request cast to generic data reaches the same object, and the generic-data destroy
// releases it completely, as TearDown verifies.
TEST_F(HandlesTest, ObjectHandlesShareTheirFunctions) {
  Schema_CommandRequest* request = Schema_CreateCommandRequest();
  Schema_Object* object = Schema_GetCommandRequestObject(request);
  EXPECT_EQ(Schema_GetGenericDataObject(reinterpret_cast<Schema_GenericData*>(request)), object);
  EXPECT_EQ(Schema_GetUniqueFieldIdCount(object), 0u);
  Schema_DestroyGenericData(reinterpret_cast<Schema_GenericData*>(request));
}

// The same test body for every kind of object handle.
template <class Handle>
struct HandleFunctions {
  // Pointers to one handle kind's exported functions, so one test body can run for every kind.
  // Copy takes a const source.
  Handle* (*create)();
  Handle* (*copy)(const Handle*);
  void (*destroy)(Handle*);
  Schema_Object* (*object)(Handle*);
};

// Changes the source after copying, destroys it and zeroes the caller's list and byte buffers. The
// copy must still read the original values, so it owns its own list and byte storage.
template <class Handle>
void ExpectCopyIsIndependent(const HandleFunctions<Handle>& f) {
  Handle* source = f.create();
  Schema_Object* object = f.object(source);
  std::int64_t list[] = {-1, 2};
  unsigned char text[] = {'x', 'y'};
  Schema_AddInt64List(object, 1, list, 2);
  Schema_AddBytes(object, 2, text, 2);
  Schema_AddDouble(Schema_AddObject(object, 3), 4, 0.5);

  Handle* copy = f.copy(source);
  // Adds a third int64 to field 1 of the source. The copy must still count 2.
  Schema_AddInt64(object, 1, 99);  // later changes stay in the source
  f.destroy(source);
  std::memset(list, 0, sizeof(list));
  std::memset(text, 0, sizeof(text));

  Schema_Object* copied = f.object(copy);
  ASSERT_EQ(Schema_GetInt64Count(copied, 1), 2u);
  EXPECT_EQ(Schema_IndexInt64(copied, 1, 0), -1);
  EXPECT_EQ(Schema_IndexInt64(copied, 1, 1), 2);
  ASSERT_EQ(Schema_GetBytesLength(copied, 2), 2u);
  EXPECT_EQ(std::memcmp(Schema_GetBytes(copied, 2), "xy", 2), 0);
  EXPECT_EQ(Schema_GetDouble(Schema_GetObject(copied, 3), 4), 0.5);
  f.destroy(copy);
}

// The copy is expected to come back with no fields, not to fail, when the source cannot be
// encoded.
template <class Handle>
void ExpectCopyOfTwoGibibytesIsEmpty(const HandleFunctions<Handle>& f) {
  Handle* source = f.create();
  AddHugeBytes(f.object(source), 1);
  Handle* copy = f.copy(source);
  EXPECT_EQ(Schema_GetUniqueFieldIdCount(f.object(copy)), 0u);
  f.destroy(copy);
  f.destroy(source);
}

// Covers the four single-object handle kinds. The component update, which has several parts, is
// tested on its own below.
TEST_F(HandlesTest, CopiesShareNothingWithTheirSource) {
  ExpectCopyIsIndependent(HandleFunctions<Schema_GenericData>{
      Schema_CreateGenericData, Schema_CopyGenericData, Schema_DestroyGenericData,
      Schema_GetGenericDataObject});
  ExpectCopyIsIndependent(HandleFunctions<Schema_ComponentData>{
      Schema_CreateComponentData, Schema_CopyComponentData, Schema_DestroyComponentData,
      Schema_GetComponentDataFields});
  ExpectCopyIsIndependent(HandleFunctions<Schema_CommandRequest>{
      Schema_CreateCommandRequest, Schema_CopyCommandRequest, Schema_DestroyCommandRequest,
      Schema_GetCommandRequestObject});
  ExpectCopyIsIndependent(HandleFunctions<Schema_CommandResponse>{
      Schema_CreateCommandResponse, Schema_CopyCommandResponse, Schema_DestroyCommandResponse,
      Schema_GetCommandResponseObject});
}

// A component update copies its parts separately. The fields part, too large to encode, copies as
// empty, while the events part still carries its value 3.
TEST_F(HandlesTest, CopyOfASourceTooLargeToEncodeIsEmpty) {
  ExpectCopyOfTwoGibibytesIsEmpty(HandleFunctions<Schema_ComponentData>{
      Schema_CreateComponentData, Schema_CopyComponentData, Schema_DestroyComponentData,
      Schema_GetComponentDataFields});
  Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
  AddHugeBytes(Schema_GetComponentUpdateFields(update), 1);
  Schema_AddUint32(Schema_GetComponentUpdateEvents(update), 1, 3);
  Schema_ComponentUpdate* copy = Schema_CopyComponentUpdate(update);
  EXPECT_EQ(Schema_GetUniqueFieldIdCount(Schema_GetComponentUpdateFields(copy)), 0u);
  EXPECT_EQ(Schema_GetUint32(Schema_GetComponentUpdateEvents(copy), 1), 3u);
  Schema_DestroyComponentUpdate(copy);
  Schema_DestroyComponentUpdate(update);
}

// The list keeps both adds of 5 in order, while the lookup set behind
// IsComponentUpdateFieldCleared holds 5 only once. Indexing past the list's end reads 0.
TEST_F(HandlesTest, ClearedFieldListKeepsDuplicatesAndTheSetDoesNot) {
  Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
  Schema_AddComponentUpdateClearedField(update, 5);
  Schema_AddComponentUpdateClearedField(update, 5);
  EXPECT_EQ(Schema_GetComponentUpdateClearedFieldCount(update), 2u);
  std::uint32_t list[2] = {};
  Schema_GetComponentUpdateClearedFieldList(update, list);
  EXPECT_EQ(list[0], 5u);
  EXPECT_EQ(list[1], 5u);
  EXPECT_EQ(Schema_IndexComponentUpdateClearedField(update, 1), 5u);
  EXPECT_EQ(Schema_IndexComponentUpdateClearedField(update, 2), 0u);
  EXPECT_EQ(Schema_IsComponentUpdateFieldCleared(update, 5), 1);
  EXPECT_EQ(Schema_IsComponentUpdateFieldCleared(update, 6), 0);
  EXPECT_EQ(update->cleared.size(), 1u);
  Schema_DestroyComponentUpdate(update);
}

// Clearing the cleared-field list empties both the list and the set, and leaves the value in
// fields and the object in events untouched.
TEST_F(HandlesTest, ClearingClearedFieldsLeavesValuesAndEvents) {
  Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
  Schema_Object* fields = Schema_GetComponentUpdateFields(update);
  Schema_Object* events = Schema_GetComponentUpdateEvents(update);
  Schema_AddUint32(fields, 1, 10);
  EXPECT_EQ(Schema_GetComponentUpdateClearedFieldCount(update), 0u);
  EXPECT_EQ(Schema_GetUniqueFieldIdCount(events), 0u);
  Schema_AddObject(events, 1);
  Schema_AddComponentUpdateClearedField(update, 2);
  Schema_AddComponentUpdateClearedField(update, 3);

  Schema_ClearComponentUpdateClearedFields(update);
  EXPECT_EQ(Schema_GetComponentUpdateClearedFieldCount(update), 0u);
  EXPECT_EQ(Schema_IsComponentUpdateFieldCleared(update, 2), 0);
  EXPECT_EQ(Schema_IsComponentUpdateFieldCleared(update, 3), 0);
  EXPECT_EQ(Schema_GetUint32(fields, 1), 10u);
  EXPECT_EQ(Schema_GetObjectCount(events, 1), 1u);
  // Fields and events are distinct objects, so writes to one never show in the other.
  EXPECT_NE(fields, events);
  Schema_DestroyComponentUpdate(update);
}

// A copy is a snapshot. The cleared field 4 and the int32 5 added to the source afterwards must
// not reach it.
TEST_F(HandlesTest, UpdateCopyIsIndependentOfItsSource) {
  Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
  Schema_AddInt32(Schema_GetComponentUpdateFields(update), 1, -4);
  Schema_AddUint32(Schema_AddObject(Schema_GetComponentUpdateEvents(update), 2), 1, 8);
  Schema_AddComponentUpdateClearedField(update, 3);

  Schema_ComponentUpdate* copy = Schema_CopyComponentUpdate(update);
  Schema_AddComponentUpdateClearedField(update, 4);
  Schema_AddInt32(Schema_GetComponentUpdateFields(update), 1, 5);
  Schema_DestroyComponentUpdate(update);

  EXPECT_EQ(Schema_GetComponentUpdateClearedFieldCount(copy), 1u);
  EXPECT_EQ(Schema_IndexComponentUpdateClearedField(copy, 0), 3u);
  EXPECT_EQ(Schema_IsComponentUpdateFieldCleared(copy, 3), 1);
  EXPECT_EQ(Schema_IsComponentUpdateFieldCleared(copy, 4), 0);
  EXPECT_EQ(Schema_GetInt32Count(Schema_GetComponentUpdateFields(copy), 1), 1u);
  EXPECT_EQ(Schema_GetInt32(Schema_GetComponentUpdateFields(copy), 1), -4);
  EXPECT_EQ(Schema_GetUint32(Schema_GetObject(Schema_GetComponentUpdateEvents(copy), 2), 1), 8u);
  Schema_DestroyComponentUpdate(copy);
}

// The move constructor hands over the arena and the fields pointer without copying. The moved-from
// update keeps no arena and no cleared fields, so its destructor releases nothing twice.
TEST_F(HandlesTest, MovedFromUpdateOwnsNothing) {
  Schema_ComponentUpdate update = Schema_ComponentUpdate::New();
  update.AddClearedField(7);
  Schema_Object* fields = update.fields;
  Schema_ComponentUpdate moved(std::move(update));
  EXPECT_EQ(update.holder.arena, nullptr);
  EXPECT_TRUE(update.cleared.empty());
  EXPECT_EQ(moved.fields, fields);
  EXPECT_TRUE(moved.IsFieldCleared(7));
  EXPECT_EQ(moved.holder.destroy, &PbioDestroyArena);

  // Assigning over an update releases its arena.
  Schema_ComponentUpdate other = Schema_ComponentUpdate::New();
  // TearDown would report other's first arena as a live block if this assignment did not release
  // it.
  other = std::move(moved);
  EXPECT_EQ(other.fields, fields);
  EXPECT_EQ(other.ClearedFieldCount(), 1u);
}

// The storage is aligned and sized for the type. Because it is a stack array, the destructor must
// be called by hand; skipping that call would leave the arena's blocks live for TearDown to
// report.
TEST_F(HandlesTest, InitComponentUpdateConstructsInPlace) {
  alignas(Schema_ComponentUpdate) unsigned char storage[sizeof(Schema_ComponentUpdate)];
  Schema_ComponentUpdate* update = InitComponentUpdate(storage);
  EXPECT_NE(update->holder.arena, nullptr);
  EXPECT_NE(update->fields, nullptr);
  EXPECT_NE(update->events, nullptr);
  EXPECT_EQ(update->ClearedFieldCount(), 0u);
  update->~Schema_ComponentUpdate();
}

// The error text starts null and is set once reading the bytes as an object fails. The test
// expects this one byte to fail with the invalid-wire-type message.
TEST_F(HandlesTest, GenericDataErrorReportsNestedDecodeFailures) {
  Schema_GenericData* data = Schema_CreateGenericData();
  Schema_Object* object = Schema_GetGenericDataObject(data);
  EXPECT_EQ(GetGenericDataError(AsArenaHolder(data)), nullptr);
  static const std::uint8_t kBad[] = {0x0B};
  Schema_AddBytes(object, 1, kBad, 1);
  // The result is not used; the read alone triggers the decode that sets the error.
  Schema_GetObject(object, 1);
  EXPECT_STREQ(GetGenericDataError(AsArenaHolder(data)),
               "encountered invalid wire type while reading object");
  Schema_DestroyGenericData(data);
}

}  // namespace
