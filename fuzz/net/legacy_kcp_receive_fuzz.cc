// Feeds session payloads into a live legacy KCP connection (two data
// streams, no update thread): its packet input, the control stream, taking
// messages out with the budget and the reassembly, the pump, and Receive of
// whatever it delivers. Every input gets a fresh connection.
//
// Input: a settings byte (bit 0: FEC (3, 2) under the streams), then records
// of [op][length][length bytes]. Op bit 7 set hands the bytes over as one
// payload; clear wraps them first as one KCP data segment on stream op % 3
// (the harness numbers the segments of each stream), so that the fuzzer
// reaches the fragments and control messages easily. With FEC, op bit 6
// clear also frames the payload as the next FEC original packet (big-endian
// group id, index, length). After each record the
// connection takes messages out and pumps; delivered messages are received.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "logging/logger.h"
#include "metrics/catalogue.h"
#include "net/legacy/transport/kcp_connection.h"
#include "net/legacy/transport/kcp_session.h"

namespace {

using shunt::transport::KcpDatagramPath;
using shunt::transport::KcpTransportSettings;
using shunt::transport::detail::KcpConnection;

// What the connection sends is lost.
class NullPath : public KcpDatagramPath {
 public:
  std::uint64_t MaxPayloadSize() override { return 1187; }
  void Send(shunt::datagram::DatagramBuffer) override {}
  void Receive(std::uint64_t, const PayloadHandler&) override {}
};

void Put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* logger = new logging::Logger();
  static auto* metrics = [] {
    auto* made = new std::shared_ptr<InternalMetrics>(usl::MakeShared<InternalMetrics>());
    EnableMetricGroup(std::span<MetricInstance>((*made)->data(), (*made)->size()),
                      metric_groups::kcp_transport);
    shunt::protocol::KcpInitAllocatorOnce();
    return made;
  }();
  if (size < 1) return 0;
  KcpTransportSettings settings;
  settings.multiplex_level = 2;
  settings.send_window_size = 32;
  settings.receive_window_size = 32;
  if ((data[0] & 1) != 0) settings.erasure_codec = shunt::transport::KcpErasureCodec{3, 2, 4};
  auto path = usl::MakeUnique<NullPath>();
  if (!shunt::transport::SetUpKcpFec(*path, settings,
                                     std::span<MetricInstance>((*metrics)->data(), (*metrics)->size())))
    return 0;
  auto made = KcpConnection::Create(settings, *logger, std::move(path), *metrics);
  if (!made) return 0;
  KcpConnection& connection = *made.Value();
  std::uint32_t next_sn[3] = {};
  std::uint32_t fec_packet = 0;
  std::size_t at = 1;
  while (at + 2 <= size) {
    const std::uint8_t op = data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
    const std::uint8_t* bytes = data + at + 2;
    at += 2 + length;
    shunt::datagram::DatagramBuffer payload;
    if ((op & 128) != 0) {
      payload = shunt::datagram::DatagramBuffer(bytes, bytes + length);
    } else {
      const std::uint32_t stream = op % 3;
      payload.resize(24 + length);
      std::uint8_t* header = payload.data();
      Put32(header, stream);
      header[4] = 81;  // push
      header[5] = 0;   // the last segment of its message
      header[6] = 128;
      header[7] = 0;
      Put32(header + 8, 0);
      Put32(header + 12, next_sn[stream]++);
      Put32(header + 16, 0);
      Put32(header + 20, static_cast<std::uint32_t>(length));
      if (length != 0) std::memcpy(header + 24, bytes, length);
    }
    if (settings.erasure_codec && (op & 64) == 0) {
      const std::size_t inner = payload.size();
      shunt::datagram::DatagramBuffer framed(7 + inner);
      const std::uint32_t group = fec_packet / 3;
      framed[0] = static_cast<std::uint8_t>(group >> 24);
      framed[1] = static_cast<std::uint8_t>(group >> 16);
      framed[2] = static_cast<std::uint8_t>(group >> 8);
      framed[3] = static_cast<std::uint8_t>(group);
      framed[4] = static_cast<std::uint8_t>(fec_packet % 3);
      framed[5] = static_cast<std::uint8_t>(inner >> 8);
      framed[6] = static_cast<std::uint8_t>(inner);
      if (inner != 0) std::memcpy(framed.data() + 7, payload.data(), inner);
      payload = std::move(framed);
      ++fec_packet;
    }
    if (!connection.OnPayload(payload) || !connection.TakeMessagesOut() ||
        !connection.send_queue().Pump()) {
      connection.EndAfterError();
      break;
    }
    while (connection.queued_messages() > 0) {
      if (!connection.Receive()) break;
    }
  }
  return 0;
}
