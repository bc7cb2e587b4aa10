/*
 * Exercises the component vtable layer: building an id-to-vtable map from connection parameters,
 * turning schema objects into owned payloads through a vtable's deserialize callback, serializing
 * payloads back to bytes, and the acquire/release copies handed out to users. Most tests pair a
 * FakeVtable, which records each callback it receives and counts live handles, with a
 * CountingAllocator. Each test checks results inside a scope, then checks after the scope that
 * live_handles is back to zero and no allocated block is left. The FakeVtable is declared before
 * the payloads built on its vtables, since those payloads free their handles through its callbacks
 * when they go out of scope.
 */
#include "worker/component_vtable.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "logging/user_log_queue.h"
#include "schema/wire_forms.h"
#include "support/counting_allocator.h"
#include "support/log_capture.h"
#include "worker/vtable_fixture.h"

namespace {

using worker_test::FakeVtable;

// Three array entries use two ids: 10 twice and 0 once. The user_data tags 1 to 4 show which
// vtable a lookup returned: the first id-10 entry (tag 1) wins over the second (tag 2). The
// default vtable (id 77, tag 4) is returned only once the array is emptied below.
TEST(ComponentVtableMap, FirstEntryForAnIdWinsAndTheDefaultIsTheFallback) {
  FakeVtable fake;
  Worker_ComponentVtable vtables[3] = {fake.Make(10), fake.Make(10), fake.Make(0)};
  vtables[0].user_data = reinterpret_cast<void*>(1);
  vtables[1].user_data = reinterpret_cast<void*>(2);
  vtables[2].user_data = reinterpret_cast<void*>(3);
  Worker_ComponentVtable default_vtable = fake.Make(77);
  default_vtable.user_data = reinterpret_cast<void*>(4);
  Worker_ConnectionParameters p = Worker_DefaultConnectionParameters();
  p.component_vtable_count = 3;
  p.component_vtables = vtables;
  p.default_component_vtable = &default_vtable;

  ComponentVtableMap map;
  BuildComponentVtableMap(p, map, nullptr);
  // Two entries, not three: the duplicate id 10 collapses into one, and id 0 is an entry of its
  // own.
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.Find(10)->user_data, reinterpret_cast<void*>(1));
  // An array entry with id 0 keeps precedence over the default vtable.
  EXPECT_EQ(map.FindOrDefault(11)->user_data, reinterpret_cast<void*>(3));
  // Find matches the exact id only; falling back to the id-0 entry is FindOrDefault's job.
  EXPECT_EQ(map.Find(11), nullptr);
  EXPECT_NE(map.Find(10), &vtables[0]);  // the map keeps copies

  ComponentVtableMap without_array;
  // With a zero count the array is ignored, so any id, here 12345, falls back to the default
  // vtable (tag 4).
  p.component_vtable_count = 0;
  BuildComponentVtableMap(p, without_array, nullptr);
  EXPECT_EQ(without_array.FindOrDefault(12345)->user_data, reinterpret_cast<void*>(4));

  ComponentVtableMap none;
  // A map that was never built has neither entries nor a default, so FindOrDefault gives null
  // rather than failing.
  EXPECT_EQ(none.FindOrDefault(1), nullptr);
}

// Default parameters carry no vtable array and no default vtable, which is the case the builder
// warns about through the queue it is given.
TEST(ComponentVtableMap, NoVtablesGiveTheLevelThreeWarning) {
  test_support::LogCapture capture;
  // The warning goes into this queue rather than straight to the logger, so the test can dequeue
  // it and inspect it.
  UserLogQueue queue(capture.shared_logger(), 8);
  Worker_ConnectionParameters p = Worker_DefaultConnectionParameters();
  ComponentVtableMap map;
  BuildComponentVtableMap(p, map, &queue);
  LoggerMessage message;
  // Exactly one message is expected: the second TryDequeue below must find the queue empty.
  ASSERT_TRUE(queue.TryDequeue(message));
  EXPECT_EQ(message.level, 3);
  EXPECT_EQ(message.message,
            "No components found. It is likely that the required generated code has not been "
            "properly included.");
  EXPECT_FALSE(queue.TryDequeue(message));

  // A default vtable alone is enough.
  Worker_ComponentVtable default_vtable{};
  // The default vtable is value-initialized, so its id and every callback are zero; its presence
  // alone stops the warning.
  p.default_component_vtable = &default_vtable;
  ComponentVtableMap with_default;
  BuildComponentVtableMap(p, with_default, &queue);
  EXPECT_FALSE(queue.TryDequeue(message));
}

