// The network layer over the scripted transport: the bounded queues, the
// send thread, the final status, the schema-data lines and destruction.

#include "worker/network_layer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metrics/catalogue.h"
#include "protocol/messages.h"
#include "support/counting_allocator.h"
#include "support/log_capture.h"
#include "support/metric_value.h"
#include "support/python_peer.h"
#include "support/scripted_transport.h"
#include "worker_sdk/schema.h"

namespace {

namespace proto = pbio_temporary::solvenmark::protocol;
using test_support::ScriptedWire;

// Views the string's bytes without copying them. The string must outlive the span, which is why
// the payloads below are namespace constants or statics.
PbioByteSpan Span(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// What a message of the test records about its own end.
struct Fate {
  // destroyed counts TestMessage destructors. destroyed_on_test_thread is set when any of them ran
  // on the thread that built the Fate, which tells the test thread apart from the send thread.
  std::atomic<int> destroyed{0};
  std::atomic<bool> destroyed_on_test_thread{false};
  // Taken at construction, so a Fate must be created on the thread the test treats as its own.
  std::thread::id test_thread = std::this_thread::get_id();
};

// A message whose serialization fails with `error`, or builds a pong with the
// entity id as its timestamp; its destruction is recorded.
class TestMessage : public OutgoingMessage {
 public:
  TestMessage(std::int64_t entity_id, Fate* fate, const char* error = nullptr)
      : OutgoingMessage(entity_id), fate_(fate), error_(error) {}
  ~TestMessage() override {
    // With no Fate nothing is recorded; tests that only inspect the wire pass none.
    if (fate_ == nullptr) return;
    if (std::this_thread::get_id() == fate_->test_thread) fate_->destroyed_on_test_thread = true;
    ++fate_->destroyed;
  }
  Result<FromWorkerMessage> Serialize() override {
    // A non-null error makes serialization fail with that text. Otherwise the pong's timestamp
    // carries the entity id, so a sent message can be matched to its routing key.
    if (error_ != nullptr) return ErrorT<>(std::string_view(error_));
    FromWorkerMessage message = CreateOwnedPbioMessage<proto::FromWorker>();
    message.Root().mutable_pong().set_timestamp(GetEntityId());
    return message;
  }

 private:
  Fate* fate_;
  const char* error_;
};

usl::UniquePtr<OutgoingMessage> Message(std::int64_t entity_id, Fate* fate = nullptr,
                                        const char* error = nullptr) {
  return usl::MakeUnique<TestMessage>(entity_id, fate, error);
}

class NetworkLayerTest : public ::testing::Test {
 protected:
  // A layer over the scripted wire, its send thread running.
  std::unique_ptr<NetworkLayer> Connected(std::uint32_t send_capacity = 4096,
                                          std::uint32_t receive_capacity = 4096) {
    auto layer = std::make_unique<NetworkLayer>(*metrics, send_capacity, receive_capacity);
    layer->AttachTransport(test_support::MakeScriptedTransport(wire, *layer), log.shared_logger());
    layer->StartThreads({});
    return layer;
  }
  double Metric(const char* name) { return test_support::MetricValue(*metrics, name); }

  std::shared_ptr<InternalMetrics> metrics = usl::MakeShared<InternalMetrics>();
  std::shared_ptr<ScriptedWire> wire = std::make_shared<ScriptedWire>();
  test_support::LogCapture log;
};

TEST_F(NetworkLayerTest, StatusBeforeAnyConnectIsConnectedWithoutError) {
  NetworkLayer layer(*metrics, 4, 4);
  const NetworkLayer::Status status = layer.GetStatus();
  EXPECT_TRUE(status.connected);
  EXPECT_FALSE(status.final_error);
  layer.StartThreads({});  // not running: nothing starts, nothing is recorded
  EXPECT_FALSE(layer.GetStatus().final_error);
}

TEST_F(NetworkLayerTest, FourProducersKeepTheirOwnOrder) {
  // Send capacity 8 against 2000 messages makes producers block on the full queue while the send
  // thread drains it.
  auto layer = Connected(8);
  constexpr int kPerProducer = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) layer->Send(Message(p * 100000 + i));
    });
  }
  for (auto& t : producers) t.join();
  const auto sent = wire->WaitForSent(4 * kPerProducer);
  ASSERT_EQ(sent.size(), 4u * kPerProducer);
  int next[4] = {0, 0, 0, 0};
  for (const auto& message : sent) {
    const auto key = static_cast<int>(message.routing_key);
    // key / 100000 is the producer and key % 100000 its index. For example, key 300042 is producer
    // 3's message 42, which must be the 43rd message of producer 3 on the wire, however the
    // producers interleave.
    ASSERT_EQ(key % 100000, next[key / 100000]++) << "producer " << key / 100000;
  }
  // The fill counter rises once per Send call, which is 4 × 500 = 2000 here.
  EXPECT_EQ(Metric("connection_send_queue_fill_rate"), 4 * kPerProducer);
}

