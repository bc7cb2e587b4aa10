/*
 * Deep-copies the caller's connection parameters, fills their defaults and formats them for the
 * log. Worker_DefaultConnectionParameters builds a record whose option pointers refer to this
 * file's static records. CopyConnectionParameters moves every string and option record of the
 * caller's record into a ParameterArena, so that the copy no longer points into caller memory. The
 * arena keeps (deleter, pointer) pairs and frees them in reverse order. WithConnectionDefaults and
 * WithLocatorDefaults return flat copies in which zero or null fields become the header's
 * defaults; they share their pointers with the source.
 */
#include "worker/connection_parameters.h"

#include <cstring>
#include <string_view>

namespace {

constexpr Worker_HeartbeatParameters kDefaultHeartbeat = {10000, 60000};
constexpr Worker_FlowControlParameters kDefaultFlowControl = {262144, 262144};

// One shared record for both directions of the modular KCP defaults; its fields are copied by
// value into each direction.
constexpr Worker_KcpTransportParameters kDefaultKcpTransport = {1, 1, 1, 1, 10};

template <class T>
const T* CopyOption(const T* option, ParameterArena& arena) {
  // A null option stays null, so an unset option never gains an arena entry.
  return option == nullptr ? nullptr : arena.CopyRecord(*option);
}

// Writes the digits least significant first, then pops them in reverse. For 4096 the buffer fills
// with 6,9,0,4 and the output reads "4096". The do-while emits "0" for zero. Twenty slots suffice
// because the largest 64-bit value has twenty decimal digits.
void AppendDecimal(usl::string& out, std::uint64_t value) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

std::string_view SecurityName(std::uint8_t security_type) {
  // Only 0 and 1 have names; any other byte shows as "UNKNOWN" rather than failing.
  switch (security_type) {
    case 0:
      return "Insecure";
    case 1:
      return "(D)TLS";
    default:
      return "UNKNOWN";
  }
}

}  // namespace

extern "C" WORKER_API Worker_ConnectionParameters Worker_DefaultConnectionParameters(void) {
  Worker_ConnectionParameters p;
  // Zeroing first leaves every field not set below at zero or null, including the padding and the
  // fields of unused transports.
  std::memset(&p, 0, sizeof p);
  p.worker_type = "";
  Worker_NetworkParameters& n = p.network;
  n.use_external_ip = 0;
  n.connection_type = WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP;
  n.raknet.link_timeout_millis = 60000;
  n.tcp.multiplex_level = 32;
  n.tcp.send_buffer_size = 65536;
  n.tcp.receive_buffer_size = 65536;
  n.tcp.no_delay = 0;
  n.kcp.fast_retransmission = 1;
  n.kcp.early_retransmission = 1;
  n.kcp.non_concessional_flow_control = 1;
  n.kcp.multiplex_level = 1;
  n.kcp.update_interval_millis = 10;
  n.kcp.min_rto_millis = 10;
  n.kcp.send_window_size = 500;
  n.kcp.receive_window_size = 1000;
  n.kcp.enable_erasure_codec = 0;
  n.kcp.erasure_codec = {10, 2, 16};
  n.kcp.heartbeat = kDefaultHeartbeat;
  n.kcp.security_type = 1;
  n.modular_kcp.security_type = 1;
  n.modular_kcp.multiplex_level = 1;
  n.modular_kcp.downstream_kcp = kDefaultKcpTransport;
  n.modular_kcp.upstream_kcp = kDefaultKcpTransport;
  // These pointers refer to static storage and stay valid for the life of the program. A connect
  // replaces them with arena copies (CopyOption), so the copy does not depend on these statics
  // either.
  n.modular_kcp.downstream_heartbeat = &kDefaultHeartbeat;
  n.modular_kcp.upstream_heartbeat = &kDefaultHeartbeat;
  n.modular_kcp.flow_control = &kDefaultFlowControl;
  n.modular_tcp.security_type = 1;
  n.modular_tcp.multiplex_level = 1;
  n.modular_tcp.downstream_flush_delay_millis = 1;
  n.modular_tcp.upstream_flush_delay_millis = 1;
  n.modular_tcp.downstream_heartbeat = &kDefaultHeartbeat;
  n.modular_tcp.upstream_heartbeat = &kDefaultHeartbeat;
  n.modular_tcp.flow_control = &kDefaultFlowControl;
  n.connection_timeout_millis = 60000;
  n.default_command_timeout_millis = 5000;
  p.send_queue_capacity = kDefaultQueueCapacity;
  p.receive_queue_capacity = kDefaultQueueCapacity;
  p.log_message_queue_capacity = kDefaultLogMessageQueueCapacity;
  p.built_in_metrics_report_period_millis = 5000;
  p.protocol_logging = {kDefaultProtocolLogPrefix, kDefaultMaxLogFiles,
                        kDefaultMaxLogFileSizeBytes};
  return p;
}