// Field 1 holds the given int, which the fake's deserialize turns into the int its handle points
// at, as the tests read back through static_cast<int*>. The returned object passes to
// DeserializeComponentData, which frees it with the payload.
Schema_ComponentData* DataWithValue(int value) {
  Schema_ComponentData* data = Schema_CreateComponentData();
  Schema_AddInt32(Schema_GetComponentDataFields(data), 1, value);
  return data;
}

// A successful deserialize keeps both the schema object and the handle the callback made. Leaving
// the scope must free that handle exactly once and leave no allocated block.
TEST(DeserializeComponentData, KeepsTheObjectAndTheHandle) {
  CountingAllocator counting;
  FakeVtable fake;
  const Worker_ComponentVtable vtable = fake.Make(1000);
  {
    Result<OwnedComponentData> owned = DeserializeComponentData(1000, &vtable, DataWithValue(42));
    ASSERT_TRUE(owned);
    OwnedComponentData data = std::move(owned).Value();
    EXPECT_TRUE(data.owns_schema());
    ASSERT_NE(data.handle(), nullptr);
    EXPECT_EQ(*static_cast<int*>(data.handle()), 42);
    // The view holds non-owning pointers: reserved is the vtable, and schema_data and user_handle
    // are the payload's own, so the view must not outlive the payload.
    const Worker_ComponentData view = data.MakeView();
    EXPECT_EQ(view.reserved, &vtable);
    EXPECT_EQ(view.component_id, 1000u);
    EXPECT_EQ(view.schema_data, data.schema());
    EXPECT_EQ(view.user_handle, data.handle());
  }
  EXPECT_EQ(fake.Count("free", "data"), 1u);
  EXPECT_EQ(fake.live_handles, 0);
  EXPECT_EQ(counting.live_blocks(), 0u);
}

TEST(DeserializeComponentData, TrueWithoutHandleGivesASchemaOnlyPayload) {
  FakeVtable fake;
  // The callback still reports success but sets no handle, and this must be accepted as a payload
  // carried by its schema object alone.
  fake.deserialize_makes_handle = false;
  const Worker_ComponentVtable vtable = fake.Make(1000);
  Result<OwnedComponentData> owned = DeserializeComponentData(1000, &vtable, DataWithValue(1));
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned.Value().handle(), nullptr);
  EXPECT_NE(owned.Value().schema(), nullptr);

  // No vtable, or no deserialize callback: the object alone, nothing called.
  Result<OwnedComponentData> bare = DeserializeComponentData(1000, nullptr, DataWithValue(1));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare.Value().handle(), nullptr);
  // A view with a null reserved vtable is the same state the acquire functions reject in the test
  // further down.
  EXPECT_EQ(bare.Value().MakeView().reserved, nullptr);
}

// The fake's deserialize reports failure after creating a handle. Each result must carry the fixed
// message, and both that handle and the schema object handed in must still be freed.
TEST(DeserializePayloads, FailuresFreeTheHandleAndTheObject) {
  CountingAllocator counting;
  FakeVtable fake;
  fake.deserialize_result = false;
  const Worker_ComponentVtable vtable = fake.Make(1000);
  {
    Result<OwnedComponentData> data = DeserializeComponentData(1000, &vtable, DataWithValue(5));
    ASSERT_FALSE(data);
    EXPECT_EQ(data.Error().message, "vtable deserialize returned false");

    Schema_CommandRequest* request = Schema_CreateCommandRequest();
    // Command requests also take a command index, 3 here, which the fake records on the callbacks
    // it receives.
    Result<OwnedCommandRequest> command = DeserializeCommandRequest(1000, 3, &vtable, request);
    ASSERT_FALSE(command);
    EXPECT_EQ(command.Error().message, "vtable deserialize returned false");
  }
  EXPECT_EQ(fake.Count("free", "data"), 1u);
  EXPECT_EQ(fake.Count("free", "request"), 1u);
  // The index 3 given to DeserializeCommandRequest reaches the last recorded callback, the
  // request's free.
  EXPECT_EQ(fake.calls.back().command_index, 3u);
  EXPECT_EQ(fake.live_handles, 0);
  EXPECT_EQ(counting.live_blocks(), 0u);
}

