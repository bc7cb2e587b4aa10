// The legacy client end to end, one table of cases per transport: a bridge of
// the test's own (a listening transport of the client's type with its own
// pair of diff caches) serves the configuration, component updates in diff
// formats 2, 3 and 4 travel both ways, the runtime moves the worker to a
// second bridge in the middle of the traffic, and everything arrives, in
// order per entity. The KCP and RakNet cases run again through the seeded
// lossy UDP relay. Destroying client and bridges leaves no thread behind and
// returns every block to the allocator hook.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diff/diff_cache.h"
#include "net/legacy/client.h"
#include "net/legacy/legacy_bridge.h"
#include "protocol/messages.h"
#include "schema/pbio_message.h"
#include "support/counting_allocator.h"
#include "support/log_capture.h"
#include "support/lossy_udp_relay.h"
#include "support/self_signed.h"
#include "support/wire_bytes.h"

namespace legacy_end_to_end {
namespace {

namespace proto = pbio_temporary::solvenmark::protocol;
using legacy_bridge::Bridge;
using shunt::LegacyClient;
using shunt::LegacyClientConfig;

constexpr std::uint64_t kTimeoutMs = 60000;
// One component per diff format: 1002 Myers, 1003 prefix overlap, 1004
// suffix array.
constexpr std::uint32_t kComponents[] = {1002, 1003, 1004};
constexpr std::int64_t kEntities[] = {1, 2, 3, 40};
constexpr int kUpdatesPerEntity = 12;

shunt::DeltaEncodingSettings DiffSettings() {
  shunt::DeltaEncodingSettings settings;
  for (std::uint32_t component : kComponents) {
    settings.component_settings[component] = static_cast<DiffFormat>(component - 1000);
  }
  return settings;
}

// ToWorker{13: {3: "w", 6: {component: format} per component}}.
std::string Configuration() {
  WireBytes configuration;
  configuration.Bytes(3, "w");
  for (std::uint32_t component : kComponents) {
    configuration.Message(6, WireBytes().Varint(1, component).Varint(2, component - 1000));
  }
  return WireBytes().Message(13, configuration).str();
}

// A long field value that changes a little from one update to the next, so
// the diff of each format is shorter than the value.
std::string Value(std::int64_t entity, int index) {
  std::string value(300, 'a');
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + (i * 7 + entity) % 26);
  const std::string tag = "<" + std::to_string(entity) + ":" + std::to_string(index) + ">";
  value.replace(static_cast<std::size_t>(index * 13) % 200, tag.size(), tag);
  return value;
}

std::uint32_t ComponentOf(std::int64_t entity, int index) {
  return kComponents[static_cast<std::size_t>(entity + index) % 3];
}

// An envelope (8 ToWorker, 4 FromWorker) around a component update whose one
// field 1 holds the text, encoded with the cache.
template <class Envelope>
std::string Update(std::int64_t entity, int index, diff::DiffCache& cache) {
  const std::uint32_t component = ComponentOf(entity, index);
  const std::string fields =
      WireBytes().Message(2, WireBytes().Message(component, WireBytes().Bytes(1, Value(entity, index)))).str();
  const std::uint32_t field = std::is_same_v<Envelope, proto::ToWorker> ? 8 : 4;
  const std::string plain =
      WireBytes()
          .Message(field, WireBytes().Varint(1, static_cast<std::uint64_t>(entity)).Varint(2, component).Bytes(3, fields))
          .str();
  auto message = CreateOwnedPbioMessage<Envelope>();
  EXPECT_TRUE(PbioParseMessage(message.Root(), PbioByteSpan(reinterpret_cast<const unsigned char*>(plain.data()), plain.size())));
  EXPECT_TRUE(cache.EncodeComponentUpdate(message.Root().component_update().second));
  auto bytes = PbioSerializeMessage(message.Root());
  EXPECT_TRUE(bytes);
  return std::string(bytes.Value().begin(), bytes.Value().end());
}

// What a received envelope holds.
struct Received {
  enum Kind { kUpdate, kLastToOldBridge, kOther } kind = kOther;
  std::int64_t entity = 0;
  std::string value;
  std::uint32_t diffs = 0;
};

template <class Envelope>
Received Read(const std::uint8_t* data, std::size_t size, diff::DiffCache& cache) {
  auto message = CreateOwnedPbioMessage<Envelope>();
  Received result;
  if (!PbioParseMessage(message.Root(), PbioByteSpan(data, size))) return result;
  if constexpr (std::is_same_v<Envelope, proto::FromWorker>) {
    if (message.Root().has_last_msg_to_old_bridge()) {
      result.kind = Received::kLastToOldBridge;
      return result;
    }
  }
  auto [present, update] = message.Root().component_update();
  if (!present) return result;
  result.kind = Received::kUpdate;
  result.entity = update.entity_id();
  result.diffs = update.field_diffs_size();
  if (!cache.DecodeComponentUpdate(update)) return result;
  auto content = CreateOwnedPbioMessage<>();
  if (!PbioParseMessage(content.Root(), update.entity_component_update())) return result;
  Schema_Object* fields =
      pbio::GetObject(pbio::GetObject(content.Root().object, 2), update.component_id());
  const pbio::BytesView value = pbio::GetBytes(fields, 1);
  if (value.data != nullptr) result.value.assign(value.data, value.data + value.length);
  return result;
}

// The bridge side of one bridge: the transport and its two diff caches.
struct BridgeSide {
  BridgeSide(const LegacyClientConfig& config, std::string first_message, std::uint16_t port)
      : bridge(config, std::move(first_message), port),
        egress(diff::DiffCache::Direction::kEgress, {}),
        ingress(diff::DiffCache::Direction::kIngress, {}) {
    EXPECT_TRUE(egress.ApplyDiffSettings(DiffSettings()));
    EXPECT_TRUE(ingress.ApplyDiffSettings(DiffSettings()));
  }
  Bridge bridge;
  diff::DiffCache egress;
  diff::DiffCache ingress;
};

// Shuts the bridges down when a case takes far longer than it should, so a
// lost message fails the case instead of hanging it.
class Watchdog {
 public:
  template <class OnExpiry>
  explicit Watchdog(OnExpiry on_expiry)
      : thread_([this, on_expiry] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_changed_.wait_for(lock, std::chrono::seconds(60), [this] { return done_; })) {
            expired_ = true;
            on_expiry();
          }
        }) {}
  ~Watchdog() { Stop(); }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool expired() const { return expired_; }

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::atomic<bool> expired_{false};
  std::thread thread_;
};

