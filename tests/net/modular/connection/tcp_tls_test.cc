/*
 * Tests the TLS layer over loopback TCP streams. Context creation is checked for its error codes
 * and texts. Through a TlsPair, the tests then cover the handshake, framed messages in both
 * directions and at many sizes, and the message-size limit. They also cover close alerts, a
 * corrupted record, and an OpenSSL error another caller left on the thread. Each exchange sends
 * with TlsSend, then polls the pair's set and calls TlsReceive (or TlsRead) until the wanted
 * frames come. Failures are reported through the decrypted and delivered results. A last test
 * moves bytes through a memory BIO with FillBio and DrainBio.
 */
#include "net/modular/connection/tcp_tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "net/datagram/datagram_test_util.h"
#include "net/modular/connection/tls_pair.h"

namespace shunt::connection {
namespace {

using datagram_test::Certificates;
using tls_test::TlsPair;

// Copies the text's characters as raw bytes; an empty text gives an empty buffer.
ByteBuffer Message(const std::string& text) { return ByteBuffer(text.begin(), text.end()); }

// Polls and decrypts on the slot until want frames were delivered or two
// seconds pass.
std::vector<std::string> Receive(TlsPair& pair, TcpStreamSlot& slot, std::size_t want,
                                 InternalMetrics& metrics, TransportResult* read_error = nullptr) {
  std::vector<std::string> frames;
  // Two seconds bounds the wait, so a missing frame fails the comparison instead of hanging.
  const std::uint64_t end = SteadyNowMs() + 2000;
  while (frames.size() < want && SteadyNowMs() < end) {
    (void)pair.set.Poll(1);
    TlsReceived received =
        TlsReceive(slot, kUnlimitedMessageSize, metrics,
                   [&](ByteBuffer& p) { frames.emplace_back(p.begin(), p.end()); });
    // Delivery must succeed on every pass, since these callers use no size limit.
    EXPECT_TRUE(received.delivered);
    // A decryption failure stops the loop at once and leaves read_error untouched when every pass
    // decrypts; later frames are then not collected.
    if (!received.decrypted) {
      if (read_error != nullptr) *read_error = received.decrypted;
      break;
    }
  }
  return frames;
}

TEST(TcpTlsContexts, FailuresCarryTheirCodesAndTexts) {
  const auto& certs = Certificates();
  struct Case {
    const char* name;
    bool server;
    std::string certificate, key;
    ErrorCode code;
    const char* message;
  };
  // A key that does not match its certificate is the one case reported as TRANSPORT; the parse
  // failures are PAYLOAD.
  const Case cases[] = {
      {"client with an empty certificate", false, "", "", ErrorCode::PAYLOAD,
       "failed to read X509 certificate"},
      {"client with garbage", false, "not PEM", "", ErrorCode::PAYLOAD,
       "failed to read X509 certificate"},
      {"server with a certificate and no key", true, certs.server_cert, "", ErrorCode::PAYLOAD,
       "failed to read private key"},
      {"server with a key and no certificate", true, "", certs.server_key, ErrorCode::PAYLOAD,
       "failed to read X509 certificate"},
      {"server with a key that does not match", true, certs.server_cert, certs.other_key,
       ErrorCode::TRANSPORT, "failed to set private key"},
  };
  for (const Case& c : cases) {
    auto made = c.server ? CreateServerTlsContext(c.certificate, c.key)
                         : CreateClientTlsContext(c.certificate);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.Error().code, c.code) << c.name;
    EXPECT_EQ(std::string(made.Error().message), c.message) << c.name;
  }
  // Empty certificate and key still make a server context; the handshake with such a server fails
  // later (see ServerWithoutCertificateFailsTheHandshake).
  EXPECT_TRUE(CreateServerTlsContext("", ""));
  EXPECT_TRUE(CreateClientTlsContext(certs.server_cert));
}

TEST(TcpTls, MessagesFlowBothWaysAfterTheHandshake) {
  InternalMetrics metrics;
  const auto& certs = Certificates();
  TlsPair pair(metrics, certs.server_cert, certs.server_cert, certs.server_key);
  ASSERT_TRUE(pair.Handshake());

  const std::string big(100000, 'B');
  // Covers a short payload, an empty one that must still arrive as its own frame, and one large
  // enough to span many TLS records.
  for (const std::string& text : {std::string("hello"), std::string(), big}) {
    ByteBuffer message = Message(text);
    TlsSend(pair.client, message);
  }
  EXPECT_EQ(Receive(pair, pair.server, 3, metrics),
            (std::vector<std::string>{"hello", "", big}));
  ByteBuffer reply = Message("reply");
  TlsSend(pair.server, reply);
  EXPECT_EQ(Receive(pair, pair.client, 1, metrics), std::vector<std::string>{"reply"});
  EXPECT_FALSE(pair.client.stream->Failed());
  EXPECT_FALSE(pair.server.stream->Failed());
  // Four sends in all: three from the client and the one reply.
  EXPECT_EQ(TcpEgressMessages(metrics).counter->value(), 4u);
}

// Distinct bytes for each frame, so that a frame cut or joined wrongly shows.
std::string Pattern(std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  // Characters wrap modulo 256, so i * 7 alone would repeat every 256 bytes; the i / 251 term
  // shifts each later block by one. For seed 0, i = 1 gives 7 and i = 251 gives 1757 + 1.
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed * 31 + i * 7 + i / 251);
  return text;
}