ParameterArena& ParameterArena::operator=(ParameterArena&& other) noexcept {
  // The self-check keeps Clear from freeing the entries about to be taken. Clearing `other`
  // afterwards leaves it truly empty, so its destructor cannot run the moved deleters a second
  // time.
  if (this != &other) {
    Clear();
    entries_ = std::move(other.entries_);
    other.entries_.clear();
  }
  return *this;
}

void ParameterArena::Add(Deleter deleter, void* pointer) {
  // If push_back throws, the pointer is freed here before the exception propagates. Callers such
  // as CopyRecord have already released their own ownership, so nothing else would free it.
  try {
    entries_.push_back({deleter, pointer});
  } catch (...) {
    deleter(pointer);
    throw;
  }
}

const char* ParameterArena::CopyString(const char* text) {
  // Precondition: `text` is non-null, because strlen needs a string. The size counts the
  // terminating NUL, so "abc" gives 4. With an 8-byte size_t the block is 12 bytes.
  const std::size_t size = std::strlen(text) + 1;
  // The size goes in front so that the deleter can hand it back to the hook.
  auto* block = static_cast<char*>(usl::Allocate(sizeof(std::size_t) + size));
  // memcpy stores and reads the size whatever the block's alignment; the caller gets the byte just
  // past it.
  std::memcpy(block, &size, sizeof size);
  std::memcpy(block + sizeof size, text, size);
  Add(
      [](void* p) {
        std::size_t n;
        std::memcpy(&n, p, sizeof n);
        usl::Deallocate(p, sizeof n + n);
      },
      block);
  return block + sizeof size;
}

void ParameterArena::Clear() {
  // Each entry is popped before its deleter runs, so a deleter never sees its own entry still in
  // the list. Entries go in the reverse order of their addition.
  while (!entries_.empty()) {
    const Entry entry = entries_.back();
    entries_.pop_back();
    entry.deleter(entry.pointer);
  }
}

CopiedConnectionParameters CopyConnectionParameters(const Worker_ConnectionParameters& source,
                                                    ParameterArena& arena) {
  CopiedConnectionParameters copy;
  Worker_ConnectionParameters& p = copy.parameters;
  // The flat copy comes first; each pointer field below is then redirected to owned storage. A
  // field that is not redirected still points wherever the source did.
  p = source;

  // A non-null array with a zero count, or a count with a null array, both become "no vtables", so
  // the count and the pointer always agree in the copy.
  if (source.component_vtable_count != 0 && source.component_vtables != nullptr) {
    copy.component_vtables.assign(source.component_vtables,
                                  source.component_vtables + source.component_vtable_count);
    // The record points into the vector's buffer. Returning the copy by value moves the vector,
    // and that keeps the same buffer.
    p.component_vtables = copy.component_vtables.data();
  } else {
    p.component_vtable_count = 0;
    p.component_vtables = nullptr;
  }
  // A null default vtable stays null from the flat copy.
  if (source.default_component_vtable != nullptr) {
    copy.default_component_vtable =
        usl::MakeUnique<Worker_ComponentVtable>(*source.default_component_vtable);
    p.default_component_vtable = copy.default_component_vtable.get();
  }

  if (source.logsink_count != 0 && source.logsinks != nullptr) {
    copy.logsinks.assign(source.logsinks, source.logsinks + source.logsink_count);
    for (Worker_LogsinkParameters& sink : copy.logsinks) {
      // Only rotating-file sinks carry a string; other sink types keep their fields exactly as the
      // caller gave them.
      if (sink.logsink_type != WORKER_LOGSINK_TYPE_ROTATING_FILE) continue;
      Worker_RotatingFileLogsinkParameters& file = sink.rotating_logfile;
      // A null prefix becomes an arena copy of the default, so every rotating-file sink in the
      // copy owns a non-null prefix.
      file.log_prefix = arena.CopyString(file.log_prefix != nullptr ? file.log_prefix
                                                                    : kDefaultProtocolLogPrefix);
      if (file.max_log_files == 0) file.max_log_files = kDefaultMaxLogFiles;
      if (file.max_log_file_size_bytes == 0) file.max_log_file_size_bytes = kDefaultMaxLogFileSizeBytes;
    }
    p.logsinks = copy.logsinks.data();
  } else {
    p.logsink_count = 0;
    p.logsinks = nullptr;
  }

  // A null worker type stays null here; the null check keeps CopyString's strlen off a null
  // pointer.
  if (source.worker_type != nullptr) p.worker_type = arena.CopyString(source.worker_type);
  if (source.protocol_logging.log_prefix != nullptr) {
    p.protocol_logging.log_prefix = arena.CopyString(source.protocol_logging.log_prefix);
  }

  // Each option is read from `p`, which still holds the caller's pointer at this point, and is
  // replaced by an owned copy or left null.
  Worker_ModularKcpParameters& kcp = p.network.modular_kcp;
  kcp.downstream_erasure_codec = CopyOption(kcp.downstream_erasure_codec, arena);
  kcp.upstream_erasure_codec = CopyOption(kcp.upstream_erasure_codec, arena);
  kcp.downstream_heartbeat = CopyOption(kcp.downstream_heartbeat, arena);
  kcp.upstream_heartbeat = CopyOption(kcp.upstream_heartbeat, arena);
  kcp.flow_control = CopyOption(kcp.flow_control, arena);
  Worker_ModularTcpParameters& tcp = p.network.modular_tcp;
  tcp.downstream_heartbeat = CopyOption(tcp.downstream_heartbeat, arena);
  tcp.upstream_heartbeat = CopyOption(tcp.upstream_heartbeat, arena);
  tcp.flow_control = CopyOption(tcp.flow_control, arena);
  return copy;
}

