// Outgoing messages: the bytes each one serializes to (checked against
// protoc and python3-protobuf over the test .proto), their failure texts,
// and who frees the user's handles.

#include "worker/outgoing_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/python_peer.h"
#include "vtable_fixture.h"
#include "worker_sdk/schema.h"

namespace {

using worker_test::FakeVtable;

// Runs the message's own Serialize and then the protobuf writer on the result. A failure is
// recorded as a test failure and gives an empty string.
std::string Bytes(OutgoingMessage& message) {
  Result<FromWorkerMessage> serialized = message.Serialize();
  EXPECT_TRUE(serialized) << serialized.Error().message;
  if (!serialized) return {};
  auto bytes = PbioSerializeMessage(serialized.Value().Root());
  return std::string(bytes.Value().begin(), bytes.Value().end());
}

// Writes each byte as two uppercase hex digits, with a space between bytes; for example 0x0A, 0x03
// becomes "0A 03".
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char b : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// Payloads holding {1: int32 5}, owned by their records.
OwnedComponentData Data() {
  Schema_ComponentData* data = Schema_CreateComponentData();
  Schema_AddInt32(Schema_GetComponentDataFields(data), 1, 5);
  // Each payload is owned by its record, with no vtable and no user handle. The request and
  // response use command index 1.
  return OwnedComponentData({1000, 0}, nullptr, data, true, nullptr);
}
OwnedComponentUpdate Update() {
  Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
  Schema_AddInt32(Schema_GetComponentUpdateFields(update), 1, 5);
  return OwnedComponentUpdate({1000, 0}, nullptr, update, true, nullptr);
}
OwnedCommandRequest Request() {
  Schema_CommandRequest* request = Schema_CreateCommandRequest();
  Schema_AddInt32(Schema_GetCommandRequestObject(request), 1, 5);
  return OwnedCommandRequest({1000, 1}, nullptr, request, true, nullptr);
}
OwnedCommandResponse Response() {
  Schema_CommandResponse* response = Schema_CreateCommandResponse();
  Schema_AddInt32(Schema_GetCommandResponseObject(response), 1, 5);
  return OwnedCommandResponse({1000, 1}, nullptr, response, true, nullptr);
}

TEST(OutgoingMessageTest, MessagesSerializeToTheExpectedBytes) {
  // All four target entity 7 and component 1000. The request has request ID 0 and a timeout of
  // 5000; the response answers request ID 9.
  OutgoingComponentUpdate update(7, 1000, Update());
  OutgoingCommandRequest request(7, 1000, 0, 5000, Request());
  OutgoingAddComponent add(7, 1000, Data());
  OutgoingCommandResponse response(7, 1000, 9, Response());
  const std::string bytes[] = {Bytes(update), Bytes(request), Bytes(add), Bytes(response)};
  // Fixed expected encodings. Any change to field numbers or order makes these fail before the
  // peer check below runs.
  EXPECT_EQ(Hex(bytes[0]), "22 10 08 07 10 E8 07 1A 07 12 05 C2 3E 02 08 05 28 00");
  EXPECT_EQ(Hex(bytes[1]),
            "4A 1B 08 00 12 12 0A 10 0A 05 08 07 10 E8 07 12 07 C2 3E 04 0A 02 08 05 1A 03 08 "
            "88 27");
  EXPECT_EQ(Hex(bytes[2]), "6A 0C 08 07 10 E8 07 1A 05 C2 3E 02 08 05");
  EXPECT_EQ(Hex(bytes[3]), "52 0F 08 09 12 0B 0A 09 0A 07 C2 3E 04 12 02 08 05");

  // A real peer reads them: protoc by the test .proto and without it, and
  // python3-protobuf with classes generated from the same .proto.
  std::string lines;
  // One hex line per message, fed to the script on stdin.
  for (const std::string& b : bytes) lines += Hex(b) + "\n";
  // The script compiles the test .proto into a temporary directory with protoc. For each line it
  // prints the parse as a FromWorker message in one-line text format, then the output of protoc
  // --decode_raw with all whitespace collapsed to single spaces.
  const PythonResult decoded = RunPython(R"(
import os, subprocess, sys, tempfile
)" + std::string("proto_dir = '") + TestSourceDir() + "/protocol'\n" + R"(
work = tempfile.mkdtemp()
subprocess.check_call(['protoc', '-I' + proto_dir, '--python_out=' + work,
                       os.path.join(proto_dir, 'worker_protocol.proto')])
sys.path.insert(0, work)
import worker_protocol_pb2
from google.protobuf import text_format
for line in sys.stdin.read().splitlines():
    raw = bytes.fromhex(line.replace(' ', ''))
    message = worker_protocol_pb2.FromWorker()
    message.ParseFromString(raw)
    print(text_format.MessageToString(message, as_one_line=True))
    out = subprocess.run(['protoc', '--decode_raw'], input=raw, capture_output=True, check=True)
    print(' '.join(out.stdout.decode().split()))
)",
                                         lines);
  // A nonzero exit means protoc, the import or a parse failed; the script's output is shown.
  ASSERT_EQ(decoded.exit_code, 0) << decoded.output;
  // Two lines for each message, in the order of bytes: the typed parse, then the raw one. Payload
  // fields show up as escaped byte strings in the first line and as nested numbered fields in the
  // second.
  const std::string expected =
      "component_update { entity_id: 7 component_id: 1000 entity_component_update: "
      "\"\\022\\005\\302>\\002\\010\\005\" authority_epoch: 0 }\n"
      "4 { 1: 7 2: 1000 3 { 2 { 1000 { 1: 5 } } } 5: 0 }\n"
      "begin_command { request_id: 0 request { entity_command_request { endpoint { entity_id: 7 "
      "component_id: 1000 } payload: \"\\302>\\004\\n\\002\\010\\005\" } } deadline { "
      "deadline_ms: 5000 } }\n"
      "9 { 1: 0 2 { 1 { 1 { 1: 7 2: 1000 } 2 { 1000 { 1 { 1: 5 } } } } } 3 { 1: 5000 } }\n"
      "add_component { entity_id: 7 component_id: 1000 entity_state: "
      "\"\\302>\\002\\010\\005\" }\n"
      "13 { 1: 7 2: 1000 3 { 1000 { 1: 5 } } }\n"
      "end_command { request_id: 9 response { entity_command_response { payload: "
      "\"\\302>\\004\\022\\002\\010\\005\" } } }\n"
      "10 { 1: 9 2 { 1 { 1 { 1000 { 2 { 1: 5 } } } } } }\n";
  EXPECT_EQ(decoded.output, expected);
}

