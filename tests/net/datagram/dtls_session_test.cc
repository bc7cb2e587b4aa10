/*
 * Tests the DTLS session layer by connecting a client Session and a server Session directly.
 * Protect puts datagrams on a session's outgoing list, Pump moves that list into the other side's
 * Unprotect, and Unprotect puts payloads on received. Establish alternates Handshake steps with
 * Pumps in both directions until both sides are established. The cases cover the cookie exchange,
 * payloads of many sizes, replays, forged short records, fatal alerts and stale OpenSSL errors on
 * the thread, refused renegotiation, small capacities, sharing of client contexts in the factory,
 * and the datagram memory BIO.
 */
#include "net/datagram/dtls_session.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <memory>
#include <string>
#include <vector>

#include "datagram_test_util.h"
#include "net/datagram/session.h"

namespace shunt::datagram {
namespace {

using datagram_test::Bytes;
using datagram_test::Certificates;
using datagram_test::Text;

// Both sides of a pair use the same session id.
constexpr std::uint64_t kId = 0x1122334455667788ull;

std::string Message(const ErrorT<ErrorCode>& error) {
  return std::string(error.message.data(), error.message.size());
}

usl::string U(const std::string& text) { return usl::string(text.data(), text.size()); }

// A DTLS client and server session over their lists.
class DtlsPair : public testing::Test {
 protected:
  // The default capacity of 1191 bytes is the datagram capacity of both sessions; SmallMtu passes
  // a smaller one.
  explicit DtlsPair(std::size_t capacity = 1191)
      : server_factory_(U(Certificates().server_cert), U(Certificates().server_key)),
        client_factory_(std::nullopt, std::nullopt),
        client_(std::make_unique<Session>(nullptr, kId, kDtlsProtocol, false, false, capacity)),
        server_(std::make_unique<Session>(nullptr, kId, kDtlsProtocol, true, false, capacity)) {
    // The client starts out verified because Establish skips unverified sessions. The server
    // becomes verified only through the cookie exchange inside Unprotect.
    client_->verified = 1;
    client_->peer_address = MakeTestAddress("10.0.0.2", 7777);
    server_->peer_address = MakeTestAddress("10.0.0.1", 5555);
  }

  // ASSERT_TRUE in a void function returns early on failure, so a test's later steps run with impl
  // still empty.
  void MakeLayers(const std::string& trusted) {
    auto client = client_factory_.CreateClient(*client_, U(trusted));
    ASSERT_TRUE(client) << Message(client.Error());
    client_->impl = std::move(client).Value();
    auto server = server_factory_.CreateServer(*server_);
    ASSERT_TRUE(server) << Message(server.Error());
    server_->impl = std::move(server).Value();
  }

  static std::size_t Pump(Session& from, Session& to, std::size_t* largest = nullptr) {
    DatagramList datagrams;
    // Swapping empties the sender's list first, so a datagram is never delivered twice. Replies
    // that Unprotect queues go on the receiver's own list.
    datagrams.swap(from.outgoing);
    for (DatagramBuffer& datagram : datagrams) {
      if (largest != nullptr) *largest = std::max(*largest, datagram.size());
      to.impl->Unprotect(datagram);
    }
    return datagrams.size();
  }

  // Drives both sides as the manager would; returns the first handshake
  // error, if any.
  std::optional<ErrorT<ErrorCode>> Establish(std::size_t* largest = nullptr) {
    for (int round = 0; round < 20; ++round) {
      for (Session* session : {client_.get(), server_.get()}) {
        // A server still waiting for its cookie, or a side already established, gets no Handshake
        // call in this round.
        if (!session->verified || session->established) continue;
        if (!session->status) return session->status.Error();
        auto step = session->impl->Handshake();
        if (!step) return step.Error();
        session->established = step.Value();
      }
      if (client_->established && server_->established) return std::nullopt;
      Pump(*client_, *server_, largest);
      Pump(*server_, *client_, largest);
      // Status is checked again after pumping because Unprotect can fail a session, for example on
      // a fatal alert.
      for (Session* session : {client_.get(), server_.get()})
        if (!session->status) return session->status.Error();
    }
    ADD_FAILURE() << "no handshake after 20 rounds";
    return std::nullopt;
  }

