/*
 * Test helpers for the datagram session tests, serving as the definitions of the header's
 * declarations. Bytes and Text convert between text and DatagramBuffer. UdpDatagramLayer wraps a
 * non-blocking UDP socket, and Poll drains it into a callback. RecordingCallbacks stores each
 * manager report under one mutex and returns copies, so a test thread can read while the manager's
 * thread writes. Certificates runs the openssl command once per process to make keys and
 * certificates in a temporary folder, and deletes that folder at exit.
 */
#include "datagram_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "net/core/error_codes.h"

namespace datagram_test {

// The bytes are copied as they are, with no terminator, so Bytes("") yields an empty buffer.
DatagramBuffer Bytes(std::string_view text) {
  return DatagramBuffer(reinterpret_cast<const unsigned char*>(text.data()),
                        reinterpret_cast<const unsigned char*>(text.data()) + text.size());
}

std::string Text(const DatagramBuffer& buffer) {
  // Uses the buffer's size rather than a terminator, so zero bytes inside a payload are kept.
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

// --- UDP ---

UdpDatagramLayer::UdpDatagramLayer(std::string_view host) {
  // Any colon in the host is taken to mean an IPv6 literal; otherwise the socket is IPv4.
  const bool v6 = host.find(':') != std::string_view::npos;
  // An IPv6 layer reports the larger limit (1232 against 1200), and MaxDatagramSize returns this
  // value.
  max_ = v6 ? 1232 : 1200;
  auto socket = shunt::netcore::UdpSocket::Create(v6 ? shunt::netcore::AddressFamily::IPv6
                                                     : shunt::netcore::AddressFamily::IPv4);
  // Each early return leaves ok_ false, and Poll then returns 0 without touching the socket.
  if (!socket) return;
  socket_ = std::move(socket).Value();
  // Port 0 lets the system pick a free port; the address it chose is read back below into local_.
  if (!socket_.Bind(MakeTestAddress(host, 0))) return;
  // Non-blocking mode lets Poll end its loop once the queue is empty, instead of waiting.
  if (!socket_.SetBlockingMode(shunt::netcore::BlockingMode::NonBlocking)) return;
  auto local = socket_.LocalAddress();
  if (!local) return;
  local_ = local.Value();
  ok_ = true;
}

UdpDatagramLayer::Status UdpDatagramLayer::SendTo(const Address& destination,
                                                  std::span<const unsigned char> datagram) {
  auto sent = socket_.SendTo(destination, datagram);
  // Adds "send" as context to the socket's error; a successful send returns an empty Status.
  if (!sent) return sent.ErrorWithContext("send");
  return {};
}

std::size_t UdpDatagramLayer::Poll(
    const std::function<void(const Address&, DatagramBuffer)>& on_datagram) {
  std::size_t count = 0;
  if (!ok_) return 0;
  for (;;) {
    // A fresh buffer is made on each pass because the previous one was moved into the callback.
    DatagramBuffer buffer(65536);
    Address source;
    auto received = socket_.ReceiveFrom(&source, buffer.span());
    if (!received) {
      // A message-size error skips that one datagram and keeps reading. Any other failure,
      // including an empty queue on this non-blocking socket, ends the loop with the count so far.
      if (received.Error().code == shunt::netcore::ErrorCode::MESSAGE_SIZE) continue;
      return count;
    }
    // Shrinks the buffer from its 65536 bytes to the length actually received, before it is handed
    // on.
    buffer.resize(received.Value());
    ++count;
    on_datagram(source, std::move(buffer));
  }
}

// --- callbacks ---

void RecordingCallbacks::OnSessionEstablished(Session* session) {
  {
    // The lock covers only the recording, so that the hook below runs unlocked.
    std::lock_guard lock(mutex_);
    established_.push_back(session);
    events_.push_back("established");
  }
  // Called after the lock is released, so the hook can itself call the accessors (which take the
  // same non-recursive mutex) without deadlocking.
  if (on_established) on_established(session);
}

void RecordingCallbacks::OnSessionClosed(Session* session, const ErrorT<shunt::ErrorCode>& error) {
  std::lock_guard lock(mutex_);
  // The message is copied into a std::string so the record outlives the error object it came from.
  closed_.push_back({session, error.code, std::string(error.message.data(), error.message.size())});
  events_.push_back("closed");
}

void RecordingCallbacks::OnSessionData(Session* session, DatagramBuffer& payload) {
  // The payload is turned into text before locking, keeping the locked section short.
  const std::string bytes = Text(payload);
  {
    std::lock_guard lock(mutex_);
    data_.push_back({session, bytes});
  }
  // Like on_established, this hook runs outside the lock and receives the copied text, not the
  // buffer.
  if (on_data) on_data(session, bytes);
}

void RecordingCallbacks::OnSessionRemoved(Session* session) {
  std::lock_guard lock(mutex_);
  removed_.push_back(session);
  events_.push_back("removed");
}

void RecordingCallbacks::OnTick() {
  std::lock_guard lock(mutex_);
  ++ticks_;
}

std::vector<RecordingCallbacks::Session*> RecordingCallbacks::established() {
  std::lock_guard lock(mutex_);
  // Each accessor returns a copy made under the lock, so the caller gets a snapshot it can use
  // while the manager keeps recording.
  return established_;
}
std::vector<RecordingCallbacks::Closed> RecordingCallbacks::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}
std::vector<RecordingCallbacks::Data> RecordingCallbacks::data() {
  std::lock_guard lock(mutex_);
  return data_;
}
std::vector<RecordingCallbacks::Session*> RecordingCallbacks::removed() {
  std::lock_guard lock(mutex_);
  return removed_;
}
std::vector<std::string> RecordingCallbacks::events() {
  std::lock_guard lock(mutex_);
  return events_;
}
std::size_t RecordingCallbacks::ticks() {
  std::lock_guard lock(mutex_);
  return ticks_;
}
bool RecordingCallbacks::IsEstablished(Session* session) {
  std::lock_guard lock(mutex_);
  return std::find(established_.begin(), established_.end(), session) != established_.end();
}

// --- metrics ---

std::uint64_t Counter(InternalMetrics& metrics, const CounterAndRateHandle& handle) {
  // Resolve turns the handle into the live metric; the counter part of a counter-and-rate pair
  // holds the total.
  return metrics.Resolve(handle).counter->value();
}

std::uint64_t Gauge(InternalMetrics& metrics, const IntegerHandle& handle) {
  return metrics.Resolve(handle).value();
}

// --- certificates ---

int RunCommand(const std::string& command) {
  // std::system returns a wait status, not the exit code itself.
  const int status = std::system(command.c_str());
  // A shell ended by a signal, or otherwise not exiting normally, yields -1, which callers treat
  // as failure along with any non-zero exit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes <name>_key.pem and <name>_cert.pem into the folder. -nodes leaves the key unencrypted,
// and output is discarded.
void MakeCertificate(const std::string& directory, const std::string& name) {
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=localhost -keyout " +
      directory + "/" + name + "_key.pem -out " + directory + "/" + name +
      "_cert.pem >/dev/null 2>&1";
  // A failure is recorded with ADD_FAILURE and the run goes on, so later reads of the missing
  // files show up in the tests.
  if (RunCommand(command) != 0) ADD_FAILURE() << "openssl req failed for " << name;
}

TestCertificates MakeCertificates() {
  char pattern[] = "/tmp/datagram_test_XXXXXX";
  TestCertificates made;
  // mkdtemp replaces the trailing X's in pattern in place and returns that same buffer, which is
  // copied into the string.
  made.directory = mkdtemp(pattern);
  MakeCertificate(made.directory, "server");
  MakeCertificate(made.directory, "other");
  made.server_cert_file = made.directory + "/server_cert.pem";
  made.server_key_file = made.directory + "/server_key.pem";
  const std::string encrypted_file = made.directory + "/encrypted_key.pem";
  // Writes an encrypted copy of the server key, under a pass phrase, as a separate file.
  if (RunCommand("openssl pkey -in " + made.server_key_file +
                 " -aes256 -passout pass:secret -out " + encrypted_file + " >/dev/null 2>&1") !=
      0) {
    ADD_FAILURE() << "openssl pkey failed";
  }
  made.server_cert = ReadFile(made.server_cert_file);
  made.server_key = ReadFile(made.server_key_file);
  made.other_cert = ReadFile(made.directory + "/other_cert.pem");
  made.other_key = ReadFile(made.directory + "/other_key.pem");
  made.encrypted_key = ReadFile(encrypted_file);
  return made;
}

}  // namespace

const TestCertificates& Certificates() {
  // A function-local static is built once, on first use, even when several threads call at the
  // same time.
  static const TestCertificates certificates = [] {
    TestCertificates made = MakeCertificates();
    // The folder goes when the test process ends.
    static std::string directory = made.directory;
    std::atexit([] { RunCommand("rm -rf " + directory); });
    return made;
  }();
  return certificates;
}

}  // namespace datagram_test