// The fake's deserialize succeeds here, as the free of its handle below shows. The failure comes
// from the update's schema arena already holding an error, and the handle is still freed.
TEST(DeserializePayloads, AnObjectInErrorAfterDeserializeFails) {
  CountingAllocator counting;
  FakeVtable fake;
  const Worker_ComponentVtable vtable = fake.Make(1000);
  {
    Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
    Schema_Object* fields = Schema_GetComponentUpdateFields(update);
    // Field 2 holds bytes that are not an object; reading it as one leaves
    // an error in the update's arena.
    static const std::uint8_t kGarbage[] = {0x0a, 0x05};
    Schema_AddBytes(fields, 2, kGarbage, sizeof kGarbage);
    // The return value is discarded; the call is made only for the error it leaves behind.
    Schema_GetObject(fields, 2);
    ASSERT_NE(Schema_GetError(fields), nullptr);
    // The text is copied before the update is handed over, because it belongs to the update's
    // arena.
    const std::string arena_error = Schema_GetError(fields);

    Result<OwnedComponentUpdate> owned = DeserializeComponentUpdate(1000, &vtable, update);
    ASSERT_FALSE(owned);
    // The expected message is the fixed prefix followed by the arena's own error text.
    EXPECT_EQ(std::string(owned.Error().message.c_str()), "schema object contains error: " + arena_error);
  }
  EXPECT_EQ(fake.Count("free", "update"), 1u);
  EXPECT_EQ(fake.live_handles, 0);
  EXPECT_EQ(counting.live_blocks(), 0u);
}

// Serialization takes one of two routes. A payload holding a schema object is encoded as it is,
// without calling the vtable. A payload holding only a handle is first turned into a schema object
// by the serialize callback, and the payload then keeps and owns that object.
TEST(SerializePayloads, EncodeTheObjectOrWhatTheVtableMakesOfTheHandle) {
  CountingAllocator counting;
  FakeVtable fake;
  const Worker_ComponentVtable vtable = fake.Make(1000);
  {
    // A record with an object: no callback, the data wrapper's bytes.
    Schema_ComponentData* data = DataWithValue(5);
    // Arguments: an id and command index pair, the vtable, the schema object, whether the payload
    // owns it (true, so data is freed with with_object), and the handle.
    OwnedComponentData with_object({1000, 0}, &vtable, data, true, nullptr);
    Result<PbioByteVector> bytes = SerializeComponentDataPayload(with_object);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes.Value(), (PbioByteVector{0xC2, 0x3E, 0x02, 0x08, 0x05}));
    // Zero serialize calls prove the vtable was bypassed, because the payload already had an
    // object.
    EXPECT_EQ(fake.Count("serialize", "data"), 0u);

    // A handle only: the serialize callback's object is kept and owned.
    OwnedCommandRequest request({1000, 1}, &vtable, nullptr, false, fake.NewHandle(5));
    Result<PbioByteVector> request_bytes = SerializeCommandRequestPayload(request);
    ASSERT_TRUE(request_bytes);
    EXPECT_EQ(request_bytes.Value(), (PbioByteVector{0xC2, 0x3E, 0x04, 0x0A, 0x02, 0x08, 0x05}));
    EXPECT_TRUE(request.owns_schema());
    // The command index 1 from the pair reaches the serialize callback.
    EXPECT_EQ(fake.calls.back().command_index, 1u);

    // Each payload kind goes through its own serialize function: update here, response below. The
    // expected bytes differ per kind even though the handle value is 5 in each.
    OwnedComponentUpdate update({1000, 0}, &vtable, nullptr, false, fake.NewHandle(5));
    Result<PbioByteVector> update_bytes = SerializeComponentUpdatePayload(update);
    ASSERT_TRUE(update_bytes);
    EXPECT_EQ(update_bytes.Value(),
              (PbioByteVector{0x12, 0x05, 0xC2, 0x3E, 0x02, 0x08, 0x05}));

    OwnedCommandResponse response({1000, 2}, &vtable, nullptr, false, fake.NewHandle(5));
    Result<PbioByteVector> response_bytes = SerializeCommandResponsePayload(response);
    ASSERT_TRUE(response_bytes);
    EXPECT_EQ(response_bytes.Value(), (PbioByteVector{0xC2, 0x3E, 0x04, 0x22, 0x02, 0x08, 0x05}));

    // Nothing made: the error, and the handle is still freed once.
    fake.serialize_makes_object = false;
    OwnedComponentData handle_only({1000, 0}, &vtable, nullptr, false, fake.NewHandle(6));
    Result<PbioByteVector> failed = SerializeComponentDataPayload(handle_only);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.Error().message, "vtable serialize did not create a valid schema object");

    // Neither object nor vtable.
    OwnedCommandResponse empty({1000, 2}, nullptr, nullptr, false, nullptr);
    EXPECT_EQ(SerializeCommandResponsePayload(empty).Error().message,
              "vtable serialize did not create a valid schema object");

    // Encodes a bare schema object by component id, with no payload. The bytes equal with_object's
    // because both encode the same object, which with_object still owns at this point.
    Result<PbioByteVector> direct = SerializeComponentDataToBytes(1000, data);
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct.Value(), (PbioByteVector{0xC2, 0x3E, 0x02, 0x08, 0x05}));
  }
  EXPECT_EQ(fake.live_handles, 0);
  EXPECT_EQ(counting.live_blocks(), 0u);
}