  DtlsSessionFactory server_factory_;
  DtlsSessionFactory client_factory_;
  std::unique_ptr<Session> client_;
  std::unique_ptr<Session> server_;
};

TEST_F(DtlsPair, HandshakeCarriesPayloadsBothWays) {
  MakeLayers(Certificates().server_cert);
  ASSERT_FALSE(Establish());
  EXPECT_TRUE(server_->verified);
  // The largest payload is the capacity minus 29 bytes, e.g. 1191 - 29 = 1162.
  EXPECT_EQ(client_->impl->MaxPayloadSize(), 1191u - 29u);
  // Confirms the negotiated protocol is DTLS 1.2 and the cipher name includes ChaCha20-Poly1305.
  SSL* ssl = static_cast<DtlsSessionInstance*>(client_->impl.get())->ssl();
  EXPECT_EQ(SSL_version(ssl), DTLS1_2_VERSION);
  EXPECT_NE(std::string(SSL_get_cipher_name(ssl)).find("CHACHA20-POLY1305"), std::string::npos);

  DatagramBuffer to_server = Bytes("to server");
  client_->impl->Protect(to_server);
  Pump(*client_, *server_);
  ASSERT_EQ(server_->received.size(), 1u);
  EXPECT_EQ(Text(server_->received[0]), "to server");

  DatagramBuffer to_client = Bytes("to client");
  server_->impl->Protect(to_client);
  Pump(*server_, *client_);
  ASSERT_EQ(client_->received.size(), 1u);
  EXPECT_EQ(Text(client_->received[0]), "to client");
}

TEST_F(DtlsPair, LargestPayloadLeavesInOneDatagramAndArrivesWhole) {
  MakeLayers(Certificates().server_cert);
  ASSERT_FALSE(Establish());
  const std::string text(client_->impl->MaxPayloadSize(), 'p');
  DatagramBuffer payload = Bytes(text);
  client_->impl->Protect(payload);
  ASSERT_EQ(client_->outgoing.size(), 1u);
  // A largest payload fills the datagram to exactly the capacity, and room is left in front for
  // the session header.
  EXPECT_EQ(client_->outgoing[0].size(), 1191u);
  EXPECT_GE(client_->outgoing[0].front_room(), kMaxSessionHeaderSize);
  Pump(*client_, *server_);
  ASSERT_EQ(server_->received.size(), 1u);
  EXPECT_EQ(Text(server_->received[0]), text);
  // A replayed record is not delivered again.
  DatagramBuffer again = Bytes(text);
  client_->impl->Protect(again);
  // Takes a copy of the datagram before Pump moves it. Feeding the copy afterwards shows the
  // replay is dropped: received holds only the first text and the second, 2 entries.
  DatagramBuffer copy = client_->outgoing[0];
  Pump(*client_, *server_);
  server_->impl->Unprotect(copy);
  EXPECT_EQ(server_->received.size(), 2u);
}

// Each payload of an established session is read into a buffer sized from
// its record; every size arrives whole, alone in its datagram or behind
// another record of the same datagram.
TEST_F(DtlsPair, PayloadsOfEverySizeArriveWholeAloneOrTwoToADatagram) {
  MakeLayers(Certificates().server_cert);
  ASSERT_FALSE(Establish());
  const std::size_t largest = client_->impl->MaxPayloadSize();
  // Growing, then shrinking: a payload is read into the storage of an
  // earlier datagram when it fits. Every payload is kept until the end, so
  // that one delivered earlier is seen whole after later reads.
  std::vector<std::string> sent;
  for (const std::size_t size :
       {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{64}, std::size_t{512},
        largest - 1, largest, largest, std::size_t{512}, std::size_t{64}, std::size_t{1}}) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      // Each character depends on its position, the size and how many payloads came before, so
      // neighbouring payloads differ. For example, the first payload of size 1 is 'a' + (0 + 1 +
      // 0) % 26, which is 'b'.
      text[i] = static_cast<char>('a' + (i * 7 + size + sent.size()) % 26);
    }
    DatagramBuffer payload = Bytes(text);
    client_->impl->Protect(payload);
    Pump(*client_, *server_);
    sent.push_back(text);
    ASSERT_EQ(server_->received.size(), sent.size()) << size;
    EXPECT_EQ(Text(server_->received.back()), text) << size;
  }
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(Text(server_->received[i]), sent[i]) << i;
  server_->received.clear();
  // Two records in one datagram: both payloads, in order.
  DatagramBuffer first = Bytes("first"), second = Bytes(std::string(300, 's'));
  client_->impl->Protect(first);
  client_->impl->Protect(second);
  ASSERT_EQ(client_->outgoing.size(), 2u);
  // Joins two separate datagrams into one buffer to simulate a peer that packs records together.
  DatagramBuffer both = client_->outgoing[0];
  both.append(client_->outgoing[1].span());
  client_->outgoing.clear();
  server_->impl->Unprotect(both);
  ASSERT_EQ(server_->received.size(), 2u);
  EXPECT_EQ(Text(server_->received[0]), "first");
  EXPECT_EQ(Text(server_->received[1]), std::string(300, 's'));
  server_->received.clear();

