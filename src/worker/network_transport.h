#pragma once
// The seam between the network layer and a connected transport.
//
// `NetworkTransport` is what the network layer (network_layer.h) asks of a
// transport once connected: take one serialized worker-to-runtime message
// with its routing key, flush, shut down, report its metrics. The modular
// stack's connection stands behind it in the library; tests put a scripted
// transport there (tests/support/scripted_transport.h) to inject runtime
// messages and capture what the worker sends, without sockets.
//
// `NetworkTransportSink` is the other direction: what the transport delivers
// to the layer, received message bytes one message per call and, once, the
// end of the connection.
//
// Threads: Send and Flush are called by the layer's send thread only;
// Shutdown by whichever thread records the connection's final status (any,
// possibly several, possibly from inside DeliverDisconnect); CollectMetrics
// by the one metrics collector. A transport delivers from one thread at a
// time (the modular stack's dispatcher thread), and may block in
// DeliverReceived while the layer's receive queue is full.

#include <cstdint>
#include <span>

#include "foundation/result.h"
#include "foundation/small_devector.h"
#include "metrics/instances.h"
#include "net/core/error_codes.h"

// One received message as the transport hands it over.
using TransportMessageBytes = usl::small_devector<std::uint8_t>;
using TransportSendResult = Result<result_detail::PlaceholderT, shunt::ErrorCode>;

class NetworkTransportSink {
 public:
  // One received message; blocks while the receive queue is full.
  virtual void DeliverReceived(TransportMessageBytes&& bytes) = 0;
  // The transport has ended, with its reason; at most once.
  virtual void DeliverDisconnect(const shunt::TransportError& reason) = 0;

 protected:
  ~NetworkTransportSink() = default;
};

class NetworkTransport {
 public:
  virtual ~NetworkTransport() = default;

  // Hands one serialized message over; the routing key picks the stream that
  // carries it. May wait while the peer cannot take more. An error ends the
  // connection with that error.
  virtual TransportSendResult Send(std::span<const std::uint8_t> bytes,
                                   std::uint64_t routing_key) = 0;
  // Pushes out what earlier sends left buffered.
  virtual void Flush() = 0;
  // Starts closing the transport; called again, it does nothing more. A
  // transport that reports its end calls DeliverDisconnect once it is closed
  // (possibly from inside this call), and the layer waits for that.
  virtual void Shutdown() = 0;
  virtual bool ReportsDisconnect() const = 0;
  // Appends the transport's metrics since the previous call.
  virtual void CollectMetrics(MetricsSnapshot& snapshot) = 0;
};