TEST_F(NetworkLayerTest, SentBytesAreTheSerializedMessageRoutedByEntityId) {
  auto layer = Connected();
  layer->Send(Message(300));
  const auto sent = wire->WaitForSent(1);
  ASSERT_EQ(sent.size(), 1u);
  // The routing key is the message's entity id.
  EXPECT_EQ(sent[0].routing_key, 300u);
  EXPECT_EQ(sent[0].bytes, std::string("\x0a\x03\x08\xac\x02", 5));  // pong {1: 300}
}

TEST_F(NetworkLayerTest, CapacityTwoBlocksTheThirdSendUntilTheCountersClose) {
  NetworkLayer layer(*metrics, 2, 2);  // no send thread: nothing leaves the queue
  Fate fate;
  layer.Send(Message(1, &fate));
  layer.Send(Message(2, &fate));
  EXPECT_EQ(layer.SendQueueSize(), 2);
  std::atomic<bool> returned{false};
  std::thread::id third_thread;
  std::thread third([&] {
    third_thread = std::this_thread::get_id();
    // This Send finds both slots taken and blocks until the queue closes. The 50 ms sleep gives it
    // time to reach that wait.
    layer.Send(Message(3, &fate));
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned);
  // Closing the queue wakes the blocked sender without taking its message, so the layer frees
  // message 3 on the sender's thread.
  layer.ShutdownLocally();
  third.join();
  EXPECT_TRUE(returned);
  // The third message was freed on its sender's thread, the queued ones not yet.
  EXPECT_EQ(fate.destroyed, 1);
  EXPECT_FALSE(fate.destroyed_on_test_thread);
  // Every call counts, also those after the close.
  layer.Send(Message(4, &fate));
  // Once the queue is closed, Send frees the message at once on the calling thread, here the test
  // thread.
  EXPECT_EQ(fate.destroyed, 2);
  EXPECT_TRUE(fate.destroyed_on_test_thread);
  // Four Send calls in all: two queued, one blocked, and one after the close.
  EXPECT_EQ(Metric("connection_send_queue_fill_rate"), 4);
}

TEST_F(NetworkLayerTest, FlushReachesTheTransportAfterTheSameThreadsEarlierItems) {
  auto layer = Connected();
  // Holding the wire stalls the send thread inside the first send. Messages 2 and 3 and the flush
  // then wait in the queue in the order they were added.
  wire->HoldSends();
  layer->Send(Message(1));
  // Waits until message 1 is inside the held send, so the later items cannot overtake it.
  ASSERT_TRUE(wire->WaitUntilSendHeld());
  layer->Send(Message(2));
  layer->Flush();
  layer->Send(Message(3));
  wire->ReleaseSends();
  wire->WaitForSent(3);
  EXPECT_EQ(wire->Events(), (std::vector<std::string>{"send 1", "send 2", "flush", "send 3"}));
  // A flush is no send.
  EXPECT_EQ(Metric("connection_send_queue_fill_rate"), 3);
}

TEST_F(NetworkLayerTest, UnserializableMessageEndsTheConnectionWithInvalidArgument) {
  auto layer = Connected();
  Fate fate;
  wire->HoldSends();
  layer->Send(Message(1));
  ASSERT_TRUE(wire->WaitUntilSendHeld());
  // A command request with neither a schema object nor a handle.
  layer->Send(usl::MakeUnique<OutgoingCommandRequest>(
      -5, 1000, 3, 100, OwnedCommandRequest({1000, 1}, nullptr, nullptr, false, nullptr)));
  layer->Send(Message(3, &fate));
  wire->ReleaseSends();
  // Polls for up to 3000 × 10 ms, that is 30 s, for the send thread to record the failure.
  for (int i = 0; i < 3000 && layer->GetStatus().connected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const char kText[] =
      "failed to serialize command request with request ID 3 to entity ID -5 and component ID "
      "1000: vtable serialize did not create a valid schema object";
  const NetworkLayer::Status status = layer->GetStatus();
  ASSERT_TRUE(status.final_error);
  EXPECT_EQ(status.final_error->code, shunt::ErrorCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.final_error->message, kText);
  layer->ShutdownLocally();  // joins the send thread
  // Only message 1 reached the wire: the command request failed to serialize, and message 3 never
  // left the queue.
  EXPECT_EQ(wire->Sent().size(), 1u);
  EXPECT_TRUE(log.Contains(std::string("Error shutting down with code INVALID_ARGUMENT: ") + kText));
  // The failure stopped the send thread: message 3 was never sent and goes
  // with the layer.
  EXPECT_EQ(fate.destroyed, 0);
  // Destroying the layer frees message 3, which was still queued.
  layer.reset();
  EXPECT_EQ(fate.destroyed, 1);
}

TEST_F(NetworkLayerTest, BytesTheSerializerRefusesEndTheConnectionWithPayload) {
  auto layer = Connected();
  auto message = usl::MakeUnique<StoredOutgoingMessage>(5);
  // Eight zero bytes, but the bytes field claims 0x80000000 of them. The serializer refuses on the
  // claimed length, so the layer records PAYLOAD and nothing reaches the wire.
  static const unsigned char kSmall[8] = {};
  // A bytes value that claims 2 GiB, referenced and never copied.
  Schema_AddBytes(message->message().mutable_worker_log_message().object, 2, kSmall, 0x80000000u);
  layer->Send(std::move(message));
  for (int i = 0; i < 3000 && layer->GetStatus().connected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto status = layer->GetStatus();
  ASSERT_TRUE(status.final_error);
  EXPECT_EQ(status.final_error->code, shunt::ErrorCode::PAYLOAD);
  EXPECT_EQ(status.final_error->message,
            "Pbio serialization failed: serialized length exceeds the 2GiB maximum");
  EXPECT_TRUE(wire->Sent().empty());
}

TEST_F(NetworkLayerTest, TransportSendErrorIsRecordedUnchanged) {
  wire->reports_disconnect = false;  // as the legacy client
  auto layer = Connected();
  wire->FailSendsWith({shunt::ErrorCode::TRANSPORT, "link broke"});
  layer->Send(Message(1));
  layer->Send(Message(2));
  wire->WaitForSent(1);
  for (int i = 0; i < 3000 && layer->GetStatus().connected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto status = layer->GetStatus();
  ASSERT_TRUE(status.final_error);
  EXPECT_EQ(status.final_error->code, shunt::ErrorCode::TRANSPORT);
  EXPECT_EQ(status.final_error->message, "link broke");
  layer->ShutdownLocally();  // joins the send thread, which shut the transport down
  // One shutdown came from the send thread recording the failure and one from ShutdownLocally. The
  // status stays TRANSPORT because the first final status is the one kept.
  EXPECT_EQ(wire->shutdown_count(), 2u);
  EXPECT_EQ(layer->GetStatus().final_error->code, shunt::ErrorCode::TRANSPORT);
}

// Three cases: a local shutdown, a remote disconnect and an out-of-range code. A later PAYLOAD
// shutdown and the destruction must neither replace the status nor add a log line. The newline is
// escaped so that one record cannot read as two lines.
TEST_F(NetworkLayerTest, FirstFinalStatusWinsAndIsLoggedByCode) {
  struct Case {
    shunt::TransportError first;
    const char* line;
  };
  const Case cases[] = {
      {{shunt::ErrorCode::LOCAL_SHUTDOWN, "connection shut down locally"},
       "Info shutting down with code LOCAL_SHUTDOWN: connection shut down locally"},
      {{shunt::ErrorCode::REMOTE_SHUTDOWN, "bye\nforged line"},
       "Error shutting down with code REMOTE_SHUTDOWN: bye\\nforged line"},
      {{static_cast<shunt::ErrorCode>(9), "odd"}, "Error shutting down with code UNKNOWN: odd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    log.Clear();
    // A fresh wire for each case, since Connected binds to the fixture's wire and the previous one
    // was disconnected.
    wire = std::make_shared<ScriptedWire>();
    auto layer = Connected();
    if (c.first.code == shunt::ErrorCode::LOCAL_SHUTDOWN) {
      layer->ShutdownLocally();
    } else {
      wire->Disconnect(c.first);  // a remote end, as the transport reports it
    }
    layer->Shutdown(shunt::ErrorCode::PAYLOAD, "too late");
    layer.reset();
    const auto status_lines = log.Count("shutting down with code");
    // Exactly one status line, even though up to three shutdowns were asked for: the first one,
    // the PAYLOAD one and the destructor's.
    EXPECT_EQ(status_lines, 1u);
    EXPECT_TRUE(log.Contains(c.line)) << ::testing::PrintToString(log.Lines());
    const auto records = log.Records();
    for (const auto& record : records) {
      if (record.message.starts_with("shutting down")) {
        // Status lines carry only the kNetStatus category.
        EXPECT_EQ(record.categories, logging::Categories(logging::Category::kNetStatus));
      }
    }
  }
}

TEST_F(NetworkLayerTest, RemoteDisconnectThenDestructionKeepsTheRemoteStatus) {
  auto layer = Connected();
  wire->Disconnect({shunt::ErrorCode::REMOTE_SHUTDOWN, "runtime went away"});
  layer->ShutdownLocally();
  const NetworkLayer::Status status = layer->GetStatus();
  // After a remote disconnect, connected is false, and the later local shutdown leaves the remote
  // status in place.
  EXPECT_FALSE(status.connected);
  ASSERT_TRUE(status.final_error);
  EXPECT_EQ(status.final_error->code, shunt::ErrorCode::REMOTE_SHUTDOWN);
  EXPECT_EQ(status.final_error->message, "runtime went away");
  EXPECT_EQ(wire->shutdown_count(), 2u);  // once per recording, each a no-op after the first
}

TEST_F(NetworkLayerTest, ReceiveNextReturnsWhatWasQueuedThenNothing) {
  auto layer = Connected(4, 4);
  wire->Deliver(std::string("\x12\x02\x08\x07", 4));  // add_entity {7}
  wire->Deliver(std::string("\x12\x05\x08", 3));      // truncated
  // Capacity 4 takes both deliveries, and the truncated one is queued as well.
  EXPECT_EQ(layer->ReceiveQueueSize(), 2);
  layer->ShutdownLocally();
  // Items queued before ShutdownLocally can still be taken. Once the queue is empty, ReceiveNext
  // keeps returning nothing.
  auto first = layer->ReceiveNext();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->parse_result);
  EXPECT_EQ(first->view().add_entity().second.entity_id(), 7);
  auto second = layer->ReceiveNext();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->parse_result);  // kept for the pipeline to act on
  EXPECT_FALSE(layer->ReceiveNext());
  EXPECT_FALSE(layer->ReceiveNext());
  // The receive counter rises once per delivery, parsed or not.
  EXPECT_EQ(Metric("connection_receive_queue_fill_rate"), 2);
}

TEST_F(NetworkLayerTest, FullReceiveQueueHoldsTheTransportUntilThePipelineTakes) {
  // Receive capacity 1: the second Deliver blocks the delivering thread until ReceiveNext frees
  // the slot, and the order of the two items is kept.
  auto layer = Connected(4, 1);
  wire->Deliver(std::string("\x12\x02\x08\x01", 4));
  std::atomic<bool> delivered{false};
  std::thread transport([&] {
    wire->Deliver(std::string("\x12\x02\x08\x02", 4));
    delivered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(delivered);
  auto first = layer->ReceiveNext();
  transport.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->view().add_entity().second.entity_id(), 1);
  auto second = layer->ReceiveNext();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->view().add_entity().second.entity_id(), 2);
}

TEST_F(NetworkLayerTest, ItemStaysReadableAfterItMoves) {
  auto layer = Connected();
  wire->Deliver(std::string("\x22\x07\x08\x07\x1a\x03\x08\x96\x01", 9));  // add_component
  auto item = layer->ReceiveNext();
  ASSERT_TRUE(item);
  // The view is read only after the move, so this checks that an item's parsed view follows its
  // bytes into the new object.
  NetworkLayer::RecvQueueItem moved = std::move(*item);
  const auto add = moved.view().add_component().second;
  EXPECT_EQ(add.entity_id(), 7);
  const PbioByteSpan state = add.entity_state();
  EXPECT_EQ(std::string(state.begin(), state.end()), std::string("\x08\x96\x01", 3));
}

TEST_F(NetworkLayerTest, RunningWithoutTransportRecordsLoginFlowFailed) {
  NetworkLayer layer(*metrics, 4, 4);
  // A null transport is attached, and status still reads connected until StartThreads.
  layer.AttachTransport(nullptr, log.shared_logger());
  EXPECT_TRUE(layer.GetStatus().connected);
  // With no transport, StartThreads starts no send thread. It records LOCAL_SHUTDOWN with "login
  // flow failed" instead.
  layer.StartThreads({});
  const auto status = layer.GetStatus();
  ASSERT_TRUE(status.final_error);
  EXPECT_EQ(status.final_error->code, shunt::ErrorCode::LOCAL_SHUTDOWN);
  EXPECT_EQ(status.final_error->message, "login flow failed");
}

// Exits 0 when a layer with queued messages frees every message on the
// destroying thread and returns every block it took from the hook.
[[noreturn]] void DestroyLayerWithQueuedMessagesAndExit() {
  auto metrics = usl::MakeShared<InternalMetrics>();
  auto wire = std::make_shared<ScriptedWire>();
  const auto silent = usl::MakeShared<logging::Logger>();  // no sinks
  // The process-wide table of threads that batch log records grows its
  // buckets once, before the hook is counted.
  std::thread([&] { logging::LogBatchScope batch(*silent); }).join();
  bool clean = true;
  {
    // From here until it goes out of scope, every allocation is counted. Zero live blocks at the
    // end means everything allocated in between was freed.
    CountingAllocator counting;
    {
      Fate fate;
      auto layer = std::make_unique<NetworkLayer>(*metrics, 8, 8);
      layer->AttachTransport(test_support::MakeScriptedTransport(wire, *layer), silent);
      // The first send is held, so the other four messages are still queued when the layer is
      // destroyed.
      wire->HoldSends();
      layer->StartThreads({});
      for (int i = 0; i < 5; ++i) layer->Send(Message(i, &fate));
      clean = clean && wire->WaitUntilSendHeld();
      // One received item also sits in the receive queue at destruction.
      wire->Deliver(std::string("\x12\x02\x08\x07", 4));
      layer.reset();
      // All five messages are freed by the end of reset, the one the transport held included.
      clean = clean && fate.destroyed == 5;
      clean = clean && fate.destroyed_on_test_thread;  // the four never sent
    }
    clean = clean && counting.live_blocks() == 0 && counting.size_mismatches() == 0 &&
            counting.unknown_releases() == 0;
  }
  // std::_Exit skips static destructors and atexit handlers, so the exit code depends only on the
  // checks above.
  std::_Exit(clean ? 0 : 1);
}

// In a process of its own: loggers register process-wide, and the log state
// of a test thread that logged before would outlive the counting hook.
TEST(NetworkLayerDeathTest, DestructionFreesUnsentMessagesOnTheDestroyingThreadAndAllMemory) {
  // The threadsafe style runs the child as a fresh execution of the test binary instead of a plain
  // fork, which suits a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(DestroyLayerWithQueuedMessagesAndExit(), ::testing::ExitedWithCode(0), "");
}

TEST_F(NetworkLayerTest, TransportMetricsComeFromTheTransport) {
  NetworkLayer unconnected(*metrics, 4, 4);
  // With no transport attached, there are no gauges.
  EXPECT_TRUE(unconnected.GetTransportMetrics().gauges.empty());
  auto layer = Connected();
  const MetricsSnapshot first = layer->GetTransportMetrics();
  // The scripted transport reports exactly one gauge.
  ASSERT_EQ(first.gauges.size(), 1u);
  EXPECT_STREQ(first.gauges[0].name, "scripted_transport_collections");
}

TEST_F(NetworkLayerTest, ProducersFlushesAndALocalShutdownRaceTheSendThread) {
  // The stopper waits for round × 10 sends before shutting down, so each round closes at a
  // different point; round 0 closes at once. Producers blocked at capacity 16 must all return.
  for (int round = 0; round < 20; ++round) {
    wire = std::make_shared<ScriptedWire>();
    auto layer = Connected(16, 16);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < 200; ++i) {
          layer->Send(Message(p * 1000 + i));
          if (i % 50 == 0) layer->Flush();
        }
      });
    }
    std::thread stopper([&] {
      wire->WaitForSent(static_cast<std::size_t>(round * 10));
      layer->ShutdownLocally();
    });
    for (auto& t : producers) t.join();
    stopper.join();
    layer.reset();
    // The metrics object is shared across rounds, so after round r the count is 4 × 200 × (r + 1).
    EXPECT_EQ(Metric("connection_send_queue_fill_rate"), 800 * (round + 1));
  }
}