  // A peer with room for larger datagrams: its largest payload is more than
  // the receiver's own largest, and the read buffer grows until it is whole.
  server_->datagram_capacity = 1000;
  // largest was measured on the client at 1191 bytes, so it exceeds what the server's 1000-byte
  // capacity allows as its own payload.
  std::string large(largest, '\0');
  for (std::size_t i = 0; i < largest; ++i) large[i] = static_cast<char>('A' + i % 23);
  DatagramBuffer payload = Bytes(large);
  client_->impl->Protect(payload);
  Pump(*client_, *server_);
  ASSERT_EQ(server_->received.size(), 1u);
  EXPECT_EQ(Text(server_->received[0]), large);
}

TEST_F(DtlsPair, FirstHelloGetsOneVerifyRequestAndTheCookieVerifies) {
  MakeLayers(Certificates().server_cert);
  // The first Handshake step sends the hello and reports that the session is not yet established.
  ASSERT_FALSE(client_->impl->Handshake().Value());
  ASSERT_EQ(Pump(*client_, *server_), 1u);
  // The server answers the cookieless hello with exactly one datagram and stays unverified.
  EXPECT_EQ(server_->outgoing.size(), 1u);
  EXPECT_FALSE(server_->verified);
  Pump(*server_, *client_);  // the client answers with the cookie
  ASSERT_EQ(Pump(*client_, *server_), 1u);
  EXPECT_TRUE(server_->verified);
}

TEST_F(DtlsPair, AWrongCertificateFailsTheHandshake) {
  MakeLayers(Certificates().other_cert);
  auto failure = Establish();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, ErrorCode::TRANSPORT);
  EXPECT_EQ(Message(*failure), "DTLS handshake failed");
  EXPECT_FALSE(client_->established);
}

TEST_F(DtlsPair, ServerWithoutCertificateFailsInTheHandshake) {
  DtlsSessionFactory bare(std::nullopt, std::nullopt);
  client_->impl = client_factory_.CreateClient(*client_, U(Certificates().server_cert)).Value();
  server_->impl = bare.CreateServer(*server_).Value();
  auto failure = Establish();
  ASSERT_TRUE(failure);
  EXPECT_EQ(Message(*failure), "DTLS handshake failed");
}

