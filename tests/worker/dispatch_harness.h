#pragma once
// A connection over the scripted wire, on the fake clock, for the tests of
// what the dispatch thread makes of the runtime's messages: component 1000
// has the recording vtable of vtable_fixture.h, the `plain` ids a vtable
// without callbacks (payloads stay schema objects), every other id is
// unknown.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_clock.h"
#include "support/python_peer.h"
#include "support/scripted_transport.h"
#include "support/wire_bytes.h"
#include "worker/connection.h"
#include "worker/vtable_fixture.h"
#include "worker_sdk/schema.h"

namespace worker_test {

inline constexpr std::uint32_t kComponent = 1000;

class DispatchHarness {
 public:
  explicit DispatchHarness(bool dynamic_components = false,
                           const std::vector<std::uint32_t>& plain = {}) {
    parameters = Worker_DefaultConnectionParameters();
    parameters.enable_dynamic_components = dynamic_components ? 1 : 0;
    connection = usl::MakeUnique<Worker_Connection>(parameters);
    connection->shared().vtables.Insert(kComponent, vtable.Make(kComponent));
    for (const std::uint32_t id : plain) {
      Worker_ComponentVtable bare{};
      bare.component_id = id;
      connection->shared().vtables.Insert(id, bare);
    }
    NetworkLayer& network = connection->network();
    network.AttachTransport(test_support::MakeScriptedTransport(wire, network), connection->logger());
    WorkerConfiguration configuration;
    configuration.worker_id = usl::string("W");
    configuration.attributes.emplace_back("physics");
    connection->pipeline().Start(std::move(configuration), parameters.thread_affinity);
    network.StartThreads(parameters.thread_affinity);
    handler = &connection->command_handler();
  }

  void Deliver(const WireBytes& message) { wire->Deliver(message.str()); }
  void Deliver(const std::string& bytes) { wire->Deliver(bytes); }

  // Waits (bounded, to end a hung test) until `count` ops are pending and
  // takes them.
  OpListDataPtr TakeOps(std::size_t count) {
    WaitFor([&] { return connection->pipeline().PendingOpCount() >= count; });
    return connection->pipeline().TakePendingOps();
  }
  // Delivers a ping and waits (bounded) for its pong: every message
  // delivered before it has been handled.
  void Settle() {
    const std::uint64_t stamp = ++pings_;
    Deliver(WireBytes().Message(1, WireBytes().Varint(1, stamp)));
    const std::string pong = WireBytes().Message(1, WireBytes().Varint(1, stamp)).str();
    WaitFor([&] {
      for (const auto& sent : wire->Sent()) {
        if (sent.bytes == pong) return true;
      }
      return false;
    });
  }

  // The user log messages queued since the last call: {level, text}.
  std::vector<std::pair<int, std::string>> Logs() {
    std::vector<std::pair<int, std::string>> logs;
    LoggerMessage message;
    while (connection->log_queue().TryDequeue(message)) {
      logs.emplace_back(message.level, std::string(message.message));
    }
    return logs;
  }
  // Waits (bounded) for a queued log message containing `text`; true when
  // found. Messages read on the way are kept for Logs().
  bool WaitForLog(const std::string& text) {
    bool found = false;
    WaitFor([&] {
      for (auto& log : Logs()) {
        if (log.second.find(text) != std::string::npos) found = true;
        kept_.push_back(std::move(log));
      }
      return found;
    });
    return found;
  }
  std::vector<std::pair<int, std::string>> KeptAndNewLogs() {
    std::vector<std::pair<int, std::string>> logs = std::move(kept_);
    kept_.clear();
    for (auto& log : Logs()) logs.push_back(std::move(log));
    return logs;
  }

  void SetAuthority(std::int64_t entity_id, std::uint32_t component_id, AuthorityState state) {
    ConnectionSharedState& shared = connection->shared();
    std::lock_guard<std::mutex> lock(shared.authority_mutex);
    shared.authority[entity_id][component_id] = state;
  }

  // The sent messages from `first` on, decoded by protoc as FromWorker text.
  std::string SentAsText(std::size_t index) {
    const auto sent = wire->WaitForSent(index + 1);
    if (sent.size() <= index) return "<not sent>";
    const PythonResult decoded =
        RunProtoc("decode", "worker_protocol_test.FromWorker", TestSourceDir() + "/protocol",
                  "worker_protocol.proto", sent[index].bytes);
    EXPECT_EQ(decoded.exit_code, 0);
    return decoded.output;
  }

  template <class Predicate>
  static void WaitFor(Predicate done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  FakeClock clock;
  FakeVtable vtable;
  Worker_ConnectionParameters parameters;
  std::shared_ptr<test_support::ScriptedWire> wire = std::make_shared<test_support::ScriptedWire>();
  usl::UniquePtr<Worker_Connection> connection;
  message_pipeline::CommandHandler* handler;

 private:
  std::vector<std::pair<int, std::string>> kept_;
  std::uint64_t pings_ = 0;
};

// A ToWorker message written by protoc from its text form.
inline std::string EncodeToWorker(const std::string& text) {
  const PythonResult encoded =
      RunProtoc("encode", "worker_protocol_test.ToWorker", TestSourceDir() + "/protocol",
                "worker_protocol.proto", text);
  EXPECT_EQ(encoded.exit_code, 0) << text;
  return encoded.output;
}

// Bytes as a protobuf text-format string literal (octal escapes).
inline std::string TextBytes(const std::string& bytes) {
  std::string out = "\"";
  for (const unsigned char c : bytes) {
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\%03o", c);
    out += escape;
  }
  return out + "\"";
}

// A command payload for component `component_id`: field 2i - 1 (request) or
// 2i (response) of command index i holds an object whose field 1 is `value`.
inline std::string CommandPayload(std::uint32_t component_id, std::uint32_t field,
                                  std::int32_t value) {
  return WireBytes()
      .Message(component_id,
               WireBytes().Message(field, WireBytes().Varint(1, static_cast<std::uint32_t>(value))))
      .str();
}

}  // namespace worker_test