TEST_F(NetworkLayerTest, RemoteDisconnectRacesLocalShutdown) {
  // Each round races a remote disconnect against a local shutdown. Either code may win, but some
  // final status is always recorded and the receive queue ends empty.
  for (int round = 0; round < 50; ++round) {
    wire = std::make_shared<ScriptedWire>();
    auto layer = Connected(4, 4);
    std::thread remote([&] {
      wire->Disconnect({shunt::ErrorCode::REMOTE_SHUTDOWN, "gone"});
    });
    layer->ShutdownLocally();
    remote.join();
    const auto status = layer->GetStatus();
    ASSERT_TRUE(status.final_error);
    EXPECT_TRUE(status.final_error->code == shunt::ErrorCode::REMOTE_SHUTDOWN ||
                status.final_error->code == shunt::ErrorCode::LOCAL_SHUTDOWN);
    EXPECT_FALSE(layer->ReceiveNext());
  }
}

// ---------------------------------------------------------------------------
// Schema-data lines

std::string Serialized(PbioMessage message) {
  // Serializes the message to a string for Deliver. A failure is reported as a test failure.
  auto bytes = PbioSerializeMessage(message);
  EXPECT_TRUE(bytes);
  return std::string(bytes.Value().begin(), bytes.Value().end());
}