TEST_F(DtlsPair, CookieOfFifteenBytesIsRefused) {
  MakeLayers(Certificates().server_cert);
  auto* server = static_cast<DtlsSessionInstance*>(server_->impl.get());
  unsigned char cookie[16];
  unsigned int length = 0;
  // The generated cookie is 16 bytes long. The same bytes are accepted at full length and refused
  // when only 15 of them are offered.
  ASSERT_EQ(DtlsSessionInstance::GenerateCookieCallback(server->ssl(), cookie, &length), 1);
  ASSERT_EQ(length, 16u);
  EXPECT_EQ(DtlsSessionInstance::VerifyCookieCallback(server->ssl(), cookie, 16), 1);
  EXPECT_EQ(DtlsSessionInstance::VerifyCookieCallback(server->ssl(), cookie, 15), 0);
}

// The one datagram that protecting the text produces.
DatagramBuffer Protected(Session& from, const std::string& text) {
  DatagramBuffer payload = Bytes(text);
  from.impl->Protect(payload);
  // After an unexpected count, the failure is recorded and an empty buffer is returned, so the
  // caller's checks fail instead of crashing.
  if (from.outgoing.size() != 1) {
    ADD_FAILURE() << from.outgoing.size() << " datagrams for one payload";
    return {};
  }
  DatagramBuffer datagram = std::move(from.outgoing.front());
  from.outgoing.clear();
  return datagram;
}

// True when a payload from one side arrives whole at the other.
bool Carries(Session& from, Session& to, const std::string& text) {
  DatagramBuffer datagram = Protected(from, text);
  // Clears earlier payloads so that only this one is counted.
  to.received.clear();
  to.impl->Unprotect(datagram);
  return to.received.size() == 1 && Text(to.received[0]) == text && to.status;
}

// An error that other code left in this thread's OpenSSL error queue is not
// this session's: a replayed record that OpenSSL discards, and an empty
// payload that it does not send, leave both sessions as they were, however
// many calls find such an error waiting.
TEST_F(DtlsPair, ErrorLeftOnTheThreadByOtherCodeIsNotTheSessionsFailure) {
  MakeLayers(Certificates().server_cert);
  ASSERT_FALSE(Establish());
  // Pushes an SSL error onto this thread's OpenSSL queue just before each call, as if unrelated
  // code had left it there.
  const auto leave_an_error = [] { ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH); };

  DatagramBuffer payload = Bytes("once");
  leave_an_error();
  client_->impl->Protect(payload);
  ASSERT_EQ(client_->outgoing.size(), 1u);
  DatagramBuffer replay = client_->outgoing[0];
  leave_an_error();
  Pump(*client_, *server_);
  ASSERT_EQ(server_->received.size(), 1u);
  leave_an_error();
  server_->impl->Unprotect(replay);
  EXPECT_EQ(server_->received.size(), 1u);
  EXPECT_TRUE(server_->status);

  DatagramBuffer empty;
  leave_an_error();
  client_->impl->Protect(empty);
  EXPECT_TRUE(client_->status);
  EXPECT_TRUE(client_->outgoing.empty());

  // A record and its replay in one datagram: the read after the first
  // record finds only the replay, which OpenSSL discards.
  DatagramBuffer twice = Protected(*client_, "twice");
  // A temporary copy supplies the bytes, so the span being appended does not point into the buffer
  // as it grows.
  twice.append(DatagramBuffer(twice).span());
  server_->received.clear();
  leave_an_error();
  server_->impl->Unprotect(twice);
  ASSERT_EQ(server_->received.size(), 1u);
  EXPECT_EQ(Text(server_->received[0]), "twice");
  EXPECT_TRUE(server_->status);
  // The queue is emptied so that the last check runs under normal conditions.
  ERR_clear_error();
  EXPECT_TRUE(Carries(*client_, *server_, "and on"));
}

// A record with the header of a genuine one (its epoch and sequence number)
// and a body of the given length.
DatagramBuffer ForgedRecord(const DatagramBuffer& genuine, std::size_t length) {
  // Keeps the first 11 bytes of a genuine record, then writes the body length as two big-endian
  // bytes: 300 becomes 0x01 0x2C and 3 becomes 0x00 0x03. The body is that many copies of one
  // filler byte.
  DatagramBuffer record(genuine.begin(), genuine.begin() + 11);
  record.push_back(static_cast<unsigned char>(length >> 8));
  record.push_back(static_cast<unsigned char>(length));
  for (std::size_t i = 0; i < length; ++i) record.push_back(0xA5);
  return record;
}

