// The wire forms of component updates, component data and command payloads
// against a real protobuf implementation (Debian's python3-protobuf, with a
// test-only .proto compiled by protoc at test time): protobuf decodes what our
// encoders write, with no unknown fields, and our decoders read what protobuf
// writes.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "schema/handle_test_support.h"
#include "schema/wire_forms.h"
#include "support/hex.h"
#include "support/python_peer.h"

namespace {

// Component 1000 ("position") with one event (index 1, "moved") and one
// command (index 3: request field 5, response field 6).
constexpr char kScript[] = R"PY(
import os, shutil, subprocess, sys, tempfile
from google.protobuf import text_format

PROTO = '''
syntax = "proto2";
package wf;
message Position {
  optional double x = 1;
  optional sint32 level = 2;
  repeated uint32 tags = 3 [packed = true];
  optional string name = 4;
  optional Position inner = 5;
}
message Moved { optional int64 tick = 1; }
message PositionEvents { repeated Moved moved = 1; }
message PositionState { optional Position position = 1000; }
message PositionEventState { optional PositionEvents position = 1000; }
message EntityComponentUpdate {
  repeated uint32 fields_to_clear = 1;
  optional PositionState entity_state = 2;
  optional PositionEventState entity_event = 3;
}
message PositionCommands {
  optional Position teleport_request = 5;
  optional Moved teleport_response = 6;
}
message CommandPayload { optional PositionCommands position = 1000; }
'''

directory = tempfile.mkdtemp()
try:
    with open(os.path.join(directory, 'wf.proto'), 'w') as f:
        f.write(PROTO)
    subprocess.check_call(['/usr/bin/protoc', '--proto_path=' + directory,
                           '--python_out=' + directory, 'wf.proto'])
    sys.path.insert(0, directory)
    import wf_pb2

    lines = sys.stdin.read().split('\n')
    if lines[0] == 'decode':
        # One "<message> <hex>" per line; print each as one line of text.
        for line in lines[1:]:
            if not line:
                continue
            name, data = line.split(' ')
            message = getattr(wf_pb2, name)()
            message.ParseFromString(bytes.fromhex(data))
            if name == 'EntityComponentUpdate':
                message.fields_to_clear.sort()  # sent in set order
            print(text_format.MessageToString(message, as_one_line=True,
                                              print_unknown_fields=True))
    else:
        # Build the messages that the test decodes, one hex line each.
        position = wf_pb2.Position(x=-0.5, level=-70000, tags=[4, 5], name='zz')
        position.inner.level = 1
        update = wf_pb2.EntityComponentUpdate(fields_to_clear=[9, 8])
        update.entity_state.position.CopyFrom(position)
        update.entity_event.position.moved.add(tick=-1)
        update.entity_event.position.moved.add(tick=7)
        state = wf_pb2.PositionState()
        state.position.CopyFrom(position)
        request = wf_pb2.CommandPayload()
        request.position.teleport_request.CopyFrom(position)
        response = wf_pb2.CommandPayload()
        response.position.teleport_response.tick = 12
        for message in (update, state, position, request, response):
            print(message.SerializeToString().hex())
finally:
    shutil.rmtree(directory)
)PY";

constexpr std::uint32_t kPosition = 1000;

// Splits the script's output at newlines. A final trailing newline adds no empty element, so four
// decoded messages give exactly four lines to compare.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The fields of the Position message above.
void FillPosition(Schema_Object* position, const std::uint32_t (&tags)[3]) {
  // Field numbers and types match Position in the script: 1 double, 2 sint32, 3 packed uint32
  // list, 4 bytes that protobuf reads as the string "abc", and 5 a nested Position whose x is 2,
  // which protobuf prints as 2.0.
  Schema_AddDouble(position, 1, 1.5);
  Schema_AddSint32(position, 2, -3);
  Schema_AddUint32List(position, 3, tags, 3);
  Schema_AddBytes(position, 4, reinterpret_cast<const std::uint8_t*>("abc"), 3);
  Schema_AddDouble(Schema_AddObject(position, 5), 1, 2);
}

