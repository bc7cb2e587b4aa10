// Datagram session throughput, handshake rate and registry upkeep.
//
// dtls_record/ours/<bytes>: Protect plus Unprotect of one payload through an
// established DTLS session pair (no manager, no socket); its baseline
// dtls_record/peer/<bytes> is OpenSSL's own EVP ChaCha20-Poly1305 seal plus
// open of the same payload as one DTLS 1.2 record (header, sequence number
// and replay window included), the floor of a DTLS record. insecure_record/<bytes>
// is the same through an insecure pair; insecure_handshakes and
// dtls_handshakes count complete handshakes through one accepting session
// manager over an in-memory pipe; registry_one_address/<n> registers and
// unregisters n sessions of one remote address.
//
// Under `valgrind --tool=callgrind --instr-atstart=no` only the timed loops
// of dtls_record are counted, and each run prints its iterations.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "bench_instrument.h"
#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/datagram/dtls_session.h"
#include "net/datagram/insecure_session.h"
#include "net/datagram/session.h"
#include "net/datagram/session_manager.h"
#include "support/datagram_pipe.h"
#include "support/pipe_datagram_layer.h"
#include "support/self_signed.h"

namespace {

using shunt::datagram::DatagramBuffer;
using shunt::datagram::DatagramList;
using shunt::datagram::Session;
using shunt::datagram::SessionManager;
namespace dg = shunt::datagram;

constexpr std::size_t kCapacity = 1191;  // 1200-byte datagrams less the session header

void ReportInstrumented(const benchmark::State& state) {
  if (RUNNING_ON_VALGRIND) {
    std::fprintf(stderr, "instrumented iterations: %llu\n",
                 static_cast<unsigned long long>(state.iterations()));
  }
}

void Pump(Session& from, Session& to) {
  DatagramList datagrams;
  datagrams.swap(from.outgoing);
  for (DatagramBuffer& datagram : datagrams) to.impl->Unprotect(datagram);
}

// A client and server session of one protocol, established.
struct SessionPair {
  explicit SessionPair(std::uint8_t protocol)
      : client(nullptr, 42, protocol, false, false, kCapacity),
        server(nullptr, 42, protocol, true, false, kCapacity) {
    client.verified = 1;
    client.peer_address = MakeTestAddress("10.0.0.2", 2);
    server.peer_address = MakeTestAddress("10.0.0.1", 1);
    if (protocol == dg::kDtlsProtocol) {
      const auto& credentials = test_support::SelfSigned();
      server_factory =
          std::make_unique<dg::DtlsSessionFactory>(credentials.certificate, credentials.key);
      client_factory = std::make_unique<dg::DtlsSessionFactory>(std::nullopt, std::nullopt);
      client.impl = client_factory->CreateClient(client, credentials.certificate).Value();
      server.impl = server_factory->CreateServer(server).Value();
    } else {
      dg::InsecureSessionFactory factory;
      client.impl = factory.CreateClient(client, std::nullopt).Value();
      server.impl = factory.CreateServer(server).Value();
    }
    for (int round = 0; round < 20 && !(client.established && server.established); ++round) {
      for (Session* session : {&client, &server}) {
        if (session->verified && !session->established)
          session->established = session->impl->Handshake().Value();
      }
      Pump(client, server);
      Pump(server, client);
    }
  }