std::uint8_t RecordType(const DatagramBuffer& datagram) {
  // The first byte of a datagram is its first record's type; an empty datagram gives 0.
  return datagram.empty() ? 0 : datagram[0];
}

TEST_F(DtlsPair, RecordsTooShortForTheTagAreDroppedAndTheSessionCarriesOn) {
  MakeLayers(Certificates().server_cert);
  ASSERT_FALSE(Establish());
  const DatagramBuffer genuine = Protected(*client_, "template");
  // Every body length from 0 to 15 is tried. After each forged record, a genuine payload must
  // still arrive.
  for (std::size_t length = 0; length < 16; ++length) {
    DatagramBuffer forged = ForgedRecord(genuine, length);
    server_->impl->Unprotect(forged);
    EXPECT_TRUE(server_->status) << length;
    EXPECT_TRUE(Carries(*client_, *server_, "after " + std::to_string(length))) << length;
  }
  // A short record in front of a genuine one in the same datagram: an
  // established session drops the datagram whole.
  DatagramBuffer both = ForgedRecord(genuine, 3);
  both.append(Protected(*client_, "behind").span());
  server_->received.clear();
  server_->impl->Unprotect(both);
  EXPECT_TRUE(server_->received.empty());
  EXPECT_TRUE(server_->status);
  EXPECT_TRUE(Carries(*client_, *server_, "after both"));
  EXPECT_TRUE(Carries(*server_, *client_, "and back"));
}

// The fatal alert that the server's OpenSSL sends when it fails on a short
// record fed to it directly (past the filter), left on its outgoing list.
void MakeServerSendAFatalAlert(Session& client, Session& server_session) {
  auto* server = static_cast<DtlsSessionInstance*>(server_session.impl.get());
  // The forged record goes straight onto the server's read BIO queue, bypassing the checks in
  // Unprotect, so OpenSSL itself reads it and fails.
  auto* queue = static_cast<DatagramMemoryBioState*>(BIO_get_data(SSL_get_rbio(server->ssl())));
  queue->queue.push_back(ForgedRecord(Protected(client, "template"), 1));
  char buffer[64];
  ASSERT_LT(SSL_read(server->ssl(), buffer, sizeof(buffer)), 1);
  // The error the failed read left is cleared so it does not carry over to the caller's checks.
  ERR_clear_error();
  // FlushWrites moves what OpenSSL wrote, here the alert, from the write BIO onto the session's
  // outgoing list.
  server->FlushWrites();
  ASSERT_EQ(server_session.outgoing.size(), 1u);
  EXPECT_EQ(RecordType(server_session.outgoing[0]), SSL3_RT_ALERT);
}

TEST_F(DtlsPair, FatalAlertFromThePeerFailsTheEstablishedSession) {
  MakeLayers(Certificates().server_cert);
  ASSERT_FALSE(Establish());
  ASSERT_NO_FATAL_FAILURE(MakeServerSendAFatalAlert(*client_, *server_));
  Pump(*server_, *client_);
  ASSERT_FALSE(client_->status);
  EXPECT_EQ(client_->status.Error().code, ErrorCode::TRANSPORT);
  // rfind with position 0 matches only at the start, so this checks that the message begins with
  // the prefix.
  EXPECT_EQ(Message(client_->status.Error()).rfind("DTLS session failed: ", 0), 0u)
      << Message(client_->status.Error());
}