Worker_ConnectionParameters WithConnectionDefaults(const Worker_ConnectionParameters& source) {
  // Only a flat copy: the result points at the same strings and records as `source`, which must
  // outlive it.
  Worker_ConnectionParameters p = source;
  // Takes the value's type as given, so the 8-bit TCP multiplex level is compared and set as a
  // std::uint8_t. For example, a send_queue_capacity of 0 becomes 4096 and 100 stays 100.
  auto default_if_zero = [](auto& field, auto value) {
    if (field == 0) field = value;
  };
  default_if_zero(p.network.tcp.multiplex_level, std::uint8_t{32});
  default_if_zero(p.network.tcp.send_buffer_size, 65536u);
  default_if_zero(p.network.tcp.receive_buffer_size, 65536u);
  default_if_zero(p.network.raknet.link_timeout_millis, 60000u);
  default_if_zero(p.send_queue_capacity, kDefaultQueueCapacity);
  default_if_zero(p.receive_queue_capacity, kDefaultQueueCapacity);
  default_if_zero(p.log_message_queue_capacity, kDefaultLogMessageQueueCapacity);
  // The default prefix is a string literal of static lifetime, so no ownership is involved.
  if (p.protocol_logging.log_prefix == nullptr) {
    p.protocol_logging.log_prefix = kDefaultProtocolLogPrefix;
  }
  default_if_zero(p.protocol_logging.max_log_files, kDefaultMaxLogFiles);
  default_if_zero(p.protocol_logging.max_log_file_size_bytes, kDefaultMaxLogFileSizeBytes);
  return p;
}

Worker_LocatorParameters WithLocatorDefaults(const Worker_LocatorParameters& source) {
  Worker_LocatorParameters p = source;
  if (p.logging.log_prefix == nullptr) p.logging.log_prefix = kDefaultLocatorLogPrefix;
  if (p.logging.max_log_files == 0) p.logging.max_log_files = kDefaultMaxLogFiles;
  if (p.logging.max_log_file_size_bytes == 0) {
    p.logging.max_log_file_size_bytes = kDefaultMaxLogFileSizeBytes;
  }
  return p;
}

usl::string FormatConnectionParameters(const Worker_ConnectionParameters& parameters) {
  const Worker_NetworkParameters& n = parameters.network;
  std::string_view type_name = "UNKNOWN";
  std::uint64_t multiplex_level = 0;
  std::string_view security = "UNKNOWN";
  // An unlisted connection type keeps "UNKNOWN" for both the type and the security, and 0 for the
  // multiplex level.
  switch (n.connection_type) {
    case WORKER_NETWORK_CONNECTION_TYPE_TCP:
      type_name = "Tcp";
      multiplex_level = n.tcp.multiplex_level;
      security = "Insecure";
      break;
    case WORKER_NETWORK_CONNECTION_TYPE_RAKNET:
      type_name = "RakNet";
      // RakNet always reports the fixed level 31, whatever its parameters hold.
      multiplex_level = 31;
      security = "Insecure";
      break;
    case WORKER_NETWORK_CONNECTION_TYPE_KCP:
      type_name = "Kcp";
      multiplex_level = n.kcp.multiplex_level;
      security = SecurityName(n.kcp.security_type);
      break;
    case WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP:
      type_name = "ModularKcp";
      multiplex_level = n.modular_kcp.multiplex_level;
      security = SecurityName(n.modular_kcp.security_type);
      break;
    case WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP:
      type_name = "ModularTcp";
      multiplex_level = n.modular_tcp.multiplex_level;
      security = SecurityName(n.modular_tcp.security_type);
      break;
    default:
      break;
  }
  usl::string out;
  // Room for a line of the usual length, so the appends below do not reallocate.
  out.reserve(160);
  out.append("use_external_ip: ").append(n.use_external_ip != 0 ? "true" : "false");
  out.append(", connection_type: ").append(type_name);
  out.append(", multiplex_level: ");
  AppendDecimal(out, multiplex_level);
  out.append(", security_type: ").append(security);
  out.append(", send_queue_capacity: ");
  AppendDecimal(out, parameters.send_queue_capacity);
  out.append(", receive_queue_capacity: ");
  AppendDecimal(out, parameters.receive_queue_capacity);
  return out;
}