// Runs every case as a CountedTest, and skips it instead of failing when the Python protobuf
// module cannot be imported.
class WireFormsInteropTest : public CountedTest {
 protected:
  void SetUp() override {
    if (!PythonHasModule("google.protobuf")) GTEST_SKIP() << "python3-protobuf is missing";
  }
};

TEST_F(WireFormsInteropTest, ProtobufDecodesWhatWeEncode) {
  // 300 is above 127, so its varint takes two bytes, which checks that packed elements of
  // different widths are read back correctly.
  const std::uint32_t tags[3] = {1, 2, 300};
  Schema_ComponentUpdate update = Schema_ComponentUpdate::New();
  FillPosition(update.fields, tags);
  // Two events at event index 1, which the script's PositionEvents reads as its repeated field 1,
  // moved; the expected text needs tick 42 before tick 43, so their order must be kept.
  Schema_AddInt64(Schema_AddObject(update.events, 1), 1, 42);
  Schema_AddInt64(Schema_AddObject(update.events, 1), 1, 43);
  // Added as 7 then 5. The script sorts fields_to_clear before printing, so the expected line
  // lists 5 then 7 whatever order the set yields.
  update.AddClearedField(7);
  update.AddClearedField(5);
  // The same Position contents serve both as standalone component data and as the request payload
  // of command 3.
  PbioArenaHolderPtr data = CreateGenericData();
  FillPosition(HolderObject(data.get()), tags);
  PbioArenaHolderPtr response = CreateGenericData();
  // Field 1 of the response is the tick of Moved, the response type of command 3.
  Schema_AddInt64(HolderObject(response.get()), 1, -2);

  // Command index 3 is expected to land in field 5 of PositionCommands for the request and in
  // field 6 for the response.
  Result<PbioByteVector> update_bytes = EncodeComponentUpdate(kPosition, update);
  Result<PbioByteVector> data_bytes = EncodeComponentData(kPosition, *data);
  Result<PbioByteVector> request_bytes = EncodeCommandRequest(kPosition, 3, *data);
  Result<PbioByteVector> response_bytes = EncodeCommandResponse(kPosition, 3, *response);
  // All four encodings must succeed before the hex lambda below calls Value() on them.
  ASSERT_TRUE(update_bytes && data_bytes && request_bytes && response_bytes);

  // An empty separator yields one unbroken run of hex digits, the form that bytes.fromhex in the
  // script parses.
  auto hex = [](const Result<PbioByteVector>& bytes) { return test_support::Hex(bytes.Value(), ""); };
  // The first line "decode" selects the script's parsing branch. Each later line names the wf_pb2
  // message type to parse into, and the script skips the empty line left by the final newline.
  const std::string input = "decode\nEntityComponentUpdate " + hex(update_bytes) +
                            "\nPositionState " + hex(data_bytes) +
                            "\nCommandPayload " + hex(request_bytes) +
                            "\nCommandPayload " + hex(response_bytes) + "\n";
  // Inside the script, protoc compiles the test .proto into a temporary directory before any
  // message is parsed. Any exception raised there makes the exit code nonzero, and the printed
  // output is then shown with the failure.
  const PythonResult result = RunPython(kScript, input);
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // Position as text_format prints it on one line. Because unknown fields are printed too, any
  // field our encoder wrote outside the .proto would show up in the text and break the equality
  // below.
  const std::string position =
      "x: 1.5 level: -3 tags: 1 tags: 2 tags: 300 name: \"abc\" inner { x: 2.0 }";
  const std::vector<std::string> expected = {
      "fields_to_clear: 5 fields_to_clear: 7 entity_state { position { " + position +
          " } } entity_event { position { moved { tick: 42 } moved { tick: 43 } } }",
      "position { " + position + " }",
      "position { teleport_request { " + position + " } }",
      "position { teleport_response { tick: -2 } }",
  };
  EXPECT_EQ(Lines(result.output), expected);
}

