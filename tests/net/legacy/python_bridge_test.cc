// A bridge written in /usr/bin/python3 (stdlib sockets, LEB128 frames and
// python3-protobuf over the test-only worker_protocol.proto) serves the
// legacy connection over `Tcp` with two streams, and the legacy client on top
// of it: configuration, worker-ready, traffic both ways, and a migration to a
// second bridge of its own.

#include <gtest/gtest.h>

#include <string>

#include "metrics/instances.h"
#include "net/legacy/client.h"
#include "net/legacy/connection.h"
#include "net/legacy/tcp_peer.h"
#include "protocol/messages.h"
#include "support/log_capture.h"
#include "support/python_peer.h"
#include "support/python_server.h"
#include "support/wire_bytes.h"

namespace legacy_test {
namespace {

namespace proto = pbio_temporary::solvenmark::protocol;

// The script compiles the test proto into a temporary directory, opens two listeners and prints
// their ports, first then second. It then drives the first bridge in a fixed order: configuration
// on stream 0, wait for worker-ready, an update on stream 1, one frame back, and a change-bridge
// pointing at the second listener. Each bridge accepts two connections, one per stream. After each
// step it prints one line, which the test reads in the same order. frame() returns a
// length-prefixed message only once it is fully buffered, taken from whichever stream has one.
std::string BridgeScript() {
  return R"PY(
import os, selectors, socket, subprocess, sys, tempfile
work = tempfile.mkdtemp()
proto_dir = ')PY" + TestSourceDir() + R"PY(/protocol'
subprocess.check_call(['protoc', '-I' + proto_dir, '--python_out=' + work,
                       proto_dir + '/worker_protocol.proto'])
sys.path.insert(0, work)
import worker_protocol_pb2 as pb

def listener():
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    s.listen(2)
    return s

def leb(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)

class Bridge:
    def __init__(self, sock):
        self.conns = [sock.accept()[0] for _ in range(2)]
        self.buffers = [bytearray() for _ in self.conns]
    def send(self, i, message):
        data = message.SerializeToString()
        self.conns[i].sendall(leb(len(data)) + data)
    def frame(self):
        # The next whole frame from any stream: (stream, FromWorker).
        while True:
            for i, buf in enumerate(self.buffers):
                n, shift, pos = 0, 0, 0
                while pos < len(buf) and buf[pos] & 0x80:
                    n |= (buf[pos] & 0x7F) << shift
                    shift += 7
                    pos += 1
                if pos < len(buf) and len(buf) >= pos + 1 + (n | buf[pos] << shift):
                    n |= buf[pos] << shift
                    data = bytes(buf[pos + 1:pos + 1 + n])
                    del buf[:pos + 1 + n]
                    message = pb.FromWorker()
                    message.ParseFromString(data)
                    return i, message
            sel = selectors.DefaultSelector()
            for i, c in enumerate(self.conns):
                sel.register(c, selectors.EVENT_READ, i)
            for key, _ in sel.select(30):
                chunk = key.fileobj.recv(65536)
                if not chunk:
                    raise SystemExit('closed')
                self.buffers[key.data] += chunk
            sel.close()

def update(text):
    message = pb.ToWorker()
    message.component_update.entity_id = 5
    message.component_update.component_id = 9
    message.component_update.entity_component_update = text.encode()
    return message

first, second = listener(), listener()
print(first.getsockname()[1], flush=True)
print(second.getsockname()[1], flush=True)
a = Bridge(first)
configuration = pb.ToWorker()
configuration.configuration_update.component_diff_default = 1
a.send(0, configuration)
_, ready = a.frame()
print('ready', ready.HasField('worker_ready'), ready.worker_ready.session.token.decode(), flush=True)
a.send(1, update('hello from a'))
_, got = a.frame()
print('a got', got.component_update.entity_component_update.decode(), flush=True)
change = pb.ToWorker()
change.change_bridge.external_host = 'unused.invalid'
change.change_bridge.internal_host = '127.0.0.1'
change.change_bridge.port = second.getsockname()[1]
a.send(0, change)
b = Bridge(second)
markers = sorted(a.frame()[0] for _ in range(2))
print('markers', markers, flush=True)
b.send(0, update('hello from b'))
a.send(0, update('last from a'))
for i in range(2):
    last = pb.ToWorker()
    last.last_msg_from_old_bridge.SetInParent()
    a.send(i, last)
_, got = b.frame()
print('b got', got.component_update.entity_component_update.decode(), flush=True)
)PY";
}

// Parses worker-bound bytes as a ToWorker and returns the update's payload as text; a parse
// failure is a non-fatal expectation, so the value check that follows also fails.
std::string UpdateValue(const shunt::transport::ByteVector& bytes) {
  auto message = CreateOwnedPbioMessage<proto::ToWorker>();
  EXPECT_TRUE(PbioParseMessage(message.Root(), PbioByteSpan(bytes.data(), bytes.size())));
  const PbioByteSpan value = message.Root().component_update().second.entity_component_update();
  return std::string(value.begin(), value.end());
}

// Builds FromWorker bytes by hand: field 4 holds entity 5 (field 1), component 9 (field 2) and the
// text (field 3), and the script reads the text back as component_update.entity_component_update.
std::string FromWorkerUpdate(const std::string& text) {
  return WireBytes().Message(4, WireBytes().Varint(1, 5).Varint(2, 9).Bytes(3, text)).str();
}

TEST(LegacyPythonBridgeTest, ConfiguresExchangesAndMigratesOverTcp) {
  // Without the Python protobuf module the script cannot import its generated code, so the test is
  // skipped rather than failed.
  if (!PythonHasModule("google.protobuf")) GTEST_SKIP() << "python3-protobuf missing";
  PythonServer bridge(BridgeScript());
  ASSERT_TRUE(bridge.ok());
  // The client never uses this port directly; the script puts it in the change-bridge message.
  ASSERT_TRUE(bridge.ReadLine().has_value());  // the second bridge's port
  test_support::LogCapture log;
  InternalMetrics metrics;
  shunt::legacy::ConnectionSettings settings;
  settings.connect_timeout_millis = 20000;
  auto logger = log.shared_logger();
  // Multiplex level 2 opens two TCP connections, matching the two accepts each Python bridge waits
  // for before it sends anything.
  shunt::legacy::Connection connection(
      settings, logger, metrics, shunt::legacy::TransportFactory([logger]() -> shunt::legacy::TransportPointer {
        TcpSettings tcp;
        tcp.no_delay = 1;
        tcp.multiplex_level = 2;
        return usl::MakeUnique<Tcp>(tcp, shunt::ThreadAffinityMasks{}, kMaxMessage, logger,
                                    shunt::transport::InsertFunction(&shunt::transport::InsertPassThrough));
      }));
  ASSERT_TRUE(connection.Connect(Loopback(bridge.port()), 20000));
  const std::string token = "tok";
  // The script answers the configuration only after the worker-ready frame arrives, so the printed
  // line proves the token reached worker_ready.session.token.
  ASSERT_TRUE(connection.WaitForWorkerInitialConfiguration(
      reinterpret_cast<const std::uint8_t*>(token.data()), token.size(), 20000));
  EXPECT_EQ(bridge.ReadLine(), "ready True tok");

  // The configuration was consumed by the wait above, so the first message handed up is the update
  // the script sent on stream 1.
  auto received = connection.Recv();
  ASSERT_TRUE(received) << received.Error().message;
  EXPECT_EQ(UpdateValue(received.Value()), "hello from a");
  const std::string to_a = FromWorkerUpdate("to a");
  // The script reads frames from either stream, so the channel number used here does not change
  // what it prints.
  ASSERT_TRUE(connection.Send(reinterpret_cast<const std::uint8_t*>(to_a.data()), to_a.size(), 3));
  EXPECT_EQ(bridge.ReadLine(), "a got to a");

  // The change bridge is consumed; the old bridge's last message comes
  // before the new bridge's first.
  received = connection.Recv();
  ASSERT_TRUE(received) << received.Error().message;
  EXPECT_EQ(UpdateValue(received.Value()), "last from a");
  // Printed after one frame arrived on each of the old bridge's two streams; sorting makes the
  // line the same whichever came first.
  EXPECT_EQ(bridge.ReadLine(), "markers [0, 1]");
  // The second bridge sent this before the first bridge sent "last from a", yet it is handed up
  // only after it, so the ordering comes from the client rather than from arrival.
  received = connection.Recv();
  ASSERT_TRUE(received) << received.Error().message;
  EXPECT_EQ(UpdateValue(received.Value()), "hello from b");
  const std::string to_b = FromWorkerUpdate("to b");
  // Only the second bridge reads after the migration, so this line shows sends now go to it.
  ASSERT_TRUE(connection.Send(reinterpret_cast<const std::uint8_t*>(to_b.data()), to_b.size(), 0));
  EXPECT_EQ(bridge.ReadLine(), "b got to b");
}

}  // namespace
}  // namespace legacy_test