struct Case {
  const char* name;
  std::uint8_t type;
  bool dtls = false;
  std::optional<shunt::LegacyKcpErasureCodec> fec = std::nullopt;
  double loss = 0.0;  // through the lossy relay when not 0
  std::uint16_t in_process_port = 0;
};

// ThreadSanitizer starts a thread of its own at a moment of its choosing.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kSanitizerThreads = 1;
#else
constexpr std::size_t kSanitizerThreads = 0;
#endif

std::size_t ProcessThreads() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

bool HasGauge(const MetricsSnapshot& snapshot, std::string_view prefix) {
  for (const auto& reading : snapshot.gauges) {
    if (std::string_view(reading.name).starts_with(prefix)) return true;
  }
  for (const auto& reading : snapshot.histograms) {
    if (std::string_view(reading.name).starts_with(prefix)) return true;
  }
  return false;
}

// The allocator hook counts for the rest of the process: blocks that
// process-wide state takes once (a serialized marker, the logger id table)
// stay with it (the KCP transport's shared tables among them). An in-process
// and a KCP case with DTLS run once unchecked first to make those.
CountingAllocator& Counting() {
  static CountingAllocator* counting = new CountingAllocator();
  return *counting;
}

void RunCase(const Case& c, bool check_blocks = true);

void WarmUp() {
  static const bool done = [] {
    RunCase(Case{"warm-up", 0, false, std::nullopt, 0.0, 46491}, false);
    RunCase(Case{"warm-up", 3, true}, false);
    return true;
  }();
  (void)done;
}