// Component updates write their bytes straight into the send buffer: the
// same bytes as the message Serialize builds, with the payload found where
// that message holds it, for any mix of cleared ids, fields and events and
// lengths of one to three bytes. Added bytes are not copied, so they are static.
TEST(OutgoingMessageTest, UpdatesEncodeDirectlyToTheBytesOfTheirMessage) {
  using Fill = void (*)(Schema_ComponentUpdate*);
  // Eight update shapes: empty; one field; only cleared ids; a mix of cleared id, fields, a nested
  // object and an event; events only; fields merged from bytes with two more cleared ids; a
  // 1024-byte field; and a 20000-byte field with a 300-byte event.
  const Fill fills[] = {
      [](Schema_ComponentUpdate*) {},
      [](Schema_ComponentUpdate* u) { Schema_AddInt32(Schema_GetComponentUpdateFields(u), 1, 5); },
      [](Schema_ComponentUpdate* u) {
        for (std::uint32_t id : {3u, 200u, 70000u}) Schema_AddComponentUpdateClearedField(u, id);
      },
      [](Schema_ComponentUpdate* u) {
        Schema_AddComponentUpdateClearedField(u, 9);
        Schema_AddInt32(Schema_GetComponentUpdateFields(u), 1, -1);
        Schema_Object* nested = Schema_AddObject(Schema_GetComponentUpdateFields(u), 2);
        Schema_AddDouble(nested, 300, 0.5);
        Schema_AddObject(Schema_GetComponentUpdateEvents(u), 1);
      },
      [](Schema_ComponentUpdate* u) { Schema_AddObject(Schema_GetComponentUpdateEvents(u), 4); },
      [](Schema_ComponentUpdate* u) {
        // Fields merged from bytes: {1: 5, 1: 6 (a list), 2: {3: "ab"}, 900: fixed64}.
        static const std::uint8_t bytes[] = {0x08, 0x05, 0x08, 0x06, 0x12, 0x04, 0x1a,
                                             0x02, 'a',  'b',  0xa1, 0x38, 1,    2,
                                             3,    4,    5,    6,    7,    8};
        // A return of 1 means the merge accepted the bytes.
        ASSERT_EQ(Schema_MergeFromBuffer(Schema_GetComponentUpdateFields(u), bytes, sizeof bytes), 1);
        Schema_AddComponentUpdateClearedField(u, 1u << 31);
        Schema_AddComponentUpdateClearedField(u, 5);
      },
      [](Schema_ComponentUpdate* u) {
        static const std::vector<std::uint8_t> bytes(1024, 0x5a);
        Schema_AddBytes(Schema_GetComponentUpdateFields(u), 1, bytes.data(), 1024);
      },
      [](Schema_ComponentUpdate* u) {
        static const std::vector<std::uint8_t> bytes(20000, 0xa5);
        Schema_AddBytes(Schema_GetComponentUpdateFields(u), 1, bytes.data(), 20000);
        Schema_AddBytes(Schema_GetComponentUpdateEvents(u), 1, bytes.data(), 300);
      },
  };
  // A negative entity ID and IDs that do not fit in 32 bits lengthen the varints of the message
  // header.
  const std::int64_t entity_ids[] = {7, -5, std::int64_t{1} << 40};
  const std::uint32_t component_ids[] = {54, 1000, 4000000000u};
  for (std::size_t f = 0; f < std::size(fills); ++f) {
    for (const std::int64_t entity_id : entity_ids) {
      for (const std::uint32_t component_id : component_ids) {
        // Each of the 72 combinations is reported by fill, entity and component if it fails.
        SCOPED_TRACE("fill " + std::to_string(f) + ", entity " + std::to_string(entity_id) +
                     ", component " + std::to_string(component_id));
        auto make = [&] {
          Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
          fills[f](update);
          return OutgoingComponentUpdate(
              entity_id, component_id,
              OwnedComponentUpdate({component_id, 0}, nullptr, update, true, nullptr));
        };
        // Two messages built alike, one for each path, so neither path sees the other's payload
        // after use.
        OutgoingComponentUpdate built = make(), direct = make();
        Result<FromWorkerMessage> message = built.Serialize();
        ASSERT_TRUE(message);
        const PbioByteVector expected = PbioSerializeMessage(message.Value().Root()).Value();
        // A buffer that held a longer message before, as the send thread's does.
        PbioByteVector buffer(30000, 0xee);
        const DirectEncoding encoded = direct.EncodeInto(buffer);
        ASSERT_EQ(encoded.outcome, DirectEncoding::Outcome::kEncoded);
        EXPECT_EQ(Hex(std::string(buffer.begin(), buffer.end())),
                  Hex(std::string(expected.begin(), expected.end())));
        // The span EncodeInto reports must hold the same bytes as the update field of the built
        // message.
        const PbioByteSpan payload =
            message.Value().Root().component_update().second.entity_component_update();
        EXPECT_EQ(Hex(std::string(encoded.update_payload.begin(), encoded.update_payload.end())),
                  Hex(std::string(payload.begin(), payload.end())));
      }
    }
  }
}

