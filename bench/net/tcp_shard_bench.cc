// TCP shard throughput on loopback: messages per second of one size from a
// shard client connection to the connection a listener handed to a server
// shard, one thread driving both shards.
//
// Pairs (ours time / peer time):
// - tcp_frames/<size>: ours against a raw loopback TCP socket pair carrying
//   the same varint-framed messages, sent and parsed by hand;
// - tls_frames/<size>: ours under TLS against two OpenSSL sessions over
//   memory BIOs driven directly (SSL_write, SSL_read), whose records cross the
//   same kind of raw loopback socket pair.
//
// Under `valgrind --tool=callgrind --instr-atstart=no` only the timed loops
// of the TLS rows are counted, and each run prints its iterations.

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_instrument.h"
#include "foundation/bit_codec.h"
#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/core/resolve.h"
#include "net/core/socket.h"
#include "net/modular/connection/tcp_listener.h"
#include "net/modular/connection/tcp_shard.h"
#include "net/modular/connection/tcp_tls.h"

namespace {

using namespace shunt::connection;
using shunt::netcore::Address;
using shunt::netcore::AddressFamily;
using shunt::netcore::BlockingMode;
using shunt::netcore::TcpSocket;

// The PEM text of one certificate and its private key, handed both to the listener settings and to
// the client as the certificate to trust.
struct Credentials {
  std::string certificate;
  std::string key;
};

// Returns the whole file as text; a missing file gives an empty string, because the stream state
// is never checked.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A throwaway P-256 certificate made with the openssl command.
const Credentials& TestCredentials() {
  // Built once, on the first call, by a static initializer: a fresh temporary directory gets
  // key.pem and cert.pem from the openssl command, and both files are read back as text. Every row
  // then shares the same pair.
  static const Credentials credentials = [] {
    char pattern[] = "/tmp/tcp_shard_bench_XXXXXX";
    const std::string directory = mkdtemp(pattern);
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
        " -subj /CN=localhost -keyout " + directory + "/key.pem -out " + directory +
        "/cert.pem >/dev/null 2>&1";
    // Any nonzero exit status of the shell command ends the process at once, before any row has
    // run.
    if (std::system(command.c_str()) != 0) std::abort();
    return Credentials{ReadFile(directory + "/cert.pem"), ReadFile(directory + "/key.pem")};
  }();
  return credentials;
}

Address Loopback(std::uint16_t port) {
  return shunt::netcore::Resolve(AddressFamily::IPv4, "127.0.0.1", port, 0).Value().front();
}

void ReportInstrumented(const benchmark::State& state) {
  // Prints only when running under valgrind, so ordinary timing runs stay quiet.
  if (RUNNING_ON_VALGRIND) {
    std::fprintf(stderr, "instrumented iterations: %llu\n",
                 static_cast<unsigned long long>(state.iterations()));
  }
}

std::size_t BatchSize(std::size_t size) {
  // Aims for about 256 KiB of payload per iteration, with at least 4 and at most 1024 messages: 64
  // bytes gives 4096, clamped to 1024; 1024 bytes gives 256; 65536 bytes gives 4.
  return std::clamp<std::size_t>(262144 / size, 4, 1024);
}

// Records the established connection and counts delivered messages. Any close or loss calls abort,
// so a broken link stops the run instead of letting the wait loops spin forever.
class CountingCallbacks : public TcpShard::Callbacks {
 public:
  void OnConnectionEstablished(TcpShardConnection* connection) override { established = connection; }
  void OnConnectionClosed(TcpShardConnection*, const shunt::TransportError&) override { std::abort(); }
  void OnConnectionData(TcpShardConnection*, ByteBuffer& data, std::uint64_t) override {
    ++messages;
    benchmark::DoNotOptimize(data.data());
  }
  void OnConnectionLost(TcpShardConnection*, const shunt::TransportError&) override { std::abort(); }
  void OnTick() override {}