void RunCase(const Case& c, bool check_blocks) {
  CountingAllocator* counting = &Counting();
  const std::size_t threads_before = ProcessThreads();
  const std::size_t blocks_before = counting->live_blocks();
  {
    LegacyClientConfig config;
    config.connection_type = c.type;
    config.tcp_multiplex_level = 32;
    config.kcp_security_type = c.dtls ? 1 : 0;
    config.kcp_erasure_codec = c.fec;
    config.connect_timeout_millis = kTimeoutMs;
    const std::string_view certificate = test_support::SelfSigned().certificate;
    const std::string_view key = test_support::SelfSigned().key;
    config.server_certificate = certificate.data();
    config.server_certificate_length = certificate.size();
    config.server_private_key = key.data();
    config.server_private_key_length = key.size();
    const std::string token = "session-token";

    std::optional<BridgeSide> first, second;
    first.emplace(config, Configuration(), c.in_process_port);
    second.emplace(config, "", c.in_process_port == 0 ? 0 : c.in_process_port + 1);
    ASSERT_NE(first->bridge.port(), 0);
    ASSERT_NE(second->bridge.port(), 0);
    std::optional<LossyUdpRelay> first_relay, second_relay;
    std::uint16_t first_port = first->bridge.port();
    std::uint16_t second_port = second->bridge.port();
    if (c.loss > 0) {
      const DatagramPipe::Faults faults{c.loss, 0.05, 0.05};
      first_relay.emplace(first_port, 11, faults);
      second_relay.emplace(second_port, 12, faults);
      first_port = first_relay->port();
      second_port = second_relay->port();
    }

    test_support::LogCapture log;
    auto client = std::make_unique<LegacyClient>(log.shared_logger());
    LegacyClientConfig client_config = config;
    client_config.server_certificate = nullptr;
    client_config.server_private_key = nullptr;
    client_config.trusted_certificate = certificate.data();
    client_config.trusted_certificate_length = certificate.size();
    client_config.session_token = reinterpret_cast<const std::uint8_t*>(token.data());
    client_config.session_token_length = token.size();
    Watchdog watchdog([&] {
      first->bridge.Shutdown();
      second->bridge.Shutdown();
      client->Shutdown();
    });

    auto connected = client->Connect(client_config, "127.0.0.1", first_port, kTimeoutMs);
    ASSERT_TRUE(connected) << connected.Error().message;
    // The RakNet bridge puts its stream in front, as the channel id.
    EXPECT_EQ(legacy_bridge::Text(connected.Value()),
              (c.type == 1 ? std::string("\x80\x01\x00", 3) : std::string()) + Configuration());
    // Worker-ready with the session token: {2: {1: {1: token}}}.
    EXPECT_EQ(first->bridge.WorkerReady(),
              WireBytes().Message(2, WireBytes().Message(1, WireBytes().Bytes(1, token))).str());
    const std::uint32_t streams = first->bridge.StreamCount();

    // The worker's receiving side: every update, decoded by the connection.
    std::vector<std::pair<std::int64_t, std::string>> worker_received;
    const std::size_t bridge_total = 2 * std::size(kEntities) * kUpdatesPerEntity;
    std::thread receiver([&] {
      diff::DiffCache unused(diff::DiffCache::Direction::kIngress, {});
      while (worker_received.size() < bridge_total) {
        auto received = client->Recv();
        if (!received) return;
        // Already decoded: the plain cache sees no diffs.
        const Received r = Read<proto::ToWorker>(received.Value().data(), received.Value().size(), unused);
        if (r.kind == Received::kUpdate) worker_received.emplace_back(r.entity, r.value);
      }
    });
    // The worker's sending side: updates of every entity, still going while
    // the bridge changes.
    std::atomic<int> worker_sent{0};
    std::thread sender([&] {
      diff::DiffCache plain(diff::DiffCache::Direction::kEgress, {});  // formats unset: no diffs
      for (int index = 0; index < kUpdatesPerEntity; ++index) {
        for (std::int64_t entity : kEntities) {
          const std::string bytes = Update<proto::FromWorker>(entity, index, plain);
          if (!client->Send(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                            static_cast<std::uint64_t>(entity))) {
            return;
          }
          ++worker_sent;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });

    // An assertion that returns early ends everything first.
    struct Joiner {
      std::function<void()> stop;
      ~Joiner() { stop(); }
    } joiner{[&] {
      if (testing::Test::HasFailure()) {
        for (const auto& record : log.Records()) std::fprintf(stderr, "client: %s\n", record.message.c_str());
      }
      if (first) first->bridge.Shutdown();
      if (second) second->bridge.Shutdown();
      if (client) client->Shutdown();
      if (sender.joinable()) sender.join();
      if (receiver.joinable()) receiver.join();
    }};
    // The first bridge: half of its updates, then the change of bridge.
    auto send_updates = [&](BridgeSide& side, int from, int to) {
      for (int index = from; index < to; ++index) {
        for (std::int64_t entity : kEntities) {
          ASSERT_TRUE(side.bridge.Send(Update<proto::ToWorker>(entity, index, side.egress),
                                       static_cast<std::uint64_t>(entity)));
        }
      }
    };
    send_updates(*first, 0, kUpdatesPerEntity / 2);
    while (worker_sent < static_cast<int>(std::size(kEntities)) * 2) std::this_thread::yield();
    ASSERT_TRUE(first->bridge.Send(
        WireBytes().Message(11, WireBytes().Bytes(1, "unused.invalid").Bytes(2, "127.0.0.1").Varint(3, second_port)).str(),
        0));
    // Until the worker's end markers on every stream, what it sent is the
    // first bridge's.
    std::vector<std::pair<std::int64_t, std::string>> bridge_received;
    std::uint32_t bridge_diffs = 0;
    std::uint32_t markers = 0;
    while (markers < streams) {
      auto message = first->bridge.Receive();
      ASSERT_TRUE(message) << "first bridge ended before the worker's end markers";
      const Received r = Read<proto::FromWorker>(message->data.data(), message->data.size(), first->ingress);
      if (r.kind == Received::kLastToOldBridge) ++markers;
      if (r.kind == Received::kUpdate) {
        bridge_received.emplace_back(r.entity, r.value);
        bridge_diffs += r.diffs;
      }
    }
    // The first bridge's last updates, then its own end marker per stream.
    send_updates(*first, kUpdatesPerEntity / 2, kUpdatesPerEntity);
    for (std::uint32_t stream = 0; stream < streams; ++stream) {
      ASSERT_TRUE(first->bridge.Send(WireBytes().Message(12, WireBytes()).Varint(16, stream).str(), stream));
    }
    ASSERT_TRUE(second->bridge.Accepted());
    // The second bridge starts with empty caches, as the worker's new ones.
    send_updates(*second, 0, kUpdatesPerEntity);
    sender.join();
    const std::size_t worker_total = static_cast<std::size_t>(worker_sent.load());
    EXPECT_EQ(worker_total, std::size(kEntities) * kUpdatesPerEntity);
    while (bridge_received.size() < worker_total) {
      auto message = second->bridge.Receive();
      ASSERT_TRUE(message) << "second bridge ended early: " << bridge_received.size() << " of "
                           << worker_total << " received, the worker's end markers "
                           << markers << " of " << streams;
      const Received r = Read<proto::FromWorker>(message->data.data(), message->data.size(), second->ingress);
      if (r.kind == Received::kUpdate) {
        bridge_received.emplace_back(r.entity, r.value);
        bridge_diffs += r.diffs;
      }
    }
    receiver.join();

    // Nothing lost, each entity's order kept, both ways. What the bridges
    // sent reached the worker as the first bridge's, then the second's.
    std::map<std::int64_t, std::vector<std::string>> sent_by_entity, worker_by_entity, bridge_by_entity;
    for (std::int64_t entity : kEntities) {
      for (int index = 0; index < kUpdatesPerEntity; ++index) sent_by_entity[entity].push_back(Value(entity, index));
    }
    for (const auto& [entity, value] : bridge_received) bridge_by_entity[entity].push_back(value);
    EXPECT_TRUE(bridge_by_entity == sent_by_entity) << "worker to bridge";
    for (const auto& [entity, value] : worker_received) worker_by_entity[entity].push_back(value);
    std::map<std::int64_t, std::vector<std::string>> expected_at_worker = sent_by_entity;
    for (auto& [entity, values] : expected_at_worker) {
      const std::vector<std::string> once = values;
      values.insert(values.end(), once.begin(), once.end());
    }
    EXPECT_TRUE(worker_by_entity == expected_at_worker) << "bridges to worker";
    EXPECT_GT(bridge_diffs, 0u) << "the worker sent no diffs";

    const MetricsSnapshot metrics = client->GetMetrics();
    EXPECT_TRUE(HasGauge(metrics, "connection_egress_bytes"));
    EXPECT_TRUE(HasGauge(metrics, "connection_ingress_bytes"));
    EXPECT_TRUE(HasGauge(metrics, "connection_delta_compression_egress_total_diffs_sent"));
    EXPECT_TRUE(HasGauge(metrics, "connection_delta_compression_ingress_bandwidth_saved_bytes"));
    if (c.type == 3) {
      EXPECT_TRUE(HasGauge(metrics, "kcp_")) << "KCP metrics";
    }
    if (c.type == 1) {
      EXPECT_TRUE(HasGauge(metrics, "raknet_")) << "RakNet metrics";
    }

    // Shutdown ends both sides.
    client->Shutdown();
    EXPECT_FALSE(client->Recv());
    EXPECT_FALSE(second->bridge.Receive());
    watchdog.Stop();
    EXPECT_FALSE(watchdog.expired());
    client.reset();
    first.reset();
    second.reset();
    first_relay.reset();
    second_relay.reset();
  }
  // Accept and session threads end by themselves: poll, bounded.
  for (int i = 0; i < 200 && (ProcessThreads() > threads_before + kSanitizerThreads ||
                              (check_blocks && counting->live_blocks() != blocks_before));
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(ProcessThreads(), threads_before + kSanitizerThreads);
  if (kSanitizerThreads == 0) {
    EXPECT_EQ(ProcessThreads(), threads_before);
  }
  if (check_blocks) {
    EXPECT_EQ(counting->live_blocks(), blocks_before);
  }
  EXPECT_EQ(counting->size_mismatches(), 0u);
}

class LegacyClientEndToEnd : public ::testing::TestWithParam<Case> {};

TEST_P(LegacyClientEndToEnd, ConfiguresExchangesAndMigratesWithoutLoss) {
  WarmUp();
  RunCase(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Transports, LegacyClientEndToEnd,
    ::testing::Values(Case{"InProcess", 0, false, std::nullopt, 0.0, 46401},
                      Case{"Tcp32Streams", 2},
                      Case{"KcpInsecure", 3},
                      Case{"KcpDtls", 3, true},
                      Case{"KcpFec", 3, false, shunt::LegacyKcpErasureCodec{10, 2, 16}},
                      Case{"RakNet", 1},
                      Case{"KcpLossy", 3, false, std::nullopt, 0.05},
                      Case{"KcpFecLossy20", 3, false, shunt::LegacyKcpErasureCodec{10, 2, 16}, 0.20},
                      Case{"RakNetLossy", 1, false, std::nullopt, 0.05}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace legacy_end_to_end