TEST(OutgoingMessageTest, TheVtableSerializesAHandleOnTheSerializingThread) {
  FakeVtable fake;
  const Worker_ComponentVtable vtable = fake.Make(1000);
  {
    OutgoingComponentUpdate update(
        7, 1000, OwnedComponentUpdate({1000, 0}, &vtable, nullptr, false, fake.NewHandle(5)));
    // Building the message does not call the vtable. The handle is serialized only when Serialize
    // runs.
    EXPECT_EQ(fake.Count("serialize", "update"), 0u);
    EXPECT_EQ(Hex(Bytes(update)), "22 10 08 07 10 E8 07 1A 07 12 05 C2 3E 02 08 05 28 00");
    EXPECT_EQ(fake.Count("serialize", "update"), 1u);
    EXPECT_EQ(fake.Count("free", "update"), 0u);
    // Written straight into a buffer, through the vtable alike.
    OutgoingComponentUpdate direct(
        7, 1000, OwnedComponentUpdate({1000, 0}, &vtable, nullptr, false, fake.NewHandle(5)));
    PbioByteVector buffer;
    ASSERT_EQ(direct.EncodeInto(buffer).outcome, DirectEncoding::Outcome::kEncoded);
    EXPECT_EQ(Hex(std::string(buffer.begin(), buffer.end())),
              "22 10 08 07 10 E8 07 1A 07 12 05 C2 3E 02 08 05 28 00");
    // The direct path calls the vtable's serialize once more and writes the same bytes as
    // Serialize.
    EXPECT_EQ(fake.Count("serialize", "update"), 2u);
  }
  // Destroying a message frees its handle once.
  EXPECT_EQ(fake.Count("free", "update"), 2u);
  // All handles made by the fake have been freed by the end of the scope.
  EXPECT_EQ(fake.live_handles, 0);
}