TEST(TcpTls, FramesOfEverySizeArriveWholeAndInOrder) {
  InternalMetrics metrics;
  const auto& certs = Certificates();
  TlsPair pair(metrics, certs.server_cert, certs.server_cert, certs.server_key);
  ASSERT_TRUE(pair.Handshake());
  // Small frames share the decrypted bytes; frames from 32 KiB on are
  // decrypted into buffers of their own (beyond 256 KiB these grow), with
  // small ones right before and after them.
  const std::size_t sizes[] = {40000, 5, 70000, 32767, 32768, 0, 300000, 16384, 1, 65536, 3};
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    sent.push_back(Pattern(sizes[i], static_cast<unsigned>(i)));
    ByteBuffer message = Message(sent.back());
    TlsSend(pair.client, message);
  }
  std::vector<std::string> frames;
  std::vector<ByteBuffer> taken;  // the sink may keep a buffer
  const std::uint64_t end = SteadyNowMs() + 5000;
  while (frames.size() < sent.size() && SteadyNowMs() < end) {
    // Like the shard, only after a poll that read bytes: one pass decrypts
    // everything they hold.
    (void)pair.set.Poll(1);
    // A pass is made only when the poll left the server readable.
    if ((pair.server.stream->Readiness() & TcpStream::kReadable) == 0) continue;
    TlsReceived received =
        TlsReceive(pair.server, kUnlimitedMessageSize, metrics, [&](ByteBuffer& payload) {
          frames.emplace_back(payload.begin(), payload.end());
          // Moving the buffer out checks that a buffer the sink keeps stays whole after later
          // passes reuse the stream's storage.
          taken.push_back(std::move(payload));
        });
    ASSERT_TRUE(received.decrypted);
    ASSERT_TRUE(received.delivered);
  }
  EXPECT_EQ(frames, sent);
  ASSERT_EQ(taken.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // Compares the kept buffers themselves, not just the copies made at delivery.
    EXPECT_EQ(std::string(taken[i].begin(), taken[i].end()), sent[i]) << "frame " << i;
  }
  // One ingress count for each frame delivered.
  EXPECT_EQ(TcpIngressMessages(metrics).counter->value(), sent.size());
}