TEST_F(WireFormsInteropTest, WeDecodeWhatProtobufEncodes) {
  // Any first line other than "decode" selects the build branch. It prints five hex lines in this
  // order: update, state, position, request, response.
  const PythonResult result = RunPython(kScript, "build\n");
  ASSERT_EQ(result.exit_code, 0);
  const std::vector<std::string> lines = Lines(result.output);
  ASSERT_EQ(lines.size(), 5u);
  const PbioByteVector update_bytes = test_support::FromHex<PbioByteVector>(lines[0]);
  const PbioByteVector state_bytes = test_support::FromHex<PbioByteVector>(lines[1]);
  const PbioByteVector position_bytes = test_support::FromHex<PbioByteVector>(lines[2]);
  const PbioByteVector request_bytes = test_support::FromHex<PbioByteVector>(lines[3]);
  const PbioByteVector response_bytes = test_support::FromHex<PbioByteVector>(lines[4]);

  // Checks the values the script gives its position. x is -0.5, level is -70000, which is negative
  // and wider than 16 bits, tags are 4 and 5, name is "zz", and inner.level is 1, read here as
  // field 2 of the object in field 5.
  auto expect_position = [](Schema_Object* position) {
    EXPECT_EQ(Schema_GetDouble(position, 1), -0.5);
    EXPECT_EQ(Schema_GetSint32(position, 2), -70000);
    EXPECT_EQ(Uint32ListOf(position, 3), (std::vector<std::uint32_t>{4, 5}));
    ASSERT_EQ(Schema_GetBytesLength(position, 4), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Schema_GetBytes(position, 4)), 2), "zz");
    EXPECT_EQ(Schema_GetSint32(Schema_GetObject(position, 5), 2), 1);
  };

  Result<Schema_ComponentUpdate> update = DecodeComponentUpdate(update_bytes);
  ASSERT_TRUE(update);
  EXPECT_EQ(update.Value().ClearedFieldCount(), 2u);
  // Protobuf writes fields_to_clear in list order [9, 8]. The decoded indices keep that wire order
  // instead of sorting it.
  EXPECT_EQ(update.Value().IndexClearedField(0), 9u);
  EXPECT_EQ(update.Value().IndexClearedField(1), 8u);
  EXPECT_TRUE(update.Value().IsFieldCleared(8));
  expect_position(update.Value().fields);
  ASSERT_EQ(Schema_GetObjectCount(update.Value().events, 1), 2u);
  EXPECT_EQ(Schema_GetInt64(Schema_IndexObject(update.Value().events, 1, 0), 1), -1);
  EXPECT_EQ(Schema_GetInt64(Schema_IndexObject(update.Value().events, 1, 1), 1), 7);

  // The state bytes wrap Position in field 1000 and are decoded with are_fields false. The
  // position bytes are Position itself and are decoded with are_fields true. Both must give the
  // same contents.
  for (const auto& [bytes, are_fields] :
       {std::pair{&state_bytes, false}, std::pair{&position_bytes, true}}) {
    Result<PbioArenaHolderPtr> data = DecodeComponentData(kPosition, *bytes, are_fields);
    ASSERT_TRUE(data);
    expect_position(HolderObject(data.Value().get()));
  }

  // The script set teleport_request (field 5) for the request and teleport_response (field 6) for
  // the response; both decode to command index 3.
  Result<DecodedCommand> request = DecodeCommandRequest(kPosition, request_bytes);
  ASSERT_TRUE(request);
  EXPECT_EQ(request.Value().command_index, 3u);
  expect_position(HolderObject(request.Value().payload.get()));
  Result<DecodedCommand> response = DecodeCommandResponse(kPosition, response_bytes);
  ASSERT_TRUE(response);
  EXPECT_EQ(response.Value().command_index, 3u);
  EXPECT_EQ(Schema_GetInt64(HolderObject(response.Value().payload.get()), 1), 12);
}

}  // namespace
