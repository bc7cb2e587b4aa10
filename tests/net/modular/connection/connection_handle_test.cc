// The caller's side of connections made by the real connection layer over two
// session managers on the in-memory datagram pipe: the completion callback,
// messages and the disconnect as the shard's dispatcher hands them out, and
// inline delivery on the network thread.

#include "net/modular/connection/connection_handle.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/modular/connection/connection_manager_fixture.h"
#include "support/fake_clock.h"

namespace {

using namespace connection_test;
using shunt::detail::EventQueue;

// Three session managers share one datagram pipe and one registry. Their events are posted to the
// queue in queues_ whose index is the shard passed to the poster. Each event the caller receives
// is appended to events_, and the thread that ran it to threads_.
class ConnectionHandleTest : public testing::Test {
 public:
  void Run() { RunUntilQuiet({&client_.endpoint, &server_.endpoint, &other_.endpoint}); }

  // A caller-side connection whose events are recorded in events_.
  std::shared_ptr<shunt::detail::ConnectionImpl> Make(bool inline_callbacks = false) {
    shunt::detail::ConnectionImpl::Parts parts;
    parts.logger = client_.log.shared_logger();
    parts.metrics = usl::MakeShared<InternalMetrics>();
    parts.callbacks.on_message = [this](shunt::detail::MessageBytes&& bytes) {
      Record("message " + std::string(bytes.begin(), bytes.end()));
    };
    parts.callbacks.on_disconnected = [this](const ErrorT<shunt::ErrorCode>& reason) {
      Record("disconnected " + Describe(reason));
    };
    parts.inline_callbacks = inline_callbacks;
    // On success the handle is kept in connection_. Tests can then drop it to start a local
    // shutdown.
    parts.on_complete = [this](Result<shunt::Connection, shunt::ErrorCode> result) {
      if (!result) {
        Record("failed " + Describe(result.Error()));
        return;
      }
      Record("connected");
      connection_ = std::move(result).Value();
    };
    // Posts the connection to the queue for its shard. A shard outside 0–2 makes at() throw.
    parts.poster = [this](shunt::detail::ConnectionImpl* impl, std::uint64_t shard) {
      shunt::detail::PostConnectionToDispatcher(queues_.at(shard), impl);
    };
    return usl::MakeShared<shunt::detail::ConnectionImpl>(std::move(parts));
  }

  // Connects from `side` with the token; the registered server answers "good".
  std::shared_ptr<shunt::detail::ConnectionImpl> Connect(DatagramSide& side, bool inline_callbacks,
                                                          const std::string& token = "good",
                                                          bool tcp = false) {
    auto impl = Make(inline_callbacks);
    impl->SetConnection(side.manager.Connect(server_.endpoint.layer.local(),
                                             ConnectRequestFor(token, tcp), impl.get(),
                                             side.log.shared_logger(),
                                             usl::MakeShared<InternalMetrics>(), {}));
    return impl;
  }

  // A count below kCapacity means work is waiting. A drained queue reports exactly kCapacity,
  // which the checks after each case rely on.
  static bool HasItems(EventQueue& queue) { return queue.items.used() < EventQueue::kCapacity; }
  // Dispatcher passes over the queue until it is empty; returns how many.
  int DispatchAll(EventQueue& queue) {
    // The pass count is capped at 1000, so a queue that never drains fails its expectations
    // instead of hanging the test.
    int passes = 0;
    while (HasItems(queue) && passes < 1000) {
      shunt::detail::DispatchEvents(queue, /*busy_poll=*/true);
      ++passes;
    }
    return passes;
  }
  void Record(std::string event) {
    events_.push_back(std::move(event));
    threads_.push_back(std::this_thread::get_id());
  }
  void ServerSends(int count, const std::string& prefix = "m") {
    for (int i = 0; i < count; ++i) server_link_->Send(Span(prefix + std::to_string(i)), 0, false);
    Run();
  }
  void ServerShutsDown() {
    server_link_->RequestShutdown(
        ErrorT<shunt::ErrorCode>(shunt::ErrorCode::LOCAL_SHUTDOWN, "server going"));
    Run();
  }