// An error that other code left on the thread does not keep a fatal alert
// from failing the session.
TEST_F(DtlsPair, FatalAlertFailsTheSessionWhateverOtherCodeLeftOnTheThread) {
  MakeLayers(Certificates().server_cert);
  ASSERT_FALSE(Establish());
  ASSERT_NO_FATAL_FAILURE(MakeServerSendAFatalAlert(*client_, *server_));
  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  Pump(*server_, *client_);
  ASSERT_FALSE(client_->status);
  EXPECT_EQ(client_->status.Error().code, ErrorCode::TRANSPORT);
  const std::string message = Message(client_->status.Error());
  EXPECT_EQ(message.rfind("DTLS session failed: ", 0), 0u) << message;
  // The message must not include the reason text of the stale error pushed before the Pump.
  EXPECT_EQ(message.find("bad length"), std::string::npos) << message;  // the alert's reason
  // Failing the session also leaves this thread's OpenSSL queue empty.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(DtlsPair, EveryRecordOfADatagramIsRead) {
  MakeLayers(Certificates().server_cert);
  ASSERT_FALSE(Establish());
  // Records packed into one datagram by a peer, a replayed one among them.
  const DatagramBuffer first = Protected(*client_, "first");
  const DatagramBuffer second = Protected(*client_, "second");
  const DatagramBuffer third = Protected(*client_, "third");
  // Cases run in order on one server, so a record read in an earlier case counts as a replay in a
  // later one. This is why the third case delivers nothing.
  const struct {
    std::vector<const DatagramBuffer*> records;
    std::vector<std::string> delivered;
  } cases[] = {
      {{&first, &second}, {"first", "second"}},
      {{&third, &third}, {"third"}},
      {{&first, &second, &third}, {}},  // all three already read
  };
  for (const auto& c : cases) {
    DatagramBuffer datagram;
    for (const DatagramBuffer* record : c.records) datagram.append(record->span());
    server_->received.clear();
    server_->impl->Unprotect(datagram);
    std::vector<std::string> delivered;
    for (const DatagramBuffer& payload : server_->received) delivered.push_back(Text(payload));
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_TRUE(server_->status);
  }

  // A payload and then a fatal alert in one datagram: the payload is
  // delivered and the session fails.
  DatagramBuffer datagram = Protected(*server_, "last words");
  ASSERT_NO_FATAL_FAILURE(MakeServerSendAFatalAlert(*client_, *server_));
  datagram.append(server_->outgoing[0].span());
  client_->impl->Unprotect(datagram);
  ASSERT_EQ(client_->received.size(), 1u);
  EXPECT_EQ(Text(client_->received[0]), "last words");
  EXPECT_FALSE(client_->status);
}

TEST_F(DtlsPair, DatagramTooLargeForOpenSslDoesNotHoldUpTheOnesBehindIt) {
  MakeLayers(Certificates().server_cert);
  // At a server still waiting for a cookie.
  DatagramBuffer huge(17000, 0x16);
  server_->impl->Unprotect(huge);
  ASSERT_FALSE(Establish());
  // At an established session.
  DatagramBuffer again(17000, 0x17);
  server_->impl->Unprotect(again);
  EXPECT_TRUE(Carries(*client_, *server_, "still here"));
}

class Renegotiation : public DtlsPair, public testing::WithParamInterface<bool> {};

TEST_P(Renegotiation, StartedByThePeerIsRefusedAndTheSessionCarriesOn) {
  MakeLayers(Certificates().server_cert);
  ASSERT_FALSE(Establish());
  const bool server_starts = GetParam();
  Session& peer = server_starts ? *server_ : *client_;
  Session& ours = server_starts ? *client_ : *server_;
  // The peer side is made to renegotiate as another implementation might.
  auto* peer_layer = static_cast<DtlsSessionInstance*>(peer.impl.get());
  // The peer's OpenSSL is allowed to renegotiate, then starts a renegotiation and writes its
  // hello. Its error queue is cleared afterwards.
  SSL_clear_options(peer_layer->ssl(), SSL_OP_NO_RENEGOTIATION);
  ASSERT_EQ(SSL_renegotiate(peer_layer->ssl()), 1);
  SSL_do_handshake(peer_layer->ssl());
  ERR_clear_error();
  peer_layer->FlushWrites();
  ASSERT_FALSE(peer.outgoing.empty());
  Pump(peer, ours);
  // Our side answers with a warning alert, starts no handshake of its own,
  // and stays established.
  ASSERT_EQ(ours.outgoing.size(), 1u);
  EXPECT_EQ(RecordType(ours.outgoing[0]), SSL3_RT_ALERT);
  ours.outgoing.clear();
  EXPECT_EQ(SSL_is_init_finished(static_cast<DtlsSessionInstance*>(ours.impl.get())->ssl()), 1);
  EXPECT_TRUE(ours.status);
}

