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

std::string Bytes(OutgoingMessage& message) {
  Result<FromWorkerMessage> serialized = message.Serialize();
  EXPECT_TRUE(serialized) << serialized.Error().message;
  if (!serialized) return {};
  auto bytes = PbioSerializeMessage(serialized.Value().Root());
  return std::string(bytes.Value().begin(), bytes.Value().end());
}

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
  OutgoingComponentUpdate update(7, 1000, Update());
  OutgoingCommandRequest request(7, 1000, 0, 5000, Request());
  OutgoingAddComponent add(7, 1000, Data());
  OutgoingCommandResponse response(7, 1000, 9, Response());
  const std::string bytes[] = {Bytes(update), Bytes(request), Bytes(add), Bytes(response)};
  EXPECT_EQ(Hex(bytes[0]), "22 10 08 07 10 E8 07 1A 07 12 05 C2 3E 02 08 05 28 00");
  EXPECT_EQ(Hex(bytes[1]),
            "4A 1B 08 00 12 12 0A 10 0A 05 08 07 10 E8 07 12 07 C2 3E 04 0A 02 08 05 1A 03 08 "
            "88 27");
  EXPECT_EQ(Hex(bytes[2]), "6A 0C 08 07 10 E8 07 1A 05 C2 3E 02 08 05");
  EXPECT_EQ(Hex(bytes[3]), "52 0F 08 09 12 0B 0A 09 0A 07 C2 3E 04 12 02 08 05");

  // A real peer reads them: protoc by the test .proto and without it, and
  // python3-protobuf with classes generated from the same .proto.
  std::string lines;
  for (const std::string& b : bytes) lines += Hex(b) + "\n";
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
  ASSERT_EQ(decoded.exit_code, 0) << decoded.output;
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

TEST(OutgoingMessageTest, TheVtableSerializesAHandleOnTheSerializingThread) {
  FakeVtable fake;
  const Worker_ComponentVtable vtable = fake.Make(1000);
  {
    OutgoingComponentUpdate update(
        7, 1000, OwnedComponentUpdate({1000, 0}, &vtable, nullptr, false, fake.NewHandle(5)));
    EXPECT_EQ(fake.Count("serialize", "update"), 0u);
    EXPECT_EQ(Hex(Bytes(update)), "22 10 08 07 10 E8 07 1A 07 12 05 C2 3E 02 08 05 28 00");
    EXPECT_EQ(fake.Count("serialize", "update"), 1u);
    EXPECT_EQ(fake.Count("free", "update"), 0u);
  }
  // Destroying the message frees its handle once.
  EXPECT_EQ(fake.Count("free", "update"), 1u);
  EXPECT_EQ(fake.live_handles, 0);
}

TEST(OutgoingMessageTest, FailureTextsNameTheIdsAndTheReason) {
  FakeVtable fake;
  fake.serialize_makes_object = false;
  const Worker_ComponentVtable vtable = fake.Make(1000);
  const std::string reason = "vtable serialize did not create a valid schema object";
  struct Case {
    usl::UniquePtr<OutgoingMessage> message;
    std::string text;
  };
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
    c.message.reset();
  }
  EXPECT_EQ(fake.live_handles, 0);
}

TEST(OutgoingMessageTest, StoredMessageHandsItsMessageOver) {
  auto stored = usl::MakeUnique<StoredOutgoingMessage>(0);
  stored->message().mutable_pong().set_timestamp(300);
  EXPECT_EQ(stored->GetEntityId(), 0);
  EXPECT_EQ(Hex(Bytes(*stored)), "0A 03 08 AC 02");
  EXPECT_FALSE(stored->message().object);  // nothing kept
}

}  // namespace