TEST(TcpTls, OversizedFrameEndsDeliveryWhileDecryptionRunsToItsOwnEnd) {
  const auto& certs = Certificates();
  struct Case {
    const char* name;
    std::size_t first;  // delivered before the frame over the limit
    std::uint64_t limit;
  };
  // The oversized frame follows a small frame in one case and a frame of at least 32 KiB in the
  // other, so both decryption paths meet the limit.
  const Case cases[] = {
      {"after a small frame", 10, 1000},
      {"after a frame of its own", 40000, 50000},
  };
  for (const Case& c : cases) {
    InternalMetrics metrics;
    TlsPair pair(metrics, certs.server_cert, certs.server_cert, certs.server_key);
    ASSERT_TRUE(pair.Handshake());
    ByteBuffer first = Message(Pattern(c.first, 1));
    // One byte over the limit, so the error text must name limit + 1 and limit.
    ByteBuffer over = Message(Pattern(c.limit + 1, 2));
    ByteBuffer after = Message("never delivered");
    TlsSend(pair.server, first);
    TlsSend(pair.server, over);
    TlsSend(pair.server, after);
    {
      // The TLS mutex is taken before the write mutex. This queues the close alert from the write
      // BIO behind the three records, so decryption ends with REMOTE_SHUTDOWN.
      std::lock_guard lock(*pair.server.tls_mutex);
      SSL_shutdown(pair.server.tls.get());
      std::lock_guard write(pair.server.stream->WriteMutex());
      DrainBio(SSL_get_wbio(pair.server.tls.get()), pair.server.stream->OutgoingBuffer());
    }
    std::vector<std::size_t> delivered;
    TlsReceived received;
    const std::uint64_t end = SteadyNowMs() + 5000;
    // Delivery uses the case's limit; the first loop ends when delivery fails.
    while (received.decrypted && SteadyNowMs() < end) {
      (void)pair.set.Poll(1);
      received = TlsReceive(pair.client, c.limit, metrics,
                            [&](ByteBuffer& payload) { delivered.push_back(payload.size()); });
      if (!received.delivered) break;
    }
    // Once delivery failed, what is left arrives and decrypts in later passes.
    while (received.decrypted && SteadyNowMs() < end) {
      (void)pair.set.Poll(1);
      // Decrypts without delivering until the close alert ends decryption.
      received.decrypted = TlsRead(pair.client);
    }
    EXPECT_EQ(delivered, std::vector<std::size_t>{c.first}) << c.name;
    // Delivery failed with the size error while decryption went on; the two results are checked
    // separately.
    ASSERT_FALSE(received.delivered) << c.name;
    EXPECT_EQ(received.delivered.Error().code, ErrorCode::PAYLOAD) << c.name;
    EXPECT_EQ(std::string(received.delivered.Error().message),
              "TCP message of size " + std::to_string(c.limit + 1) +
                  "B exceeds the maximum message size of " + std::to_string(c.limit) + "B")
        << c.name;
    ASSERT_FALSE(received.decrypted) << c.name;
    EXPECT_EQ(received.decrypted.Error().code, ErrorCode::REMOTE_SHUTDOWN) << c.name;
  }
}

TEST(TcpTls, SinkMaySendOnTheSlotItReceivesFrom) {
  InternalMetrics metrics;
  const auto& certs = Certificates();
  TlsPair pair(metrics, certs.server_cert, certs.server_cert, certs.server_key);
  ASSERT_TRUE(pair.Handshake());
  // A frame of its own size and a small frame, each answered from inside the sink.
  for (const std::size_t size : {std::size_t{50000}, std::size_t{7}}) {
    ByteBuffer message = Message(Pattern(size, 3));
    TlsSend(pair.client, message);
  }
  std::size_t answered = 0;
  const std::uint64_t end = SteadyNowMs() + 5000;
  while (answered < 2 && SteadyNowMs() < end) {
    (void)pair.set.Poll(1);
    TlsReceived received =
        TlsReceive(pair.server, kUnlimitedMessageSize, metrics, [&](ByteBuffer& payload) {
          ByteBuffer reply = Message("got " + std::to_string(payload.size()));
          // Sends on the same slot that is being received from, inside the sink.
          TlsSend(pair.server, reply);
          ++answered;
        });
    ASSERT_TRUE(received.decrypted && received.delivered);
  }
  // The replies arrive in the order the frames were received.
  EXPECT_EQ(Receive(pair, pair.client, 2, metrics),
            (std::vector<std::string>{"got 50000", "got 7"}));
}

TEST(TcpTls, WrongCertificateFailsTheClientHandshake) {
  InternalMetrics metrics;
  const auto& certs = Certificates();
  // The client trusts a certificate other than the one the server presents, so the client's
  // handshake step fails.
  TlsPair pair(metrics, certs.other_cert, certs.server_cert, certs.server_key);
  EXPECT_FALSE(pair.Handshake());
  ASSERT_TRUE(pair.client_error);
  EXPECT_EQ(pair.client_error->code, ErrorCode::TRANSPORT);
}

TEST(TcpTls, ServerWithoutCertificateFailsTheHandshake) {
  InternalMetrics metrics;
  TlsPair pair(metrics, Certificates().server_cert, "", "");
  EXPECT_FALSE(pair.Handshake());
  // Either side may be the one to report the failure.
  ASSERT_TRUE(pair.server_error || pair.client_error);
}

