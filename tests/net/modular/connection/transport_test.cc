// Connection transports over their real sources: a datagram transport over a
// session manager on the in-memory pipe.

#include <gtest/gtest.h>

#include <memory>

#include "net/datagram/manager_fixture.h"
#include "net/datagram/session_events.h"
#include "net/modular/connection/datagram_transport.h"
#include "support/fake_clock.h"

namespace {

using datagram_test::Endpoint;
using datagram_test::RunAll;
using shunt::connection::DatagramTransport;
using shunt::datagram::kInsecureProtocol;
using shunt::datagram::Session;

class DatagramTransportTest : public testing::Test {
 protected:
  DatagramTransportTest()
      : client_(pipe_, MakeTestAddress("10.0.0.1", 1000)),
        server_(pipe_, MakeTestAddress("10.0.0.2", 2000)) {
    server_.manager->SetAccepting(true, 5000);
  }

  Session* OpenUnactivated() {
    return client_.manager->OpenClientSession(server_.layer.local(), std::nullopt,
                                              kInsecureProtocol, 5000);
  }

  FakeClock clock_;
  DatagramPipe pipe_;
  Endpoint client_;
  Endpoint server_;
};

TEST_F(DatagramTransportTest, DescribesTheSessionAndEstablishesOnlyOnceActivated) {
  Session* session = OpenUnactivated();
  DatagramTransport transport(*client_.manager, session);
  EXPECT_EQ(transport.Id(), session->id);
  usl::string expected = "UDP ";
  expected += shunt::datagram::SessionIdToString(session->id);
  EXPECT_EQ(transport.Describe(), expected);
  EXPECT_FALSE(transport.IsReliable());

  RunAll({&client_, &server_});
  EXPECT_FALSE(client_.callbacks.IsEstablished(session));
  EXPECT_EQ(transport.MaxPayloadSize(), 0u);

  EXPECT_FALSE(transport.Activate());
  EXPECT_TRUE(transport.Activate());
  RunAll({&client_, &server_});
  ASSERT_TRUE(client_.callbacks.IsEstablished(session));
  EXPECT_EQ(transport.MaxPayloadSize(), client_.manager->MaxPayloadSize(session));
  EXPECT_EQ(transport.MaxPayloadSize(), 1200u - 9u - 4u);
}

TEST_F(DatagramTransportTest, CancelLeavesTheSessionBeingEstablished) {
  Session* session = OpenUnactivated();
  DatagramTransport transport(*client_.manager, session);
  transport.Activate();
  transport.Cancel();
  RunAll({&client_, &server_});
  EXPECT_TRUE(client_.callbacks.IsEstablished(session));
  EXPECT_TRUE(client_.callbacks.closed().empty());
}

TEST_F(DatagramTransportTest, SendsOneDatagramWhateverTheStreamAndReleasesOnDestruction) {
  Session* session = OpenUnactivated();
  auto transport = std::make_unique<DatagramTransport>(*client_.manager, session);
  transport->Activate();
  RunAll({&client_, &server_});
  ASSERT_TRUE(client_.callbacks.IsEstablished(session));

  const unsigned char ping[] = {'p', 'i', 'n', 'g'};
  transport->Send(DatagramTransport::Payload(std::begin(ping), std::end(ping)), 7);
  RunAll({&client_, &server_});
  ASSERT_EQ(server_.callbacks.data().size(), 1u);
  EXPECT_EQ(server_.callbacks.data()[0].bytes, "ping");

  EXPECT_TRUE(client_.callbacks.removed().empty());
  transport.reset();
  EXPECT_EQ(session->released.load(), 1);
  client_.manager->Tick();
  EXPECT_EQ(client_.callbacks.removed(), std::vector<Session*>{session});
}

}  // namespace