// A payload owns both a schema object and a handle, so a move must hand both over and blank the
// source. Otherwise two destructors would free the same handle.
TEST(OwnedPayload, MovingLeavesTheSourceEmptyAndFreesOnce) {
  FakeVtable fake;
  const Worker_ComponentVtable vtable = fake.Make(7);
  {
    OwnedCommandResponse a({7, 4}, &vtable, Schema_CreateCommandResponse(), true,
                           fake.NewHandle(9));
    OwnedCommandResponse b = std::move(a);
    EXPECT_EQ(a.handle(), nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(a.schema(), nullptr);
    // A default-constructed target for move assignment; c ends up as the only object owning
    // anything when the scope ends.
    OwnedCommandResponse c;
    c = std::move(b);
    EXPECT_EQ(c.command_index(), 4u);
  }
  // One free across three objects shows that only the final owner frees. The recorded index 4 and
  // value 9 show it was the original handle.
  ASSERT_EQ(fake.Count("free", "response"), 1u);
  EXPECT_EQ(fake.calls.back().command_index, 4u);
  EXPECT_EQ(fake.calls.back().value, 9);
  EXPECT_EQ(fake.live_handles, 0);
}

// Acquired copies must keep working after both the original payload and the vtable it pointed to
// are gone, so each copy carries a vtable of its own in reserved.
TEST(AcquireRelease, CopiesOutliveTheirOriginal) {
  CountingAllocator counting;
  FakeVtable fake;
  // The vtable goes with the original, as a connection's or a snapshot
  // stream's vtable map does: the copies carry their own.
  auto vtable_owner = std::make_unique<Worker_ComponentVtable>(fake.Make(1000));
  const Worker_ComponentVtable& vtable = *vtable_owner;
  Worker_CommandRequest* copy = nullptr;
  Worker_ComponentData* data_copy = nullptr;
  {
    OwnedCommandRequest request({1000, 3}, &vtable, Schema_CreateCommandRequest(), true,
                                fake.NewHandle(11));
    Schema_AddInt32(Schema_GetCommandRequestObject(request.schema()), 1, 12);
    const Worker_CommandRequest view = request.MakeView();
    // The request has a handle, so acquiring it calls the vtable's copy callback. The copy's
    // handle and schema request survive the original's destruction at the end of the scope.
    copy = Worker_AcquireCommandRequest(&view);

    OwnedComponentData data({1000, 0}, &vtable, DataWithValue(13), true, nullptr);
    const Worker_ComponentData data_view = data.MakeView();
    // This payload has no handle, so no copy callback is expected; only its schema data is carried
    // over.
    data_copy = Worker_AcquireComponentData(&data_view);
  }
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy->reserved, nullptr);
  // Not the original vtable's address: the copy points at a vtable of its own that still reports
  // component 1000.
  EXPECT_NE(copy->reserved, &vtable);
  EXPECT_EQ(static_cast<const Worker_ComponentVtable*>(copy->reserved)->component_id, 1000u);
  EXPECT_EQ(copy->command_index, 3u);
  EXPECT_EQ(*static_cast<int*>(copy->user_handle), 11);
  EXPECT_EQ(Schema_GetInt32(Schema_GetCommandRequestObject(copy->schema_request), 1), 12);
  EXPECT_EQ(fake.Count("copy", "request"), 1u);
  EXPECT_EQ(fake.calls[0].command_index, 3u);
  ASSERT_NE(data_copy, nullptr);
  // A null handle stays null in the copy.
  EXPECT_EQ(data_copy->user_handle, nullptr);
  EXPECT_EQ(Schema_GetInt32(Schema_GetComponentDataFields(data_copy->schema_data), 1), 13);
  EXPECT_EQ(fake.Count("copy", "data"), 0u);

  // The original vtable is destroyed before release, so freeing the copy's handle must go through
  // the copy's own vtable.
  vtable_owner.reset();
  // Clearing the log makes calls[0] the free made by the release below.
  fake.calls.clear();
  Worker_ReleaseCommandRequest(copy);
  ASSERT_EQ(fake.Count("free", "request"), 1u);
  EXPECT_EQ(fake.calls[0].command_index, 3u);
  Worker_ReleaseComponentData(data_copy);
  // No handle means no free callback, yet live_blocks shows the release still freed the copied
  // schema data.
  EXPECT_EQ(fake.Count("free", "data"), 0u);
  EXPECT_EQ(fake.live_handles, 0);
  EXPECT_EQ(counting.live_blocks(), 0u);
}

