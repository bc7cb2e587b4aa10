#pragma once
// A datagram layer whose sends go into a DatagramPipe from one local address,
// for tests, benchmarks and fuzz targets of the datagram sessions. Header-only.
// Sends may come from several threads (the pipe has its own mutex).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "net/datagram/datagram_layer.h"
#include "support/datagram_pipe.h"

class PipeDatagramLayer : public shunt::datagram::DatagramLayer {
 public:
  PipeDatagramLayer(DatagramPipe& pipe, shunt::netcore::Address local,
                    std::size_t max_datagram_size = 1200)
      : pipe_(pipe), local_(std::move(local)), max_(max_datagram_size) {}

  std::size_t MaxDatagramSize() const override { return max_; }
  Status SendTo(const shunt::netcore::Address& destination,
                std::span<const unsigned char> datagram) override {
    pipe_.Send(local_, destination, datagram);
    sends_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  Status Flush() override {
    flushes_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }

  const shunt::netcore::Address& local() const { return local_; }
  void set_local(shunt::netcore::Address local) { local_ = std::move(local); }
  std::uint64_t sends() const { return sends_.load(); }
  std::uint64_t flushes() const { return flushes_.load(); }

 private:
  DatagramPipe& pipe_;
  shunt::netcore::Address local_;
  std::size_t max_;
  std::atomic<std::uint64_t> sends_{0};
  std::atomic<std::uint64_t> flushes_{0};
};

// As PipeDatagramLayer, and Receive takes the oldest datagram that the pipe
// holds for the local address (WOULD_BLOCK when there is none); the datagram
// stays valid until the next Receive. For one receiving thread.
class ReceivingPipeDatagramLayer : public PipeDatagramLayer {
 public:
  ReceivingPipeDatagramLayer(DatagramPipe& pipe, shunt::netcore::Address local,
                             std::size_t max_datagram_size = 1200)
      : PipeDatagramLayer(pipe, std::move(local), max_datagram_size), pipe_(pipe) {}

  shunt::netcore::NetResult<shunt::datagram::Datagram> Receive(
      const shunt::datagram::ReceiveOptions& /*options*/) override {
    auto datagram = pipe_.Receive(local());
    if (!datagram) {
      return shunt::netcore::NetError(shunt::netcore::ErrorCode::WOULD_BLOCK, "no datagram");
    }
    source_ = std::move(datagram->from);
    bytes_ = std::move(datagram->bytes);
    return shunt::datagram::Datagram{&source_, bytes_};
  }
  shunt::netcore::NetResult<shunt::netcore::Address> LocalAddress() override { return local(); }

 private:
  DatagramPipe& pipe_;
  shunt::netcore::Address source_;
  std::vector<std::uint8_t> bytes_;
};
