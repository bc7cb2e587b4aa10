// Arbitrary bytes from a bridge into the legacy connection.
//
// Input: [mode][messages...], each message a length byte and that many bytes.
// Mode bit 0 set: the first message is read as the runtime's first message
// (the configuration parse and the settings it applies to a pair of diff
// caches). Otherwise the messages go through Recv of a connection configured
// with diff format 2, 3 or 4 (mode bits 1 and 2), which lives across inputs
// as long as nothing ends it for good. A migration that the bytes start
// fails at once (no time budget), and a host name never becomes a DNS query.

#include <netdb.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "diff/diff_cache.h"
#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/core/resolve.h"
#include "net/legacy/connection.h"
#include "protocol/messages.h"
#include "schema/pbio_message.h"

namespace {

using namespace shunt;

// The messages of the current input, shared by every transport that a
// connection makes (so a migration reads on from the same queue).
struct Script {
  std::mutex mutex;
  std::deque<transport::ByteVector> messages;
  std::uint64_t reads = 0;
  std::uint64_t transports = 0;  // made by the factory
  bool change_bridge = false;    // a message read started a migration
};

bool StartsMigration(const transport::ByteVector& bytes) {
  auto message = CreateOwnedPbioMessage<pbio_temporary::solvenmark::protocol::ToWorker>();
  (void)PbioParseMessage(message.Root(), PbioCheckedByteSpan(bytes.data(), bytes.size()));
  return message.Root().has_change_bridge();
}

class FuzzTransport : public transport::Transport {
 public:
  explicit FuzzTransport(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::uint32_t StreamCount() const override { return 2; }
  transport::TransportResult Listen(const netcore::Address&) override { return {}; }
  transport::TransportResult Accept(std::uint64_t) override { return {}; }
  transport::TransportResult Connect(const netcore::Address&, std::uint64_t) override { return {}; }
  void Shutdown(transport::ShutdownType) override {}
  transport::TransportResult Send(const std::uint8_t*, std::size_t, std::size_t) override { return {}; }
  transport::ReceiveResult Receive() override {
    std::lock_guard lock(script_->mutex);
    ++script_->reads;
    if (script_->messages.empty()) return transport::RemotePeerClosedError();
    transport::Message message;
    message.data = std::move(script_->messages.front());
    if (StartsMigration(message.data)) script_->change_bridge = true;
    script_->messages.pop_front();
    return message;
  }

 private:
  std::shared_ptr<Script> script_;
};

int NumericOnly(const char* host, const char* service, const addrinfo* hints, addrinfo** result) {
  if ((hints->ai_flags & AI_NUMERICHOST) == 0) return EAI_NONAME;
  return getaddrinfo(host, service, hints, result);
}
const netcore::detail::AddressInfoFunctions kNumericOnly{&NumericOnly, &freeaddrinfo};

struct Configured {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::unique_ptr<legacy::Connection> connection;
};

struct Setup {
  Setup() { netcore::detail::SetAddressInfoFunctionsForTesting(&kNumericOnly); }

  legacy::Connection& ConnectionFor(std::uint8_t format) {
    Configured& slot = configured[format - 2];
    if (!slot.connection) {
      legacy::ConnectionSettings settings;  // connect_timeout_millis 0
      auto script = slot.script;
      slot.connection = std::make_unique<legacy::Connection>(
          settings, logger, metrics, legacy::TransportFactory([script]() -> legacy::TransportPointer {
            std::lock_guard lock(script->mutex);
            ++script->transports;
            return usl::MakeUnique<FuzzTransport>(script);
          }));
      {
        std::lock_guard lock(script->mutex);
        script->messages.push_back({0x6a, 0x02, 0x38, format});  // {13: {7: format}}
      }
      if (!slot.connection->WaitForWorkerInitialConfiguration(nullptr, 0, 60000)) std::abort();
    }
    return *slot.connection;
  }

  std::shared_ptr<logging::Logger> logger = usl::MakeShared<logging::Logger>();
  InternalMetrics metrics;
  Configured configured[3];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup* setup = new Setup();
  if (size < 1) return 0;
  std::deque<transport::ByteVector> messages;
  for (std::size_t i = 1; i < size;) {
    const std::size_t length = std::min<std::size_t>(data[i], size - i - 1);
    messages.emplace_back(data + i + 1, data + i + 1 + length);
    i += 1 + length;
  }

  if ((data[0] & 1) != 0) {
    if (messages.empty()) return 0;
    auto settings = legacy::ParseInitialConfiguration(messages.front());
    if (!settings) return 0;
    diff::DiffCache egress(diff::DiffCache::Direction::kEgress, setup->metrics);
    diff::DiffCache ingress(diff::DiffCache::Direction::kIngress, setup->metrics);
    (void)egress.ApplyDiffSettings(settings.Value());
    (void)ingress.ApplyDiffSettings(settings.Value());
    return 0;
  }

  const std::uint8_t format = static_cast<std::uint8_t>(2 + (data[0] >> 1) % 3);
  legacy::Connection& connection = setup->ConnectionFor(format);
  Configured& slot = setup->configured[format - 2];
  std::uint64_t transports_before;
  {
    std::lock_guard lock(slot.script->mutex);
    slot.script->messages = std::move(messages);
    transports_before = slot.script->transports;
  }
  for (;;) {
    std::uint64_t reads_before;
    {
      std::lock_guard lock(slot.script->mutex);
      if (slot.script->messages.empty()) break;
      reads_before = slot.script->reads;
    }
    if (connection.Recv()) continue;
    std::lock_guard lock(slot.script->mutex);
    if (slot.script->reads == reads_before) {
      // Ended for good (a failed migration): the next input gets a new one.
      slot.script->messages.clear();
      break;
    }
  }
  bool ended = false;
  // A connection whose migration failed answers without reading.
  {
    std::uint64_t reads_before;
    {
      std::lock_guard lock(slot.script->mutex);
      reads_before = slot.script->reads;
    }
    (void)connection.Recv();
    std::lock_guard lock(slot.script->mutex);
    ended = slot.script->reads == reads_before;
    // A migration's thread must not outlive the input: only the connection's
    // destruction joins it.
    ended = ended || slot.script->transports != transports_before || slot.script->change_bridge;
  }
  if (ended) {
    slot.connection.reset();
    slot.script = std::make_shared<Script>();
  }
  return 0;
}
