// Run: sh scripts/fuzz.sh connection_dispatch_fuzz 300
//
// Frames from a hostile peer into a connection manager's dispatch. Byte 0
// picks the receiver (bits 0-1: 0 a negotiating client record, 1 a server
// record waiting for its client, 2 a pending negotiation of an accepted
// transport) and, with bit 2, first feeds it a valid negotiation message
// (the server's answer, or a request with the registered token) cut into
// chunks. The rest is a sequence of steps {op, length, bytes}: op 0 sends
// the bytes as a raw payload, op 1 as a negotiation chunk whose index and
// last flag come from the length byte, op 2 runs the tick. The frames go
// where the transport callbacks would send them (record first, then pending
// negotiation). The reassemblers never hold much more than the negotiation
// limit, and whatever the protocol received is popped each step. Each input's
// work is proportional to its size, so the limit itself (1 MiB) is reached
// only by the unit tests; nothing but the logger outlives an input, so
// libFuzzer's leak check stays on.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "net/modular/connection/connection_impl.h"
#include "net/modular/connection/connection_manager.h"
#include "net/modular/connection/connection_record.h"
#include "net/modular/connection/control_frame.h"
#include "net/modular/connection/handshake_fragments.h"
#include "net/modular/connection/pass_through_protocol.h"
#include "net/modular/connection/settings_reconciliation.h"

namespace {

using namespace shunt::connection;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Takes every line, so that each log path formats its peer's text.
class NullSink : public logging::Logsink {
 public:
  void Write(const logging::LogData&) override {}
};

// One logger for the whole run: a logger that ends leaves a note for every
// thread that logged through it, cleared only when that thread next logs, so
// a logger per input would leave each input with more allocations than frees
// and libFuzzer would scan for leaks after nearly every input.
std::shared_ptr<logging::Logger> TheLogger() {
  static const auto logger = [] {
    auto made = std::make_shared<logging::Logger>();
    made->AddSink(logging::SinkEntry{[](logging::Categories, logging::Level) { return true; },
                                     usl::MakeUnique<NullSink>()});
    return made;
  }();
  return logger;
}

shunt::NegotiationLimits Limits() {
  return shunt::NegotiationLimits{4, 4, 10, true, 1 << 20, 1 << 20, 1 << 12, 5000, 1000, 60000,
                                  3000, 1.0f, 1000, 3, 9, 1 << 20, 1 << 18, 1 << 24};
}

shunt::NegotiationRequest Request() {
  shunt::NegotiationRequest request;
  request.session_token = "token";
  request.requested_settings.kcp_settings =
      shunt::KcpSettings{{false, false, false, 1, 10, 30}, {false, false, false, 1, 10, 30}};
  request.support = shunt::LocalProtocolSupport();
  return request;
}

struct Harness {
  static constexpr std::uint64_t kId = 42;

  std::shared_ptr<logging::Logger> logger = TheLogger();
  std::shared_ptr<InternalMetrics> metrics = usl::MakeShared<InternalMetrics>();
  ServerConnectionRegistry registry{metrics};
  connection_test::PassThroughFactory factory;
  shunt::NegotiationLimits limits = Limits();
  ConnectionManager manager{factory, &limits, registry, nullptr, nullptr, logger, metrics};
  connection_test::NullCallbacks callbacks;

  std::shared_ptr<ConnectionImpl> NewConnection(bool server) {
    return usl::MakeShared<ConnectionImpl>(logger, usl::MakeShared<InternalMetrics>(), metrics,
                                           ProtocolLogSettings{}, server, &callbacks, nullptr);
  }