// An object {1: 5, 2: "hi"} in wire form.
const std::string kObject("\x08\x05\x12\x02hi", 6);
// An EntityComponentUpdate clearing field 3 with {1000: {1: 5}}.
const std::string kUpdate("\x08\x03\x12\x05\xc2\x3e\x02\x08\x05", 9);

// Collects the text after "Info <label>: " from each matching log line.
std::vector<std::string> JsonOf(test_support::LogCapture& log, std::string_view label) {
  std::vector<std::string> json;
  for (const auto& line : log.Lines()) {
    const std::string prefix = "Info " + std::string(label) + ": ";
    if (line.starts_with(prefix)) json.push_back(line.substr(prefix.size()));
  }
  return json;
}

TEST_F(NetworkLayerTest, ReceivedSchemaDataLinesCarryTheThreeLabelsAndParseableJson) {
  auto layer = Connected();
  auto deliver = [&](auto build) {
    auto message = CreateOwnedPbioMessage<proto::ToWorker>();
    build(message.Root());
    wire->Deliver(Serialized(message.Root()));
  };
  // Five of these deliveries carry a payload that parses. The expected lines are one snapshot from
  // add_component, two updates from component_update and delegate_component, and two command lines
  // from the begin request and the end response.
  deliver([](proto::ToWorker m) { m.mutable_add_component().set_entity_state(Span(kObject)); });
  deliver([](proto::ToWorker m) {
    m.mutable_component_update().set_entity_component_update(Span(kUpdate));
  });
  deliver([](proto::ToWorker m) {
    m.mutable_delegate_component().set_entity_component_update(Span(kUpdate));
  });
  deliver([](proto::ToWorker m) {
    m.mutable_begin_command().mutable_request().mutable_entity_command_request().set_payload(
        Span(kObject));
  });
  deliver([](proto::ToWorker m) {
    m.mutable_end_command().mutable_response().mutable_entity_command_response().set_payload(
        Span(kObject));
  });
  // Command messages without an entity payload give no line.
  deliver([](proto::ToWorker m) { m.mutable_begin_command().set_request_id(3); });
  deliver([](proto::ToWorker m) { m.mutable_end_command().set_request_id(3); });
  deliver([](proto::ToWorker m) {
    m.mutable_end_command().mutable_response().mutable_system_command_response();
  });
  // Payloads that do not parse give no line.
  deliver([](proto::ToWorker m) {
    static const std::string kTruncated("\x0a\x09", 2);  // 9 bytes announced, none there
    m.mutable_add_component().set_entity_state(Span(kTruncated));
  });
  const auto snapshots = JsonOf(log, "component snapshot schema data");
  const auto updates = JsonOf(log, "component update schema data");
  const auto commands = JsonOf(log, "command request schema data");
  ASSERT_EQ(snapshots.size(), 1u);
  ASSERT_EQ(updates.size(), 2u);
  ASSERT_EQ(commands.size(), 2u);
  // The snapshot and the first command line encode the same kObject bytes, so their JSON is
  // identical.
  EXPECT_EQ(commands[0], snapshots[0]);
  for (const auto& records : log.Records()) {
    if (records.message.find("schema data") == std::string::npos) continue;
    // Lines for received data carry kReceive and kNet.
    EXPECT_EQ(records.categories, logging::Category::kReceive | logging::Category::kNet);
  }
  std::string all;
  for (const auto* list : {&snapshots, &updates, &commands}) {
    for (const auto& json : *list) all += json + "\n";
  }
  // All lines go to Python on stdin. json.loads raises on any line that is not valid JSON, which
  // gives a nonzero exit code and no "ok".
  const PythonResult parsed = RunPython(
      "import json, sys\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    json.loads(line)\n"
      "print('ok')\n",
      all);
  EXPECT_EQ(parsed.exit_code, 0) << all;
  EXPECT_EQ(parsed.output, "ok\n");
}

