/*
 * These tests cover the connection-parameter helpers: the one-line text of the selected link's
 * settings, the shared default records, the deep copy into arena-owned storage, the arena's delete
 * order, and the filling of zero fields with defaults for connection and locator parameters. The
 * copy test overwrites and frees every caller buffer after copying, then reads only the copy. A
 * counting allocator then checks that the arena and the copy left no block live and freed each one
 * with its own size. Most checks compare exact strings or exact field values against records built
 * from Worker_DefaultConnectionParameters.
 */
#include "worker/connection_parameters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/counting_allocator.h"

namespace {

struct FormatCase {
  const char* name;
  std::uint8_t connection_type;
  std::uint8_t security_type;  // written to the selected link's field
  const char* expected;
};

// The output depends on the link that connection_type selects. RakNet and legacy Tcp print
// Insecure despite security 1, and security 2 prints UNKNOWN. The multiplex levels are 31 for
// RakNet, 32 for Tcp, 1 for the KCP and modular links, and 0 for the unknown type 9.
TEST(FormatConnectionParameters, GivesTheSixItemsOfTheSelectedLink) {
  const FormatCase cases[] = {
      {"default", WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP, 1,
       "use_external_ip: false, connection_type: ModularTcp, multiplex_level: 1, "
       "security_type: (D)TLS, send_queue_capacity: 4096, receive_queue_capacity: 4096"},
      {"raknet", WORKER_NETWORK_CONNECTION_TYPE_RAKNET, 1,
       "use_external_ip: false, connection_type: RakNet, multiplex_level: 31, "
       "security_type: Insecure, send_queue_capacity: 4096, receive_queue_capacity: 4096"},
      {"legacy kcp, security 2", WORKER_NETWORK_CONNECTION_TYPE_KCP, 2,
       "use_external_ip: false, connection_type: Kcp, multiplex_level: 1, "
       "security_type: UNKNOWN, send_queue_capacity: 4096, receive_queue_capacity: 4096"},
      {"modular kcp, insecure", WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP, 0,
       "use_external_ip: false, connection_type: ModularKcp, multiplex_level: 1, "
       "security_type: Insecure, send_queue_capacity: 4096, receive_queue_capacity: 4096"},
      {"legacy tcp", WORKER_NETWORK_CONNECTION_TYPE_TCP, 1,
       "use_external_ip: false, connection_type: Tcp, multiplex_level: 32, "
       "security_type: Insecure, send_queue_capacity: 4096, receive_queue_capacity: 4096"},
      {"unknown type", 9, 1,
       "use_external_ip: false, connection_type: UNKNOWN, multiplex_level: 0, "
       "security_type: UNKNOWN, send_queue_capacity: 4096, receive_queue_capacity: 4096"},
  };
  for (const FormatCase& c : cases) {
    Worker_ConnectionParameters p = Worker_DefaultConnectionParameters();
    p.network.connection_type = c.connection_type;
    // Security is written to all three blocks that carry it, so whichever one the type selects
    // holds the case's value.
    p.network.kcp.security_type = c.security_type;
    p.network.modular_kcp.security_type = c.security_type;
    p.network.modular_tcp.security_type = c.security_type;
    EXPECT_EQ(std::string(FormatConnectionParameters(p).c_str()), c.expected) << c.name;
  }
  // A second record checks that use_external_ip and both queue capacities are printed from the
  // record itself.
  Worker_ConnectionParameters p = Worker_DefaultConnectionParameters();
  p.network.use_external_ip = 1;
  p.send_queue_capacity = 7;
  // This is the largest uint32 value, and it must print in full.
  p.receive_queue_capacity = 4294967295u;
  EXPECT_EQ(std::string(FormatConnectionParameters(p).c_str()),
            "use_external_ip: true, connection_type: ModularTcp, multiplex_level: 1, "
            "security_type: (D)TLS, send_queue_capacity: 7, receive_queue_capacity: 4294967295");
}

// Both calls hand out pointers to the same static records: the KCP downstream heartbeat is the TCP
// upstream one, and the flow-control pointer is equal across two calls. Compression and the
// erasure codec default to null, and worker_type is an empty string, not null.
TEST(DefaultConnectionParameters, ModularBlocksShareTwoStaticRecords) {
  const Worker_ConnectionParameters a = Worker_DefaultConnectionParameters();
  const Worker_ConnectionParameters b = Worker_DefaultConnectionParameters();
  EXPECT_EQ(a.network.modular_kcp.downstream_heartbeat, a.network.modular_tcp.upstream_heartbeat);
  EXPECT_EQ(a.network.modular_kcp.flow_control, b.network.modular_tcp.flow_control);
  EXPECT_EQ(a.network.modular_kcp.flow_control->downstream_window_size_bytes, 262144u);
  EXPECT_EQ(a.network.modular_tcp.upstream_heartbeat->timeout_millis, 60000u);
  EXPECT_EQ(a.network.modular_kcp.downstream_compression, nullptr);
  EXPECT_EQ(a.network.modular_kcp.upstream_erasure_codec, nullptr);
  EXPECT_STREQ(a.worker_type, "");
  EXPECT_STREQ(a.protocol_logging.log_prefix, "protocol-log-");
}

char* Duplicate(const char* text) {
  char* copy = new char[std::strlen(text) + 1];
  std::strcpy(copy, text);
  return copy;
}

TEST(CopyConnectionParameters, SurvivesTheCallerFreeingEverything) {
  // This is declared outside the inner scope, so the block counts are read after both the arena
  // and the copy have been destroyed.
  CountingAllocator counting;
  {
    // The arena is declared before the copy, so the copy is destroyed first.
    ParameterArena arena;
    CopiedConnectionParameters copy;
    {
      Worker_ConnectionParameters p = Worker_DefaultConnectionParameters();
      auto* worker_type = Duplicate("physics");
      auto* prefix = Duplicate("my-protocol-");
      auto* sink_prefix = Duplicate("sink-");
      // One heartbeat and one flow-control record are shared by the KCP and TCP blocks. The copy
      // must carry their values into both blocks: interval 1 and timeout 2.
      auto* heartbeat = new Worker_HeartbeatParameters{1, 2};
      auto* flow = new Worker_FlowControlParameters{3, 4};
      auto* codec = new Worker_ErasureCodecParameters{5, 6, 7};
      auto* compression = new Worker_CompressionParameters{};
      auto* sinks = new Worker_LogsinkParameters[3]{};
      sinks[0].logsink_type = WORKER_LOGSINK_TYPE_ROTATING_FILE;
      sinks[0].rotating_logfile = {sink_prefix, 3, 0};
      sinks[1].logsink_type = WORKER_LOGSINK_TYPE_ROTATING_FILE;  // null prefix, zero counts
      sinks[2].logsink_type = WORKER_LOGSINK_TYPE_STDOUT;
      auto* vtables = new Worker_ComponentVtable[2]{};
      vtables[0].component_id = 10;
      vtables[1].component_id = 11;
      auto* default_vtable = new Worker_ComponentVtable{};
      default_vtable->component_id = 99;
      p.worker_type = worker_type;
      p.protocol_logging.log_prefix = prefix;
      p.logsink_count = 3;
      p.logsinks = sinks;
      p.component_vtable_count = 2;
      p.component_vtables = vtables;
      p.default_component_vtable = default_vtable;
      p.network.modular_kcp.downstream_heartbeat = heartbeat;
      p.network.modular_kcp.upstream_erasure_codec = codec;
      p.network.modular_kcp.flow_control = flow;
      p.network.modular_kcp.downstream_compression = compression;
      p.network.modular_tcp.upstream_heartbeat = heartbeat;
      p.network.modular_tcp.flow_control = flow;

      // The copy is taken before the caller's buffers are overwritten and freed.
      copy = CopyConnectionParameters(p, arena);

      // Overwriting before the delete means a copy that still pointed at these buffers would read
      // 'x' or 0xab instead of the original values.
      std::memset(worker_type, 'x', 7);
      std::memset(sinks, 0xab, 3 * sizeof *sinks);
      std::memset(vtables, 0xab, 2 * sizeof *vtables);
      delete[] worker_type;
      delete[] prefix;
      delete[] sink_prefix;
      delete heartbeat;
      delete flow;
      delete codec;
      delete[] sinks;
      delete[] vtables;
      delete default_vtable;
      delete compression;  // only its nullness is read
    }
    const Worker_ConnectionParameters& c = copy.parameters;
    EXPECT_STREQ(c.worker_type, "physics");
    EXPECT_STREQ(c.protocol_logging.log_prefix, "my-protocol-");
    ASSERT_EQ(c.logsink_count, 3u);
    EXPECT_STREQ(c.logsinks[0].rotating_logfile.log_prefix, "sink-");
    EXPECT_EQ(c.logsinks[0].rotating_logfile.max_log_files, 3u);
    // A max size of 0 becomes 1048576, the same default used for protocol logging.
    EXPECT_EQ(c.logsinks[0].rotating_logfile.max_log_file_size_bytes, 1048576u);
    // The rotating sink with a null prefix gets "protocol-log-" and 10 files. The stdout sink
    // keeps its null prefix.
    EXPECT_STREQ(c.logsinks[1].rotating_logfile.log_prefix, "protocol-log-");
    EXPECT_EQ(c.logsinks[1].rotating_logfile.max_log_files, 10u);
    EXPECT_EQ(c.logsinks[1].rotating_logfile.max_log_file_size_bytes, 1048576u);
    EXPECT_EQ(c.logsinks[2].rotating_logfile.log_prefix, nullptr);
    ASSERT_EQ(c.component_vtable_count, 2u);
    EXPECT_EQ(c.component_vtables[1].component_id, 11u);
    EXPECT_EQ(c.default_component_vtable->component_id, 99u);
    EXPECT_EQ(c.network.modular_kcp.downstream_heartbeat->interval_millis, 1u);
    // The KCP upstream heartbeat was never replaced, so it still reads the default record's 60000.
    EXPECT_EQ(c.network.modular_kcp.upstream_heartbeat->timeout_millis, 60000u);
    EXPECT_EQ(c.network.modular_kcp.upstream_erasure_codec->window_size, 7);
    EXPECT_EQ(c.network.modular_kcp.downstream_erasure_codec, nullptr);
    EXPECT_EQ(c.network.modular_kcp.flow_control->upstream_window_size_bytes, 4u);
    EXPECT_EQ(c.network.modular_tcp.upstream_heartbeat->timeout_millis, 2u);
    EXPECT_EQ(c.network.modular_tcp.flow_control->downstream_window_size_bytes, 3u);
    EXPECT_NE(c.network.modular_kcp.downstream_compression, nullptr);
    // TCP downstream compression was never set, so it stays null while the KCP one is copied.
    EXPECT_EQ(c.network.modular_tcp.downstream_compression, nullptr);

    // Moving the copy keeps every pointer.
    CopiedConnectionParameters moved = std::move(copy);
    // After the move, the parameters still point into the moved object's own vector, since moving
    // a std::vector keeps its buffer.
    EXPECT_EQ(moved.parameters.component_vtables, moved.component_vtables.data());
    EXPECT_STREQ(moved.parameters.logsinks[0].rotating_logfile.log_prefix, "sink-");
  }
  // No live blocks means the arena and the copy freed everything they took. No size mismatches
  // means each free matched the size of its allocation.
  EXPECT_EQ(counting.live_blocks(), 0u);
  EXPECT_EQ(counting.size_mismatches(), 0u);
}

// A count with a null array becomes 0 with a null array. A null worker_type stays null and is not
// replaced by "".
TEST(CopyConnectionParameters, NullArraysWithCountsCountAsNone) {
  ParameterArena arena;
  Worker_ConnectionParameters p = Worker_DefaultConnectionParameters();
  p.logsink_count = 4;
  p.component_vtable_count = 2;
  p.worker_type = nullptr;
  const CopiedConnectionParameters copy = CopyConnectionParameters(p, arena);
  EXPECT_EQ(copy.parameters.logsink_count, 0u);
  EXPECT_EQ(copy.parameters.logsinks, nullptr);
  EXPECT_EQ(copy.parameters.component_vtable_count, 0u);
  EXPECT_EQ(copy.parameters.component_vtables, nullptr);
  EXPECT_EQ(copy.parameters.worker_type, nullptr);
}

// The deleter lambda captures nothing, so it reaches the vector through this global.
std::vector<int>* g_deleted;

TEST(ParameterArena, RunsDeletersLastToFirst) {
  std::vector<int> deleted;
  g_deleted = &deleted;
  int ids[3] = {1, 2, 3};
  {
    ParameterArena arena;
    for (int& id : ids) arena.Add([](void* p) { g_deleted->push_back(*static_cast<int*>(p)); }, &id);
    // The moved-to arena takes all three deleters and the source reports size 0. Since {3, 2, 1}
    // holds each id once, each deleter runs once, from the moved-to arena.
    ParameterArena moved = std::move(arena);
    EXPECT_EQ(arena.size(), 0u);  // NOLINT(bugprone-use-after-move)
  }
  EXPECT_EQ(deleted, (std::vector<int>{3, 2, 1}));
}

// Field-wise, as padding bytes of a returned record are unspecified.
TEST(WithConnectionDefaults, ReplacesExactlyTheTenZeroFields) {
  Worker_ConnectionParameters zero;
  std::memset(&zero, 0, sizeof zero);
  // The ten fields checked below are each replaced because they start at zero.
  const Worker_ConnectionParameters got = WithConnectionDefaults(zero);
  EXPECT_EQ(got.network.tcp.multiplex_level, 32);
  EXPECT_EQ(got.network.tcp.send_buffer_size, 65536u);
  EXPECT_EQ(got.network.tcp.receive_buffer_size, 65536u);
  EXPECT_EQ(got.network.raknet.link_timeout_millis, 60000u);
  EXPECT_EQ(got.send_queue_capacity, 4096u);
  EXPECT_EQ(got.receive_queue_capacity, 4096u);
  EXPECT_EQ(got.log_message_queue_capacity, 256u);
  EXPECT_STREQ(got.protocol_logging.log_prefix, "protocol-log-");
  EXPECT_EQ(got.protocol_logging.max_log_files, 10u);
  EXPECT_EQ(got.protocol_logging.max_log_file_size_bytes, 1048576u);
  // Everything else stays zero: the record with those ten fields put back
  // to zero equals the zero record byte for byte.
  Worker_ConnectionParameters restored;
  std::memset(&restored, 0, sizeof restored);
  // These fields are copied from got rather than zeroed, so if WithConnectionDefaults changed any
  // of them, the memcmp below would fail.
  restored.worker_type = got.worker_type;
  restored.network.use_external_ip = got.network.use_external_ip;
  restored.network.connection_type = got.network.connection_type;
  restored.network.kcp = got.network.kcp;
  restored.network.modular_kcp = got.network.modular_kcp;
  restored.network.modular_tcp = got.network.modular_tcp;
  // Only no_delay is copied from tcp. Its multiplex level and both buffer sizes are among the ten
  // fields and stay zero here.
  restored.network.tcp.no_delay = got.network.tcp.no_delay;
  restored.network.connection_timeout_millis = got.network.connection_timeout_millis;
  restored.network.default_command_timeout_millis = got.network.default_command_timeout_millis;
  restored.built_in_metrics_report_period_millis = got.built_in_metrics_report_period_millis;
  restored.enable_protocol_logging_at_startup = got.enable_protocol_logging_at_startup;
  restored.logsink_count = got.logsink_count;
  restored.logsinks = got.logsinks;
  restored.enable_logging_at_startup = got.enable_logging_at_startup;
  restored.enable_dynamic_components = got.enable_dynamic_components;
  restored.thread_affinity = got.thread_affinity;
  restored.component_vtable_count = got.component_vtable_count;
  restored.component_vtables = got.component_vtables;
  restored.default_component_vtable = got.default_component_vtable;
  EXPECT_EQ(std::memcmp(&restored, &zero, sizeof zero), 0);

  // Non-zero values stay.
  Worker_ConnectionParameters p = Worker_DefaultConnectionParameters();
  // Each of these fields is non-zero, so WithConnectionDefaults must leave it untouched.
  p.send_queue_capacity = 1;
  p.network.tcp.multiplex_level = 2;
  p.protocol_logging.max_log_files = 3;
  p.protocol_logging.log_prefix = "mine-";
  const Worker_ConnectionParameters kept = WithConnectionDefaults(p);
  EXPECT_EQ(kept.send_queue_capacity, 1u);
  EXPECT_EQ(kept.network.tcp.multiplex_level, 2);
  EXPECT_EQ(kept.protocol_logging.max_log_files, 3u);
  EXPECT_STREQ(kept.protocol_logging.log_prefix, "mine-");
}

TEST(WithLocatorDefaults, FillsTheLogSettings) {
  Worker_LocatorParameters p;
  std::memset(&p, 0, sizeof p);
  // A zeroed record gets "locator-log-", 10 files and 1048576 bytes. Values that are already set
  // are kept.
  Worker_LocatorParameters got = WithLocatorDefaults(p);
  EXPECT_STREQ(got.logging.log_prefix, "locator-log-");
  EXPECT_EQ(got.logging.max_log_files, 10u);
  EXPECT_EQ(got.logging.max_log_file_size_bytes, 1048576u);
  p.logging = {"mine-", 2, 3};
  got = WithLocatorDefaults(p);
  EXPECT_STREQ(got.logging.log_prefix, "mine-");
  EXPECT_EQ(got.logging.max_log_files, 2u);
  EXPECT_EQ(got.logging.max_log_file_size_bytes, 3u);
}

}  // namespace