  void AddClient() {
    auto record = usl::MakeUnique<ConnectionRecord>(false, *metrics);
    record->connection = NewConnection(false);
    record->connection->Transport() = usl::MakeUnique<connection_test::NullTransport>(kId, false);
    record->session_token = "token";
    record->settings = Request().requested_settings;
    record->negotiation = usl::MakeUnique<PendingNegotiation>();
    record->state = ConnectionState::Negotiating;
    record->deadline.Start(30000);
    manager.AdoptRecordForTesting(kId, std::move(record));
  }
  void AddPending() {
    ServerConnectionParameters parameters;
    parameters.session_token = "token";
    parameters.initial_configuration.worker_id = "w";
    registry.Register(parameters, &callbacks, logger, usl::MakeShared<InternalMetrics>(), {});
    auto pending = usl::MakeUnique<PendingNegotiation>();
    pending->transport = usl::MakeUnique<connection_test::NullTransport>(kId, false);
    pending->deadline.Start(5000);
    manager.AdoptPendingForTesting(kId, std::move(pending));
  }
  // A server record waiting for its client, filed as if a first request
  // had brought it over (a request is complete, so chunks re-answer it).
  void AddServer() {
    AddPending();
    for (const ByteBuffer& frame : Frames(shunt::EncodeNegotiationRequest(Request()).Value()))
      Feed(ByteSpan(frame.data(), frame.size()));
  }

  static std::vector<ByteBuffer> Frames(const shunt::NegotiationBytes& message) {
    std::vector<ByteBuffer> frames;
    for (const HandshakeChunk& chunk :
         FragmentMessage(ByteSpan(message.data(), message.size()), 1199)) {
      ControlFrame frame{0, false, ControlFrame::Payload(chunk)};
      ByteBuffer buffer;
      if (ControlFrame::Serialize(frame, buffer)) frames.push_back(std::move(buffer));
    }
    return frames;
  }

  void Feed(ByteSpan bytes) {
    ConnectionManager::Payload payload(bytes.begin(), bytes.end());
    if (ConnectionRecord* record = manager.FindRecord(kId)) {
      manager.DispatchData(record, nullptr, payload, 0);
    } else if (PendingNegotiation* pending = manager.FindPending(kId)) {
      manager.DispatchData(nullptr, pending, payload, 0);
    }
    CheckBounds(bytes.size());
  }

  void CheckBounds(std::size_t last_frame) {
    const std::uint64_t bound = kMaxNegotiationPayloadBytes + 32 + last_frame;
    if (ConnectionRecord* record = manager.FindRecord(kId)) {
      if (record->negotiation) Check(record->negotiation->reassembler.BufferedBytes() <= bound);
      while (record->connection->PopReceived()) {
      }
    } else if (PendingNegotiation* pending = manager.FindPending(kId)) {
      Check(pending->reassembler.BufferedBytes() <= bound);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ByteSpan input(data, size);
  Harness harness;
  const unsigned receiver = input[0] & 3;
  const bool negotiate_first = (input[0] & 4) != 0;
  input = input.subspan(1);
  if (receiver == 0) {
    harness.AddClient();
    if (negotiate_first) {
      auto response = shunt::ReconcileProtocolSettings(harness.limits, Request(), {});
      response.Value().initial_configuration.worker_id = "w";
      for (const ByteBuffer& frame :
           Harness::Frames(shunt::EncodeNegotiationResponse(response).Value()))
        harness.Feed(ByteSpan(frame.data(), frame.size()));
    }
  } else if (receiver == 1) {
    harness.AddServer();
  } else {
    harness.AddPending();
    if (negotiate_first) {
      for (const ByteBuffer& frame :
           Harness::Frames(shunt::EncodeNegotiationRequest(Request()).Value()))
        harness.Feed(ByteSpan(frame.data(), frame.size()));
    }
  }

  while (input.size() >= 2) {
    const std::uint8_t op = input[0] % 3;
    const std::uint8_t parameter = input[1];
    input = input.subspan(2);
    if (op == 2) {
      harness.manager.Tick();
      continue;
    }
    // A length byte, then the bytes.
    if (input.empty()) break;
    const std::size_t length = std::min<std::size_t>(input[0], input.size() - 1);
    const ByteSpan bytes = input.subspan(1, length);
    input = input.subspan(1 + length);
    if (op == 0) {
      harness.Feed(bytes);
      continue;
    }
    ControlFrame frame{0, false,
                       ControlFrame::Payload(HandshakeChunk{(parameter & 0x40) != 0,
                                                            parameter & 0x3Fu, bytes})};
    ByteBuffer buffer;
    if (ControlFrame::Serialize(frame, buffer)) harness.Feed(ByteSpan(buffer.data(), buffer.size()));
  }
  return 0;
}