TEST_F(NetworkLayerTest, SentSchemaDataLinesComeWithTheSentMessage) {
  auto layer = Connected();
  auto update = usl::MakeUnique<StoredOutgoingMessage>(7);
  auto stored = update->message().mutable_component_update();
  stored.set_entity_id(7);
  stored.set_component_id(1000);
  stored.set_entity_component_update(Span(kUpdate));
  stored.set_authority_epoch(0);
  auto request = usl::MakeUnique<StoredOutgoingMessage>(7);
  request->message().mutable_begin_command().mutable_request().mutable_entity_command_request()
      .set_payload(Span(kObject));
  auto pong = usl::MakeUnique<StoredOutgoingMessage>(0);
  pong->message().mutable_pong().set_timestamp(1);
  // The same update from the send function's message, written straight
  // into the send buffer: the same bytes and the same line.
  Schema_ComponentUpdate* schema = Schema_CreateComponentUpdate();
  Schema_AddComponentUpdateClearedField(schema, 3);
  Schema_AddInt32(Schema_GetComponentUpdateFields(schema), 1, 5);
  auto direct = usl::MakeUnique<OutgoingComponentUpdate>(
      7, 1000, OwnedComponentUpdate({1000, 0}, nullptr, schema, true, nullptr));
  // A message's lines are written once the transport has it: the pong goes
  // last, so that the lines of the others are there when it is sent.
  layer->Send(std::move(update));
  layer->Send(std::move(direct));
  layer->Send(std::move(request));
  layer->Send(std::move(pong));
  const auto sent = wire->WaitForSent(4);
  ASSERT_EQ(sent.size(), 4u);
  // The stored update and the one built through the schema API encode the same update, so their
  // bytes on the wire match.
  EXPECT_EQ(sent[1].bytes, sent[0].bytes);
  EXPECT_EQ(sent[1].routing_key, 7u);
  const auto updates = JsonOf(log, "component update schema data");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1], updates[0]);
  // Only the begin-command request gives a command line; the pong gives none.
  EXPECT_EQ(JsonOf(log, "command request schema data").size(), 1u);
  for (const auto& records : log.Records()) {
    if (records.message.find("schema data") == std::string::npos) continue;
    // Lines for sent data carry kSend and kNet.
    EXPECT_EQ(records.categories, logging::Category::kSend | logging::Category::kNet);
  }
}

}  // namespace