TEST(TcpTls, CloseAlertEndsReadingWithSslShutdownAfterEarlierData) {
  InternalMetrics metrics;
  const auto& certs = Certificates();
  TlsPair pair(metrics, certs.server_cert, certs.server_cert, certs.server_key);
  ASSERT_TRUE(pair.Handshake());
  ByteBuffer last = Message("last words");
  // The data is queued before the close alert, so it must still be delivered first.
  TlsSend(pair.server, last);
  {
    std::lock_guard lock(*pair.server.tls_mutex);
    SSL_shutdown(pair.server.tls.get());
    std::lock_guard write(pair.server.stream->WriteMutex());
    DrainBio(SSL_get_wbio(pair.server.tls.get()), pair.server.stream->OutgoingBuffer());
  }
  TransportResult read_error;
  // Asks for two frames so that receiving goes on past the data until the close alert fails the
  // read.
  EXPECT_EQ(Receive(pair, pair.client, 2, metrics, &read_error),
            std::vector<std::string>{"last words"});
  ASSERT_FALSE(read_error);
  EXPECT_EQ(read_error.Error().code, ErrorCode::REMOTE_SHUTDOWN);
  EXPECT_EQ(std::string(read_error.Error().message), "SSL shutdown");
}

TEST(TcpTls, CorruptRecordFailsTheRead) {
  InternalMetrics metrics;
  const auto& certs = Certificates();
  TlsPair pair(metrics, certs.server_cert, certs.server_cert, certs.server_key);
  ASSERT_TRUE(pair.Handshake());
  ByteBuffer message = Message("tampered");
  TlsSend(pair.server, message);
  std::uint64_t end = SteadyNowMs() + 2000;
  while (pair.client.stream->Incoming().size() < 20 && SteadyNowMs() < end) (void)pair.set.Poll(1);
  ByteBuffer& incoming = pair.client.stream->Incoming();
  // Flipping one bit in the record's last byte makes decryption fail.
  incoming[incoming.size() - 1] ^= 0x40;
  TransportResult read = TlsRead(pair.client);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.Error().code, ErrorCode::TRANSPORT);
  // Only the prefix is fixed; OpenSSL's own text follows it.
  EXPECT_EQ(std::string(read.Error().message).rfind("SSL read failed: ", 0), 0u);
}

// An error that other code left in this thread's OpenSSL error queue is not
// the stream's: a read that only wants more bytes stays a success, and
// frames go on flowing.
TEST(TcpTls, ErrorLeftOnTheThreadByOtherCodeFailsNeitherReadNorSend) {
  InternalMetrics metrics;
  const auto& certs = Certificates();
  TlsPair pair(metrics, certs.server_cert, certs.server_cert, certs.server_key);
  ASSERT_TRUE(pair.Handshake());
  // Leaves an SSL error on this thread's OpenSSL error queue, as other code on the thread could.
  const auto leave_an_error = [] { ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH); };

  leave_an_error();
  // No record is pending, so the read only wants more bytes and must succeed.
  EXPECT_TRUE(TlsRead(pair.server));
  leave_an_error();
  ByteBuffer message = Message("after");
  TlsSend(pair.client, message);
  EXPECT_FALSE(pair.client.stream->Failed());
  leave_an_error();
  TransportResult read_error;
  EXPECT_EQ(Receive(pair, pair.server, 1, metrics, &read_error), std::vector<std::string>{"after"});
  EXPECT_TRUE(read_error);
  EXPECT_FALSE(pair.server.stream->Failed());
  // Clears the error queue so the raised errors do not reach later tests on this thread.
  ERR_clear_error();
}

TEST(TcpTlsBio, DrainAndFillMoveEverythingInSteps) {
  // Uses a memory BIO, so no socket is involved.
  UniqueBio bio = std::move(CreateBio(BIO_s_mem()).Value());
  std::string bytes(40000, '\0');
  // A varied byte pattern, so bytes moved out of order would show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  ByteBuffer source(bytes.begin(), bytes.end());
  FillBio(bio.get(), source);
  // FillBio consumes everything it writes from the source.
  EXPECT_TRUE(source.empty());
  ByteBuffer drained;
  DrainBio(bio.get(), drained);
  EXPECT_EQ(std::string(drained.begin(), drained.end()), bytes);
  // Nothing is left pending in the BIO after the drain.
  EXPECT_EQ(BIO_ctrl_pending(bio.get()), 0u);
}

}  // namespace
}  // namespace shunt::connection