namespace legacy_test {
namespace {

// The same bridge serves the legacy client over TCP (connection type 2):
// connect with the token, traffic both ways, the migration, and the end.
TEST(LegacyPythonBridgeTest, ServesTheLegacyClientThroughTheWholeSequence) {
  // Runs the same script through LegacyClient instead of Connection, with the transport chosen
  // from the config rather than built by a factory.
  if (!PythonHasModule("google.protobuf")) GTEST_SKIP() << "python3-protobuf missing";
  PythonServer bridge(BridgeScript());
  ASSERT_TRUE(bridge.ok());
  ASSERT_TRUE(bridge.ReadLine().has_value());  // the second bridge's port
  test_support::LogCapture log;
  shunt::LegacyClient client(log.shared_logger());
  shunt::LegacyClientConfig config;
  // Type 2 selects TCP; a multiplex level of 2 again matches the two connections each bridge
  // accepts.
  config.connection_type = 2;
  config.tcp_multiplex_level = 2;
  config.tcp_no_delay = 1;
  config.connect_timeout_millis = 20000;
  const std::string token = "tok";
  // The config holds only a pointer and a length, so the token string has to stay alive while
  // Connect runs; here it lives until the test ends.
  config.session_token = reinterpret_cast<const std::uint8_t*>(token.data());
  config.session_token_length = token.size();
  // A single Connect call both connects and finishes the worker configuration exchange, as the
  // "ready True tok" line read right after shows.
  auto connected = client.Connect(config, "127.0.0.1", bridge.port(), 20000);
  ASSERT_TRUE(connected) << connected.Error().message;
  EXPECT_EQ(bridge.ReadLine(), "ready True tok");

  auto received = client.Recv();
  ASSERT_TRUE(received) << received.Error().message;
  EXPECT_EQ(UpdateValue(received.Value()), "hello from a");
  const std::string to_a = FromWorkerUpdate("to a");
  ASSERT_TRUE(client.Send(reinterpret_cast<const std::uint8_t*>(to_a.data()), to_a.size(), 3));
  EXPECT_EQ(bridge.ReadLine(), "a got to a");

  received = client.Recv();
  ASSERT_TRUE(received) << received.Error().message;
  EXPECT_EQ(UpdateValue(received.Value()), "last from a");
  EXPECT_EQ(bridge.ReadLine(), "markers [0, 1]");
  received = client.Recv();
  ASSERT_TRUE(received) << received.Error().message;
  EXPECT_EQ(UpdateValue(received.Value()), "hello from b");
  const std::string to_b = FromWorkerUpdate("to b");
  ASSERT_TRUE(client.Send(reinterpret_cast<const std::uint8_t*>(to_b.data()), to_b.size(), 0));
  EXPECT_EQ(bridge.ReadLine(), "b got to b");

  // After Shutdown, Recv and Send both return errors instead of blocking on the second bridge,
  // which is still open.
  client.Shutdown();
  EXPECT_FALSE(client.Recv());
  EXPECT_FALSE(client.Send(reinterpret_cast<const std::uint8_t*>(to_b.data()), to_b.size(), 0));
}

}  // namespace
}  // namespace legacy_test
