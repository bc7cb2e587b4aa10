#pragma once
// Fixtures shared by the datagram session tests: datagram layers over the
// in-memory pipe and over a loopback UDP socket, callbacks that record what a
// manager reports, metric readings, and throwaway certificates made with the
// openssl command. Loggers that keep their lines are test_support::LogCapture.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.h"
#include "metrics/catalogue.h"
#include "metrics/instances.h"
#include "net/core/socket.h"
#include "net/datagram/datagram_layer.h"
#include "net/datagram/session_manager.h"
#include "support/datagram_pipe.h"
#include "support/log_capture.h"
#include "support/pipe_datagram_layer.h"

namespace datagram_test {

using shunt::datagram::DatagramBuffer;
using shunt::netcore::Address;

DatagramBuffer Bytes(std::string_view text);
std::string Text(const DatagramBuffer& buffer);

using ::PipeDatagramLayer;

// A datagram layer over a non-blocking UDP socket bound to a loopback port.
class UdpDatagramLayer : public shunt::datagram::DatagramLayer {
 public:
  explicit UdpDatagramLayer(std::string_view host = "127.0.0.1");

  std::size_t MaxDatagramSize() const override { return max_; }
  Status SendTo(const Address& destination, std::span<const unsigned char> datagram) override;
  Status Flush() override { return {}; }

  const Address& local() const { return local_; }
  // False when the socket could not be made or bound (no such family here).
  bool ok() const { return ok_; }
  // Reads every waiting datagram into the callback; returns how many.
  std::size_t Poll(const std::function<void(const Address&, DatagramBuffer)>& on_datagram);

 private:
  shunt::netcore::UdpSocket socket_;
  Address local_;
  std::size_t max_ = 1200;
  bool ok_ = false;
};

// Records what a manager reports. All methods may run on the manager's thread
// while a test thread reads through the accessors.
class RecordingCallbacks : public shunt::datagram::SessionManager::Callbacks {
 public:
  using Session = shunt::datagram::Session;

  struct Closed {
    Session* session;
    shunt::ErrorCode code;
    std::string message;
  };
  struct Data {
    Session* session;
    std::string bytes;
  };

  void OnSessionEstablished(Session* session) override;
  void OnSessionClosed(Session* session, const ErrorT<shunt::ErrorCode>& error) override;
  void OnSessionData(Session* session, DatagramBuffer& payload) override;
  void OnSessionRemoved(Session* session) override;
  void OnTick() override;

  std::vector<Session*> established();
  std::vector<Closed> closed();
  std::vector<Data> data();
  std::vector<Session*> removed();
  std::vector<std::string> events();  // "established", "closed", "removed" in order
  std::size_t ticks();
  bool IsEstablished(Session* session);

  // Runs on the manager's thread for each payload, after recording it.
  std::function<void(Session*, const std::string&)> on_data;
  std::function<void(Session*)> on_established;

 private:
  std::mutex mutex_;
  std::vector<Session*> established_;
  std::vector<Closed> closed_;
  std::vector<Data> data_;
  std::vector<Session*> removed_;
  std::vector<std::string> events_;
  std::size_t ticks_ = 0;
};

// Current value of a counter or integer gauge of the udp group.
std::uint64_t Counter(InternalMetrics& metrics, const CounterAndRateHandle& handle);
std::uint64_t Gauge(InternalMetrics& metrics, const IntegerHandle& handle);

// Self-signed EC certificates and keys made once per process in a
// temporary folder with the openssl command.
struct TestCertificates {
  std::string directory;
  std::string server_cert_file, server_key_file;
  std::string server_cert, server_key;
  std::string other_cert, other_key;
  std::string encrypted_key;  // the server key under a pass phrase
};
const TestCertificates& Certificates();

// Runs a shell command; returns its exit status.
int RunCommand(const std::string& command);

}  // namespace datagram_test