  FakeClock clock_;
  DatagramPipe pipe_;
  std::shared_ptr<InternalMetrics> registry_metrics_ = usl::MakeShared<InternalMetrics>();
  ServerConnectionRegistry registry_{registry_metrics_};
  shunt::NegotiationLimits limits_ = TestLimits();
  // Manager numbers 0, 1, 2 in creation order, so shard indices too.
  DatagramSide client_{pipe_, MakeTestAddress("10.0.0.1", 1000), registry_, nullptr};
  DatagramSide server_{pipe_, MakeTestAddress("10.0.0.2", 2000), registry_, &limits_};
  DatagramSide other_{pipe_, MakeTestAddress("10.0.0.3", 3000), registry_, nullptr};
  // Runs during construction, after the three sides exist. Accepting is turned on, and "good" is
  // registered so connects with that token find a server.
  std::shared_ptr<shunt::connection::ConnectionImpl> server_link_ = [this] {
    server_.manager.SetAccepting(true, 5000);
    return registry_.Register(ServerParameters("good"), &server_.callbacks(),
                              server_.log.shared_logger(), usl::MakeShared<InternalMetrics>(), {});
  }();
  std::array<EventQueue, 3> queues_;
  std::vector<std::string> events_;
  std::vector<std::thread::id> threads_;
  shunt::Connection connection_;
};

TEST_F(ConnectionHandleTest, EventsReachTheCallerInOrderThroughTheShardDispatcher) {
  using Steps = std::function<void(ConnectionHandleTest&)>;
  struct Case {
    const char* name;
    bool from_other_manager;
    const char* token;
    bool tcp;
    Steps steps;
    std::vector<std::string> expected;
  };
  const std::string refused = "failed REMOTE_SHUTDOWN: INVALID_ARGUMENT: unknown session token";
  const Case cases[] = {
      {"refused connect: one completion with the error", false, "nobody", false,
       [](ConnectionHandleTest& t) {
         t.Run();
         t.DispatchAll(t.queues_[0]);
       },
       {refused}},
      {"failure before establishment goes to the first shard", true, "good", true,
       [](ConnectionHandleTest& t) {
         t.Run();
         // other_ is manager 2, yet its failure before establishment is posted to shard 0. Queue 2
         // must stay empty.
         EXPECT_FALSE(HasItems(t.queues_[2]));
         t.DispatchAll(t.queues_[0]);
       },
       {"failed INVALID_ARGUMENT: unsupported transport"}},
      {"ten messages in ten passes, in order", false, "good", false,
       [](ConnectionHandleTest& t) {
         t.Run();
         t.DispatchAll(t.queues_[0]);
         t.ServerSends(10);
         // One message is delivered per dispatch pass, so after pass n there are 1 + n events.
         for (int pass = 1; pass <= 10; ++pass) {
           shunt::detail::DispatchEvents(t.queues_[0], true);
           EXPECT_EQ(t.events_.size(), 1u + pass);
         }
         t.DispatchAll(t.queues_[0]);
       },
       {"connected", "message m0", "message m1", "message m2", "message m3", "message m4",
        "message m5", "message m6", "message m7", "message m8", "message m9"}},
      {"messages received before a disconnect go first", false, "good", false,
       [](ConnectionHandleTest& t) {
         t.Run();
         t.DispatchAll(t.queues_[0]);
         t.ServerSends(3);
         t.ServerShutsDown();
         // Four passes: one for each of the three messages, then one for the disconnect that
         // follows them.
         EXPECT_EQ(t.DispatchAll(t.queues_[0]), 4);
       },
       {"connected", "message m0", "message m1", "message m2",
        "disconnected REMOTE_SHUTDOWN: the server shutdown with message: LOCAL_SHUTDOWN: server "
        "going"}},
      {"... also once the connection layer has forgotten the connection", false, "good", false,
       [](ConnectionHandleTest& t) {
         t.Run();
         t.DispatchAll(t.queues_[0]);
         t.ServerSends(3);
         t.ServerShutsDown();
         // After 120000 ms the tick removes the client's record. The queued messages and the
         // disconnect must still reach the caller.
         t.clock_.AdvanceMs(120000);
         t.client_.endpoint.manager->Tick();
         EXPECT_EQ(t.client_.manager.RecordCount(), 0u);
         t.DispatchAll(t.queues_[0]);
       },
       {"connected", "message m0", "message m1", "message m2",
        "disconnected REMOTE_SHUTDOWN: the server shutdown with message: LOCAL_SHUTDOWN: server "
        "going"}},
      {"a local shutdown drops the messages still waiting", false, "good", false,
       [](ConnectionHandleTest& t) {
         t.Run();
         t.DispatchAll(t.queues_[0]);
         t.ServerSends(3);
         // Dropping the handle shuts the connection down locally. The three messages still queued
         // are dropped, and only the disconnect is delivered.
         t.connection_ = shunt::Connection();
         t.client_.endpoint.manager->Tick();
         t.DispatchAll(t.queues_[0]);
       },
       {"connected", "disconnected LOCAL_SHUTDOWN: connection shut down locally"}},
      {"connected and disconnected in one pass", false, "good", false,
       [](ConnectionHandleTest& t) {
         t.Run();
         t.ServerShutsDown();
         // When the connect completion and the disconnect are both queued, one pass delivers both.
         EXPECT_EQ(t.DispatchAll(t.queues_[0]), 1);
       },
       {"connected",
        "disconnected REMOTE_SHUTDOWN: the server shutdown with message: LOCAL_SHUTDOWN: server "
        "going"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    connection_ = shunt::Connection();
    auto impl = Connect(c.from_other_manager ? other_ : client_, false, c.token, c.tcp);
    c.steps(*this);
    EXPECT_EQ(events_, c.expected);
    // Every case ends terminal except one whose last expected event is a message.
    EXPECT_TRUE(impl->finished() || c.expected.back().rfind("message", 0) == 0);
    for (EventQueue& queue : queues_) EXPECT_FALSE(HasItems(queue));
    // Nothing further once terminal.
    Run();
    for (EventQueue& queue : queues_) DispatchAll(queue);
    EXPECT_EQ(events_, c.expected);
    connection_ = shunt::Connection();
    Run();
    for (EventQueue& queue : queues_) DispatchAll(queue);
    // A connection still open after a case is closed by the server, so it cannot leak into the
    // next case.
    if (!impl->finished()) {
      ServerShutsDown();
      DispatchAll(queues_[0]);
    }
    // The connect has used up the previous registration for "good", so the next case needs a new
    // one.
    server_link_ = registry_.Register(ServerParameters("good"), &server_.callbacks(),
                                      server_.log.shared_logger(),
                                      usl::MakeShared<InternalMetrics>(), {});
  }
}

TEST_F(ConnectionHandleTest, DestroyingTheHandleDisconnectsAfterTheNextTick) {
  auto impl = Connect(client_, false);
  Run();
  DispatchAll(queues_[0]);
  ASSERT_EQ(events_, std::vector<std::string>{"connected"});
  ASSERT_TRUE(connection_);
  ASSERT_NE(connection_.GetInitialConfiguration(), nullptr);
  EXPECT_EQ(connection_.GetInitialConfiguration()->worker_id, "worker-7");

  connection_ = shunt::Connection();
  // Dropping the handle posts nothing by itself. The disconnect appears only after the client
  // manager's next tick.
  EXPECT_EQ(DispatchAll(queues_[0]), 0) << "nothing before the tick";
  client_.endpoint.manager->Tick();
  DispatchAll(queues_[0]);
  EXPECT_EQ(events_.back(), "disconnected LOCAL_SHUTDOWN: connection shut down locally");
  EXPECT_TRUE(impl->finished());
  // The graceful-shutdown exchange with the peer is still running.
  EXPECT_EQ(client_.manager.RecordCount(), 1u);
  // Running the pipe finishes the graceful-shutdown exchange, and the record leaves the client
  // manager without a third event.
  Run();
  EXPECT_EQ(client_.manager.RecordCount(), 0u);
  EXPECT_EQ(events_.size(), 2u);
}

TEST_F(ConnectionHandleTest, InlineModeCallsBackOnTheNetworkThreadBeforeTheEventReturns) {
  auto impl = Connect(client_, /*inline_callbacks=*/true);
  Run();
  ASSERT_EQ(events_, std::vector<std::string>{"connected"});
  ServerSends(3);
  EXPECT_EQ(events_, (std::vector<std::string>{"connected", "message m0", "message m1",
                                               "message m2"}));
  ServerShutsDown();
  EXPECT_EQ(events_.back().rfind("disconnected REMOTE_SHUTDOWN", 0), 0u);
  EXPECT_TRUE(impl->finished());
  for (EventQueue& queue : queues_) EXPECT_FALSE(HasItems(queue)) << "nothing was posted";
  // With inline callbacks every event runs on the thread that drives the pipe, and nothing passes
  // through a queue.
  for (std::thread::id id : threads_) EXPECT_EQ(id, std::this_thread::get_id());

  // A refused connect fails inline as well.
  events_.clear();
  auto refused = Connect(client_, true, "nobody");
  Run();
  EXPECT_EQ(events_, std::vector<std::string>{
                         "failed REMOTE_SHUTDOWN: INVALID_ARGUMENT: unknown session token"});
  EXPECT_TRUE(refused->finished());
}

TEST_F(ConnectionHandleTest, AShutDownQueueDropsPostsAndEndsWaits) {
  auto impl = Connect(client_, false, "nobody");
  // The queue is shut down before the refusal arrives, so the post is dropped and no event is
  // recorded.
  queues_[0].Shutdown();
  Run();  // the failure finds no credit
  EXPECT_FALSE(HasItems(queues_[0]));
  const auto start = std::chrono::steady_clock::now();
  // With busy_poll false, dispatching on a shut-down queue must return instead of waiting for
  // events.
  shunt::detail::DispatchEvents(queues_[0], /*busy_poll=*/false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));  // only stops a hang
  EXPECT_TRUE(events_.empty());
}

}  // namespace