// Beyond its fields, an update's cleared-field list and its events must reach the copy's separate
// schema update.
TEST(AcquireRelease, UpdatesCopyTheirClearedFieldsAndEvents) {
  FakeVtable fake;
  const Worker_ComponentVtable vtable = fake.Make(5);
  Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
  Schema_AddComponentUpdateClearedField(update, 4);
  Schema_AddObject(Schema_GetComponentUpdateEvents(update), 1);
  OwnedComponentUpdate owned({5, 0}, &vtable, update, true, fake.NewHandle(1));
  const Worker_ComponentUpdate view = owned.MakeView();
  Worker_ComponentUpdate* copy = Worker_AcquireComponentUpdate(&view);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->schema_update, update);
  EXPECT_TRUE(Schema_IsComponentUpdateFieldCleared(copy->schema_update, 4));
  EXPECT_EQ(Schema_GetObjectCount(Schema_GetComponentUpdateEvents(copy->schema_update), 1), 1u);
  Worker_ReleaseComponentUpdate(copy);
  EXPECT_EQ(fake.Count("free", "update"), 1u);
}

// A view whose reserved vtable is null cannot be copied, so acquire returns null, as it does for a
// null pointer. Releasing such a view or a null pointer frees nothing.
TEST(AcquireRelease, AViewWithoutVtableGivesNullAndIsLeftAlone) {
  CountingAllocator counting;
  Worker_ComponentData data{};
  data.schema_data = Schema_CreateComponentData();
  Worker_CommandResponse response{};
  EXPECT_EQ(Worker_AcquireComponentData(&data), nullptr);
  EXPECT_EQ(Worker_AcquireCommandResponse(&response), nullptr);
  EXPECT_EQ(Worker_AcquireComponentUpdate(nullptr), nullptr);
  // The snapshot is taken after the schema object exists, so the check below sees only what the
  // releases freed.
  const std::size_t live = counting.live_blocks();
  Worker_ReleaseComponentData(&data);  // frees nothing
  Worker_ReleaseCommandRequest(nullptr);
  EXPECT_EQ(counting.live_blocks(), live);
  // The release left the schema object alone, so the test destroys it itself.
  Schema_DestroyComponentData(data.schema_data);
}

// The exported memory helpers follow memcmp and memcpy: a negative result for a smaller first
// byte, equality for a zero length even with null pointers, and the destination returned by the
// copy.
TEST(InternalMemoryFunctions, CompareAndCopy) {
  const char a[] = "abcd";
  const char b[] = "abce";
  EXPECT_LT(Worker_Internal_Memcmp(a, b, 4), 0);
  EXPECT_EQ(Worker_Internal_Memcmp(a, b, 3), 0);
  EXPECT_EQ(Worker_Internal_Memcmp(nullptr, nullptr, 0), 0);
  // out starts zeroed and only 3 bytes are copied, so out[3] stays the terminator that
  // EXPECT_STREQ needs.
  char out[4] = {};
  EXPECT_EQ(Worker_Internal_Memcpy(out, a, 3), out);
  EXPECT_STREQ(out, "abc");
}

}  // namespace