  std::unique_ptr<dg::DtlsSessionFactory> server_factory;
  std::unique_ptr<dg::DtlsSessionFactory> client_factory;
  Session client;
  Session server;
};

void ProtectUnprotect(benchmark::State& state, std::uint8_t protocol) {
  SessionPair pair(protocol);
  if (!pair.client.established || !pair.server.established) {
    state.SkipWithError("no handshake");
    return;
  }
  if (protocol == dg::kDtlsProtocol) {
    // The baseline seals and opens with ChaCha20-Poly1305: so must the pair.
    for (Session* session : {&pair.client, &pair.server}) {
      SSL* ssl = static_cast<dg::DtlsSessionInstance&>(*session->impl).ssl();
      if (SSL_CIPHER_get_cipher_nid(SSL_get_current_cipher(ssl)) != NID_chacha20_poly1305) {
        state.SkipWithError("the sessions did not agree on ChaCha20-Poly1305");
        return;
      }
    }
  }
  const auto size = std::min<std::size_t>(static_cast<std::size_t>(state.range(0)),
                                          pair.client.impl->MaxPayloadSize());
  DatagramBuffer payload(size, 0x5A);
  // The insecure layer writes its header into the payload's buffer, so it is
  // given a fresh copy each time; DTLS reads the payload and leaves it as it
  // is, like the EVP baseline reads its plain text.
  const bool writes_into_payload = protocol == dg::kInsecureProtocol;
  const bool instrumented = protocol == dg::kDtlsProtocol;
  if (instrumented) WORKER_BENCH_INSTRUMENT(true);
  for (auto _ : state) {
    if (writes_into_payload) {
      DatagramBuffer copy = DatagramBuffer::with_capacity(size + 32, 32);
      copy.append(payload.span());
      pair.client.impl->Protect(copy);
    } else {
      pair.client.impl->Protect(payload);
    }
    Pump(pair.client, pair.server);
    if (pair.server.received.size() != 1) state.SkipWithError("payload lost");
    benchmark::DoNotOptimize(pair.server.received.front().data());
    pair.server.received.clear();
  }
  if (instrumented) {
    WORKER_BENCH_INSTRUMENT(false);
    ReportInstrumented(state);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The receiving end's anti-replay window of a DTLS 1.2 record layer: the
// highest sequence number seen and a 64-bit map of those behind it.
struct ReplayWindow {
  std::uint64_t highest = 0;
  std::uint64_t seen = 0;  // bit i: highest - i was accepted
  bool Fresh(std::uint64_t sequence) const {
    if (sequence > highest) return true;
    const std::uint64_t behind = highest - sequence;
    return behind < 64 && (seen >> behind & 1) == 0;
  }
  void Accept(std::uint64_t sequence) {
    if (sequence > highest) {
      const std::uint64_t ahead = sequence - highest;
      seen = ahead < 64 ? (seen << ahead) | 1 : 1;
      highest = sequence;
    } else {
      seen |= std::uint64_t{1} << (highest - sequence);
    }
  }
};

void PutBigEndian(unsigned char* at, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) at[i] = static_cast<unsigned char>(value);
}
std::uint64_t GetBigEndian(const unsigned char* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | at[i];
  return value;
}

// OpenSSL's ChaCha20-Poly1305 seal and open of the same payload as one DTLS
// 1.2 application-data record, the cost floor of a DTLS record: the sender
// writes the 13-byte header (type, version, epoch, 48-bit sequence number,
// length) and seals the payload behind it with the record's additional data
// and nonce (the fixed IV XOR epoch and sequence number); the receiver checks
// the header and the sequence number against its replay window, opens the
// record and only then accepts the number.
void EvpChaCha20Poly1305SealOpen(benchmark::State& state) {
  shunt::InitOpenSsl();
  const auto size = std::min<std::size_t>(static_cast<std::size_t>(state.range(0)),
                                          kCapacity - dg::kDtlsRecordOverhead);
  constexpr std::size_t kHeader = 13;
  constexpr std::size_t kTag = 16;
  constexpr std::uint64_t kEpoch = 1;
  unsigned char key[32] = {1};
  unsigned char fixed_iv[12] = {2};
  std::vector<unsigned char> plain(size, 0x5A), record(kHeader + size + kTag), opened(size);
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(seal, EVP_chacha20_poly1305(), nullptr, key, nullptr);
  EVP_DecryptInit_ex(open, EVP_chacha20_poly1305(), nullptr, key, nullptr);
  // The nonce and the additional data of the record numbered `epoch_sequence`
  // (epoch in the top 16 bits) with a plain text of `length` bytes.
  auto nonce_and_aad = [&](std::uint64_t epoch_sequence, std::size_t length,
                           unsigned char (&nonce)[12], unsigned char (&aad)[13]) {
    std::memcpy(nonce, fixed_iv, sizeof(nonce));
    for (int i = 0; i < 8; ++i)
      nonce[4 + i] ^= static_cast<unsigned char>(epoch_sequence >> (56 - 8 * i));
    PutBigEndian(aad, epoch_sequence, 8);
    aad[8] = 23;
    aad[9] = 0xFE;
    aad[10] = 0xFD;
    PutBigEndian(aad + 11, length, 2);
  };
  std::uint64_t next_sequence = 0;
  ReplayWindow window;
  WORKER_BENCH_INSTRUMENT(true);
  for (auto _ : state) {
    unsigned char nonce[12];
    unsigned char aad[13];
    int length = 0;
    // Seal.
    const std::uint64_t epoch_sequence = kEpoch << 48 | next_sequence++;
    unsigned char* header = record.data();
    header[0] = 23;  // application data
    header[1] = 0xFE;
    header[2] = 0xFD;
    PutBigEndian(header + 3, epoch_sequence, 8);
    PutBigEndian(header + 11, size + kTag, 2);
    nonce_and_aad(epoch_sequence, size, nonce, aad);
    EVP_EncryptInit_ex(seal, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(seal, nullptr, &length, aad, sizeof(aad));
    EVP_EncryptUpdate(seal, header + kHeader, &length, plain.data(), static_cast<int>(size));
    EVP_EncryptFinal_ex(seal, header + kHeader + length, &length);
    EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_AEAD_GET_TAG, kTag, header + kHeader + size);
    // Open.
    const unsigned char* in = record.data();
    const std::size_t body = GetBigEndian(in + 11, 2);
    const std::uint64_t received = GetBigEndian(in + 3, 8);
    if (in[0] != 23 || in[1] != 0xFE || in[2] != 0xFD || received >> 48 != kEpoch ||
        body < kTag || body != record.size() - kHeader ||
        !window.Fresh(received & 0xFFFFFFFFFFFF)) {
      state.SkipWithError("record refused");
      break;
    }
    const std::size_t opened_size = body - kTag;
    nonce_and_aad(received, opened_size, nonce, aad);
    EVP_DecryptInit_ex(open, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(open, nullptr, &length, aad, sizeof(aad));
    EVP_DecryptUpdate(open, opened.data(), &length, in + kHeader, static_cast<int>(opened_size));
    EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_AEAD_SET_TAG, kTag,
                        const_cast<unsigned char*>(in + kHeader + opened_size));
    if (EVP_DecryptFinal_ex(open, opened.data() + length, &length) != 1) {
      state.SkipWithError("tag mismatch");
      break;
    }
    window.Accept(received & 0xFFFFFFFFFFFF);
    benchmark::DoNotOptimize(opened.data());
  }
  WORKER_BENCH_INSTRUMENT(false);
  ReportInstrumented(state);
  EVP_CIPHER_CTX_free(seal);
  EVP_CIPHER_CTX_free(open);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

const bool kRecordRows = [] {
  for (const std::int64_t bytes : {64, 512, 1162}) {
    benchmark::RegisterBenchmark("dtls_record/ours", ProtectUnprotect, dg::kDtlsProtocol)
        ->Arg(bytes);
    benchmark::RegisterBenchmark("dtls_record/peer", EvpChaCha20Poly1305SealOpen)->Arg(bytes);
    benchmark::RegisterBenchmark("insecure_record", ProtectUnprotect, dg::kInsecureProtocol)
        ->Arg(bytes);
  }
  return true;
}();

// --- handshakes through one manager ---

// Releases every session as soon as it is established or fails.
class ReleasingCallbacks : public SessionManager::Callbacks {
 public:
  void OnSessionEstablished(Session* session) override {
    ++established;
    manager->ReleaseSession(session);
  }
  void OnSessionClosed(Session* session, const ErrorT<shunt::ErrorCode>&) override {
    ++failed;
    manager->ReleaseSession(session);
  }
  void OnSessionData(Session*, DatagramBuffer&) override {}
  void OnSessionRemoved(Session*) override {}
  void OnTick() override {}

  SessionManager* manager = nullptr;
  std::uint64_t established = 0;
  std::uint64_t failed = 0;
};

struct Node {
  Node(DatagramPipe& pipe, logging::Logger& logger, shunt::netcore::Address address,
       SessionManager::Settings settings)
      : layer(pipe, std::move(address)),
        registry(layer, logger, metrics),
        manager(std::move(settings), registry, layer, logger, metrics) {
    callbacks.manager = &manager;
    manager.SetCallbacks(&callbacks);
  }
  void Deliver(DatagramPipe& pipe) {
    while (auto datagram = pipe.Receive(layer.local()))
      manager.OnDatagram(datagram->from,
                         DatagramBuffer(datagram->bytes.begin(), datagram->bytes.end()));
  }

  PipeDatagramLayer layer;
  InternalMetrics metrics;
  dg::SessionRegistry registry;
  ReleasingCallbacks callbacks;
  SessionManager manager;
};

void Handshakes(benchmark::State& state, std::uint8_t protocol) {
  logging::Logger logger;
  DatagramPipe pipe;
  SessionManager::Settings server_settings;
  server_settings.certificate = test_support::SelfSigned().certificate;
  server_settings.private_key = test_support::SelfSigned().key;
  // No rate limits: one client host would meet the per-host limit.
  Node client(pipe, logger, MakeTestAddress("10.0.0.1", 1), {});
  Node server(pipe, logger, MakeTestAddress("10.0.0.2", 2), server_settings);
  server.manager.SetAccepting(true, 60000);
  std::optional<usl::string> trusted;
  if (protocol == dg::kDtlsProtocol) trusted = test_support::SelfSigned().certificate;

  for (auto _ : state) {
    const std::uint64_t before = client.callbacks.established + client.callbacks.failed;
    Session* session =
        client.manager.OpenClientSession(server.layer.local(), trusted, protocol, 60000);
    client.manager.ActivateSession(session);
    while (client.callbacks.established + client.callbacks.failed == before) {
      client.manager.Tick();
      server.Deliver(pipe);
      client.Deliver(pipe);
      server.manager.Tick();
    }
  }
  if (client.callbacks.failed != 0) state.SkipWithError("a handshake failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(client.callbacks.established));
}

const bool kHandshakeRows = [] {
  benchmark::RegisterBenchmark("insecure_handshakes", Handshakes, dg::kInsecureProtocol);
  benchmark::RegisterBenchmark("dtls_handshakes", Handshakes, dg::kDtlsProtocol);
  return true;
}();

// --- the registry ---

// Registers n sessions of one remote address, then unregisters them.
void RegistryOneAddress(benchmark::State& state) {
  logging::Logger logger;
  DatagramPipe pipe;
  PipeDatagramLayer layer(pipe, MakeTestAddress("10.0.0.1", 1));
  InternalMetrics metrics;
  dg::SessionRegistry registry(layer, logger, metrics);
  const shunt::netcore::Address peer = MakeTestAddress("10.0.0.2", 2);
  std::mt19937_64 random(7);
  std::vector<std::unique_ptr<Session>> sessions;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    sessions.push_back(
        std::make_unique<Session>(nullptr, random() | 1, dg::kInsecureProtocol, true, false, 1191));
    sessions.back()->peer_address = peer;
  }
  for (auto _ : state) {
    for (auto& session : sessions) registry.UpdateSession(*session, nullptr, &peer);
    for (auto& session : sessions) registry.UpdateSession(*session, &peer, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
const bool kRegistryRows = [] {
  benchmark::RegisterBenchmark("registry_one_address", RegistryOneAddress)->Arg(1000)->Arg(8000);
  return true;
}();

}  // namespace