// Names the instances after which side starts the renegotiation.
INSTANTIATE_TEST_SUITE_P(Roles, Renegotiation, testing::Bool(), [](const auto& info) {
  return info.param ? "ServerStarts" : "ClientStarts";
});

class SmallMtu : public DtlsPair {
 protected:
  SmallMtu() : DtlsPair(533) {}
};

TEST_F(SmallMtu, HandshakeAt533BytesKeepsEveryDatagramWithinIt) {
  MakeLayers(Certificates().server_cert);
  std::size_t largest = 0;
  // largest records the biggest datagram sent in either direction during the handshake; each must
  // fit within 533 bytes.
  ASSERT_FALSE(Establish(&largest));
  EXPECT_LE(largest, 533u);
}

TEST(DtlsSession, CapacityOf532BytesIsTooSmall) {
  DtlsSessionFactory factory(std::nullopt, std::nullopt);
  Session session(nullptr, kId, kDtlsProtocol, false, false, 532);
  session.impl = factory.CreateClient(session, U(Certificates().server_cert)).Value();
  // A capacity one byte below 533 fails at the first Handshake call rather than at creation.
  auto step = session.impl->Handshake();
  ASSERT_FALSE(step);
  EXPECT_EQ(step.Error().code, ErrorCode::TRANSPORT);
  EXPECT_EQ(Message(step.Error()), "datagram MTU too small to establish DTLS");
}

TEST(DtlsFactory, ClientNeedsAReadableTrustedCertificate) {
  DtlsSessionFactory factory(std::nullopt, std::nullopt);
  Session session(nullptr, kId, kDtlsProtocol, false, false, 1191);
  // With no trusted certificate the result is INVALID_ARGUMENT, and with unreadable text it is
  // PAYLOAD. In neither case is a client context kept.
  auto none = factory.CreateClient(session, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.Error().code, ErrorCode::INVALID_ARGUMENT);
  EXPECT_EQ(Message(none.Error()), "trusted certificate required for DTLS");
  EXPECT_EQ(factory.ClientContextCount(), 0u);

  auto garbage = factory.CreateClient(session, usl::string("not a certificate"));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.Error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(Message(garbage.Error()), "failed to read X509 certificate");
  EXPECT_EQ(factory.ClientContextCount(), 0u);
}

TEST(DtlsFactory, ServerContextFailureIsReportedAtEachCreation) {
  DtlsSessionFactory factory(usl::string("not a certificate"), std::nullopt);
  Session session(nullptr, kId, kDtlsProtocol, true, false, 1191);
  // The bad server certificate is reported when a server is created, with the context error as the
  // message prefix.
  auto server = factory.CreateServer(session);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.Error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(Message(server.Error()),
            "SSL server context not configured correctly: failed to read X509 certificate");
}

TEST(DtlsFactory, ClientsOfOneCertificateShareAContextUntilNoneHoldsIt) {
  DtlsSessionFactory factory(std::nullopt, std::nullopt);
  const usl::string server_cert = U(Certificates().server_cert);
  Session a(nullptr, 1, kDtlsProtocol, false, false, 1191);
  Session b(nullptr, 2, kDtlsProtocol, false, false, 1191);
  a.impl = factory.CreateClient(a, server_cert).Value();
  b.impl = factory.CreateClient(b, server_cert).Value();
  // Two clients with one certificate share one context.
  EXPECT_EQ(factory.ClientContextCount(), 1u);
  EXPECT_EQ(SSL_get_SSL_CTX(static_cast<DtlsSessionInstance*>(a.impl.get())->ssl()),
            SSL_get_SSL_CTX(static_cast<DtlsSessionInstance*>(b.impl.get())->ssl()));
  a.impl.reset();
  b.impl.reset();
  EXPECT_EQ(factory.ClientContextCount(), 1u);  // kept until the next creation
  Session c(nullptr, 3, kDtlsProtocol, false, false, 1191);
  // Creating a client for a different certificate leaves the count at one, so the unheld context
  // is dropped when the new one is added.
  c.impl = factory.CreateClient(c, U(Certificates().other_cert)).Value();
  EXPECT_EQ(factory.ClientContextCount(), 1u);
}

