// Run: sh scripts/fuzz.sh network_receive_fuzz 300
//
// Feeds each input to the worker network layer as received transport
// messages, the way the modular stack's dispatcher thread delivers them: the
// first byte says into how many messages the rest is cut (at positions taken
// from the following bytes), each is parsed into its own arena and rendered
// as a schema-data line (the logger accepts everything), then the pipeline's
// side takes every item out again and reads it. The receive queue has room
// for four items, so a run also holds memory to what one input sent.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "logging/logger.h"
#include "metrics/instances.h"
#include "worker/network_layer.h"

namespace {

namespace proto = pbio_temporary::solvenmark::protocol;

class DiscardingSink : public logging::Logsink {
 public:
  void Write(const logging::LogData&) override {}
};

// The layer and its transport stand-in: a sink target without threads.
struct Setup {
  Setup() : metrics(usl::MakeShared<InternalMetrics>()), layer(*metrics, 4, 4) {
    auto logger = usl::MakeShared<logging::Logger>();
    logging::SinkEntry entry;
    entry.filter = logging::Filter::CategoryLevel(logging::Categories(std::uint8_t{0xff}),
                                                  logging::Level::kDebug);
    entry.sink = usl::MakeUnique<DiscardingSink>();
    logger->AddSink(std::move(entry));
    layer.AttachTransport(nullptr, logger);
  }
  std::shared_ptr<InternalMetrics> metrics;
  NetworkLayer layer;
};

void Read(const NetworkLayer::RecvQueueItem& item) {
  const proto::ToWorker message = item.view();
  (void)message.which_message();
  if (message.has_op_codes()) {
    for (proto::ToWorker code : message.op_codes().second.code_list()) (void)code.which_message();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup* setup = new Setup();
  NetworkLayer& layer = setup->layer;
  if (size == 0) return 0;
  const std::size_t pieces = 1 + data[0] % 4;
  ++data;
  --size;
  std::size_t start = 0;
  for (std::size_t i = 0; i < pieces; ++i) {
    std::size_t end = size;
    if (i + 1 < pieces && i < size) end = start + (data[i] % (size - start + 1));
    if (end < start) end = start;
    layer.DeliverReceived(TransportMessageBytes(data + start, data + end));
    start = end;
  }
  for (std::size_t i = 0; i < pieces; ++i) {
    std::optional<NetworkLayer::RecvQueueItem> item = layer.ReceiveNext();
    if (!item) std::abort();
    Read(*item);
  }
  return 0;
}