TEST(OutgoingMessageTest, FailureTextsNameTheIdsAndTheReason) {
  FakeVtable fake;
  // With this switch, the fake vtable's serialize produces no schema object, so every message that
  // goes through it fails.
  fake.serialize_makes_object = false;
  const Worker_ComponentVtable vtable = fake.Make(1000);
  const std::string reason = "vtable serialize did not create a valid schema object";
  struct Case {
    usl::UniquePtr<OutgoingMessage> message;
    std::string text;
  };
  // One case per message kind. Each text names the kind, any request ID, the entity and component
  // IDs, and the shared reason. Component and request IDs above 2^31 are printed unsigned.
  Case cases[4];
  cases[0] = {usl::MakeUnique<OutgoingAddComponent>(
                  -5, 1000, OwnedComponentData({1000, 0}, &vtable, nullptr, false, nullptr)),
              "failed to serialize snapshot for entity ID -5 and component ID 1000: " + reason};
  cases[1] = {usl::MakeUnique<OutgoingComponentUpdate>(
                  -5, 1000,
                  OwnedComponentUpdate({1000, 0}, &vtable, nullptr, false, fake.NewHandle(1))),
              "failed to serialize update for entity ID -5 and component ID 1000: " + reason};
  cases[2] = {usl::MakeUnique<OutgoingCommandRequest>(
                  -5, 1000, 3, 100, OwnedCommandRequest({1000, 1}, nullptr, nullptr, false, nullptr)),
              "failed to serialize command request with request ID 3 to entity ID -5 and "
              "component ID 1000: " + reason};
  cases[3] = {usl::MakeUnique<OutgoingCommandResponse>(
                  -5, 4000000000u, 4000000001u,
                  OwnedCommandResponse({4000000000u, 1}, &vtable, nullptr, false, nullptr)),
              "failed to serialize command response for request ID 4000000001 to entity ID -5 "
              "and component ID 4000000000: " + reason};
  for (Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<FromWorkerMessage> serialized = c.message->Serialize();
    ASSERT_FALSE(serialized);
    EXPECT_EQ(std::string(serialized.Error().message), c.text);
    // Destroying each message inside the loop frees the update's handle right away.
    c.message.reset();
  }
  // The direct encoding of an update fails alike, calling the vtable once;
  // the other kinds leave it to Serialize.
  OutgoingComponentUpdate update(
      -5, 1000, OwnedComponentUpdate({1000, 0}, &vtable, nullptr, false, fake.NewHandle(1)));
  PbioByteVector buffer;
  const std::size_t calls = fake.Count("serialize", "update");
  // The direct path reports kFailed with the same text as Serialize, after one serialize call.
  const DirectEncoding encoded = update.EncodeInto(buffer);
  EXPECT_EQ(encoded.outcome, DirectEncoding::Outcome::kFailed);
  EXPECT_EQ(std::string(encoded.error), cases[1].text);
  EXPECT_EQ(fake.Count("serialize", "update"), calls + 1);
  OutgoingAddComponent add(-5, 1000, Data());
  // An add-component message gets no direct encoding and leaves the buffer as it was, so the
  // caller falls back to Serialize.
  EXPECT_EQ(add.EncodeInto(buffer).outcome, DirectEncoding::Outcome::kNotDirect);
  EXPECT_TRUE(buffer.empty());
  // One handle is still live: the update built after the loop, which is not yet destroyed.
  EXPECT_EQ(fake.live_handles, 1);
}

TEST(OutgoingMessageTest, StoredMessageHandsItsMessageOver) {
  auto stored = usl::MakeUnique<StoredOutgoingMessage>(0);
  // A stored message is filled in place through message() before it is serialized; entity ID 0
  // goes with it.
  stored->message().mutable_pong().set_timestamp(300);
  EXPECT_EQ(stored->GetEntityId(), 0);
  EXPECT_EQ(Hex(Bytes(*stored)), "0A 03 08 AC 02");
  // Serialize moves the held object out, so nothing is left behind in the stored message.
  EXPECT_FALSE(stored->message().object);  // nothing kept
}

}  // namespace