  TcpShardConnection* established = nullptr;
  std::size_t messages = 0;
};

void Ours(benchmark::State& state, bool tls) {
  const auto size = static_cast<std::size_t>(state.range(0));
  logging::Logger logger;
  InternalMetrics metrics;
  CountingCallbacks client_events, server_events;
  TcpShard client(logger, metrics, kUnlimitedMessageSize);
  TcpShard server(logger, metrics, kUnlimitedMessageSize);
  client.SetCallbacks(&client_events);
  server.SetCallbacks(&server_events);
  // The listener hands accepted connections only to the shards in this array, which here is just
  // the server shard.
  TcpShard* shards[] = {&server};
  TcpListenerSettings settings;
  settings.certificate = TestCredentials().certificate;
  settings.private_key = TestCredentials().key;
  // The listener logs its address; find a free port first instead.
  auto probe = std::move(TcpSocket::Create(AddressFamily::IPv4)).Value();
  (void)probe.Bind(Loopback(0));
  const Address address = probe.LocalAddress().Value();
  // The probe is replaced by an empty socket before the listener is created on the same address.
  probe = TcpSocket();
  auto listener = std::move(
      TcpShardListener::Create(settings, address, shards, logger, metrics, kUnlimitedMessageSize)).Value();
  TcpConnectSettings connect;
  connect.security_layer = tls ? TcpSecurityLayer::kTls : TcpSecurityLayer::kInsecure;
  connect.trusted_certificate = TestCredentials().certificate;
  connect.timeout_ms = 10000;
  TcpShardConnection* connection = client.Connect(address, connect);
  connection->Activate();
  // One thread drives client, listener and server in turn until both sides have reported an
  // established connection. Only then does the timed loop start.
  while (client_events.established == nullptr || server_events.established == nullptr) {
    client.BeginTick();
    client.Tick(0, false);
    listener->Tick(0, false);
    server.BeginTick();
    server.Tick(0, false);
  }

  const std::string payload(size, 'x');
  const std::size_t batch = BatchSize(size);
  if (tls) WORKER_BENCH_INSTRUMENT(true);
  for (auto _ : state) {
    // The message count carries over from earlier iterations, so the target is set relative to the
    // current count.
    const std::size_t target = server_events.messages + batch;
    for (std::size_t i = 0; i < batch; ++i) {
      // Each message is built in a new buffer and then sent, so building it is part of the
      // measured cost.
      ByteBuffer message = ByteBuffer::with_capacity(size + 8, 8);
      message.append(payload.begin(), payload.end());
      connection->Send(message, 0);
    }
    // The client flushes what it queued and the server reads, turn by turn, until the whole batch
    // has arrived.
    while (server_events.messages < target) {
      client.Tick(0, false);
      server.Tick(0, false);
    }
  }
  if (tls) {
    WORKER_BENCH_INSTRUMENT(false);
    ReportInstrumented(state);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
  // Both ends are released: the client's connection from Connect and the server's from its
  // established callback.
  connection->Release();
  server_events.established->Release();
}

// A raw loopback pair, both ends non-blocking.
struct RawPair {
  RawPair() {
    // The listening socket is local to the constructor. It accepts exactly one connection, which
    // becomes receiver, and is then dropped.
    auto listener = std::move(TcpSocket::Create(AddressFamily::IPv4)).Value();
    (void)listener.Bind(Loopback(0));
    (void)listener.Listen(1);
    sender = std::move(TcpSocket::Create(AddressFamily::IPv4)).Value();
    (void)sender.Connect(listener.LocalAddress().Value(), 5000);
    receiver = std::move(listener.Accept(5000)).Value();
    // Both ends are set to no delay and to non-blocking, so a send or receive that cannot proceed
    // returns at once instead of stalling the single thread.
    for (TcpSocket* socket : {&sender, &receiver}) {
      (void)socket->SetNoDelay(true);
      (void)socket->SetBlockingMode(BlockingMode::NonBlocking);
    }
  }
  // Sends what the socket takes from the front of out.
  void SendSome(std::vector<unsigned char>& out, std::size_t& offset) {
    // offset counts the bytes of out already written to the socket. A failed or partial send
    // leaves the rest for the next call.
    if (offset == out.size()) return;
    auto sent = sender.Send(std::span(out.data() + offset, out.size() - offset));
    if (sent) offset += sent.Value();
    // Once everything is written, out and offset are reset together, so out does not keep growing
    // across iterations.
    if (offset == out.size()) {
      out.clear();
      offset = 0;
    }
  }
  // Appends what waits on the receiving end.
  void ReceiveSome(std::vector<unsigned char>& in) {
    const std::size_t old = in.size();
    // The buffer grows by 64 KiB for one receive and is then cut back to what arrived; a failed
    // receive adds nothing.
    in.resize(old + 65536);
    auto got = receiver.Receive(std::span(in.data() + old, 65536));
    in.resize(old + (got ? got.Value() : 0));
  }

  TcpSocket sender, receiver;
};

// Parses whole varint-framed messages from the front of in; returns the count.
std::size_t ParseFrames(std::vector<unsigned char>& in, std::size_t& consumed) {
  // consumed marks the first byte not yet parsed. Each pass decodes a length varint from there and
  // accepts the frame only if the varint ended and all of its payload is present. A split frame
  // stays in place for the next call.
  std::size_t count = 0;
  for (;;) {
    std::uint32_t length = 0;
    std::size_t at = consumed, shift = 0;
    bool ended = false;
    // At most five bytes are read, enough for any 32-bit length. For example, 1024 is encoded as
    // 0x80 0x08: the first byte adds 0 and has its high bit set, and the second adds 8 << 7.
    while (at < in.size() && shift < 35) {
      const unsigned char byte = in[at++];
      length |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
      shift += 7;
      if (byte < 0x80) {
        ended = true;
        break;
      }
    }
    if (!ended || in.size() - at < length) break;
    benchmark::DoNotOptimize(in.data() + at);
    consumed = at + length;
    ++count;
  }
  // The buffer is emptied only when every byte was parsed; a trailing partial frame keeps in and
  // consumed as they are.
  if (consumed == in.size()) {
    in.clear();
    consumed = 0;
  }
  return count;
}

void AppendFrame(std::vector<unsigned char>& out, const std::string& payload) {
  // Five bytes hold the longest varint of a 32-bit length. A 64-byte payload gets a one-byte
  // prefix, so its frame is 65 bytes.
  unsigned char prefix[5];
  const std::size_t prefix_size = EncodeVarint32(static_cast<std::uint32_t>(payload.size()), prefix);
  out.insert(out.end(), prefix, prefix + prefix_size);
  out.insert(out.end(), payload.begin(), payload.end());
}

void PeerTcp(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  RawPair pair;
  const std::string payload(size, 'x');
  const std::size_t batch = BatchSize(size);
  std::vector<unsigned char> out, in;
  std::size_t sent_offset = 0, consumed = 0;
  // out, in and their offsets persist across iterations, so bytes still in flight at the end of
  // one batch are counted in the next.
  for (auto _ : state) {
    std::size_t received = 0;
    for (std::size_t i = 0; i < batch; ++i) {
      AppendFrame(out, payload);
      // Sending after each append lets the socket drain while the batch is still being built.
      pair.SendSome(out, sent_offset);
    }
    // The loop keeps flushing, reading and parsing until the whole batch has been parsed on the
    // receiving side.
    while (received < batch) {
      pair.SendSome(out, sent_offset);
      pair.ReceiveSome(in);
      received += ParseFrames(in, consumed);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}

// Moves every byte the BIO holds to the back of out.
void DrainTo(BIO* bio, std::vector<unsigned char>& out) {
  // Memory BIOs report how many bytes they hold, and the whole amount is read in one call.
  const auto pending = static_cast<std::size_t>(BIO_ctrl_pending(bio));
  if (pending == 0) return;
  const std::size_t old = out.size();
  out.resize(old + pending);
  BIO_read(bio, out.data() + old, static_cast<int>(pending));
}

void PeerTls(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto client_context = std::move(CreateClientTlsContext(TestCredentials().certificate)).Value();
  auto server_context =
      std::move(CreateServerTlsContext(TestCredentials().certificate, TestCredentials().key)).Value();
  SSL* client = SSL_new(client_context.get());
  SSL* server = SSL_new(server_context.get());
  // Each session gets two memory BIOs, one it reads from and one it writes to, so no socket is
  // involved in the TLS work itself.
  SSL_set_bio(client, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_bio(server, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  std::vector<unsigned char> moved;
  // Handshake bytes are shuttled by hand, client to server and then back, on each pass until both
  // sessions have finished; moved is reused for each direction.
  while (!SSL_is_init_finished(client) || !SSL_is_init_finished(server)) {
    SSL_do_handshake(client);
    moved.clear();
    DrainTo(SSL_get_wbio(client), moved);
    BIO_write(SSL_get_rbio(server), moved.data(), static_cast<int>(moved.size()));
    SSL_do_handshake(server);
    moved.clear();
    DrainTo(SSL_get_wbio(server), moved);
    BIO_write(SSL_get_rbio(client), moved.data(), static_cast<int>(moved.size()));
  }

  // The socket pair is opened only after the handshake, so it carries nothing but application data
  // records.
  RawPair pair;
  const std::string payload(size, 'x');
  const std::size_t batch = BatchSize(size);
  std::vector<unsigned char> frame, out, in, plain(16384);
  std::vector<unsigned char> plaintext;
  std::size_t sent_offset = 0, consumed = 0;
  WORKER_BENCH_INSTRUMENT(true);
  for (auto _ : state) {
    std::size_t received = 0;
    // Each frame is written with its own SSL_write and its ciphertext is drained straight into
    // out, much as ours sends each message on its own.
    for (std::size_t i = 0; i < batch; ++i) {
      frame.clear();
      AppendFrame(frame, payload);
      SSL_write(client, frame.data(), static_cast<int>(frame.size()));
      DrainTo(SSL_get_wbio(client), out);
      pair.SendSome(out, sent_offset);
    }
    while (received < batch) {
      pair.SendSome(out, sent_offset);
      // in holds only the ciphertext from one receive. It is cleared because the server's read BIO
      // keeps any partial record itself.
      in.clear();
      pair.ReceiveSome(in);
      if (!in.empty()) BIO_write(SSL_get_rbio(server), in.data(), static_cast<int>(in.size()));
      for (;;) {
        // SSL_read is called until it returns no more bytes. A 16384-byte buffer fits the
        // plaintext of one full TLS record.
        const int n = SSL_read(server, plain.data(), static_cast<int>(plain.size()));
        if (n <= 0) break;
        plaintext.insert(plaintext.end(), plain.begin(), plain.begin() + n);
      }
      // The plaintext gathered so far is parsed with the same framing as the raw TCP row.
      received += ParseFrames(plaintext, consumed);
    }
  }
  WORKER_BENCH_INSTRUMENT(false);
  ReportInstrumented(state);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
  SSL_free(client);
  SSL_free(server);
}

// Thin wrappers that fix the tls flag, since BENCHMARK takes a plain function.
void OursTcp(benchmark::State& state) { Ours(state, false); }
void OursTls(benchmark::State& state) { Ours(state, true); }

}  // namespace

// Each row runs at 64, 1024 and 65536 bytes, and each ours row is registered beside the peer row
// it is compared with.
BENCHMARK(OursTcp)->Name("tcp_frames/ours")->Arg(64)->Arg(1024)->Arg(65536);
BENCHMARK(PeerTcp)->Name("tcp_frames/peer")->Arg(64)->Arg(1024)->Arg(65536);
BENCHMARK(OursTls)->Name("tls_frames/ours")->Arg(64)->Arg(1024)->Arg(65536);
BENCHMARK(PeerTls)->Name("tls_frames/peer")->Arg(64)->Arg(1024)->Arg(65536);