class DatagramMemoryBioTest : public testing::Test {
 protected:
  DatagramMemoryBioTest() : bio_(CreateBio(GetDatagramMemoryBioMethod()).Value()) {}
  UniqueBio bio_;
};

TEST_F(DatagramMemoryBioTest, ReadsWholeDatagramsOnly) {
  ASSERT_EQ(BIO_write(bio_.get(), "12345", 5), 5);
  ASSERT_EQ(BIO_write(bio_.get(), "67", 2), 2);
  char buffer[8];
  // A 4-byte read cannot take the 5-byte datagram, so it fails with retry-read flags. The datagram
  // stays queued, and the 5-byte read below gets it.
  EXPECT_EQ(BIO_read(bio_.get(), buffer, 4), -1);
  EXPECT_TRUE(BIO_should_retry(bio_.get()));
  EXPECT_TRUE(BIO_should_read(bio_.get()));
  EXPECT_EQ(BIO_read(bio_.get(), buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, 5), "12345");
  EXPECT_EQ(BIO_read(bio_.get(), buffer, 8), 2);
  EXPECT_EQ(BIO_read(bio_.get(), buffer, 8), -1);
  EXPECT_TRUE(BIO_should_retry(bio_.get()));
}

TEST_F(DatagramMemoryBioTest, PeekModeLeavesTheDatagramQueued) {
  ASSERT_EQ(BIO_write(bio_.get(), "abc", 3), 3);
  // In peek mode a read returns the datagram and leaves it queued. After peek mode is turned off,
  // the next read removes it.
  EXPECT_EQ(BIO_ctrl(bio_.get(), BIO_CTRL_DGRAM_SET_PEEK_MODE, 1, nullptr), 1);
  char buffer[8];
  EXPECT_EQ(BIO_read(bio_.get(), buffer, 8), 3);
  EXPECT_EQ(BIO_read(bio_.get(), buffer, 8), 3);
  EXPECT_EQ(BIO_ctrl(bio_.get(), BIO_CTRL_DGRAM_SET_PEEK_MODE, 0, nullptr), 1);
  EXPECT_EQ(BIO_read(bio_.get(), buffer, 8), 3);
  EXPECT_EQ(BIO_read(bio_.get(), buffer, 8), -1);
  EXPECT_EQ(BIO_ctrl(bio_.get(), BIO_CTRL_FLUSH, 0, nullptr), 1);
  // Flush always succeeds, and the MTU query returns 0.
  EXPECT_EQ(BIO_ctrl(bio_.get(), BIO_CTRL_DGRAM_QUERY_MTU, 0, nullptr), 0);
}

TEST_F(DatagramMemoryBioTest, WrittenDatagramsHaveRoomForTheSessionHeader) {
  ASSERT_EQ(BIO_write(bio_.get(), "abc", 3), 3);
  auto* state = static_cast<DatagramMemoryBioState*>(BIO_get_data(bio_.get()));
  auto datagram = DatagramMemoryBio::PopFront(*state);
  ASSERT_TRUE(datagram);
  EXPECT_EQ(Text(*datagram), "abc");
  // Each written datagram gets 16 bytes of front room. The queue is empty after the one pop.
  EXPECT_EQ(datagram->front_room(), 16u);
  EXPECT_FALSE(DatagramMemoryBio::PopFront(*state));
}

}  // namespace
}  // namespace shunt::datagram
