/*
 * Tests name resolution with getaddrinfo and freeaddrinfo swapped for FakeGet and FakeFree through
 * detail::SetAddressInfoFunctionsForTesting. A process-wide FakeLookup, guarded by its mutex,
 * chooses each lookup's answer, can hold the lookup until released, and counts started and
 * finished calls. The fixture installs the fake for each test. On teardown it releases any held
 * lookup, waits for every resolver thread to end and restores the system functions, so no thread
 * outlives its test. The cases cover numeric literals resolved inline, names resolved on a
 * resolver thread with a timeout, duplicate removal, failure codes and the shunt::ResolveAddress
 * wrapper.
 */
#include "net/core/resolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "support/counting_allocator.h"

namespace {

using namespace shunt::netcore;
using namespace std::chrono_literals;

// A lookup that tests steer: the system's, or one that holds its caller until
// released and then answers 127.0.0.1, answers with a list of its own, or
// fails.
enum class Answer { System, Held, Duplicates, NoUsable, Null, NoName, BadFlags };

// Every field is read and written under mutex, and changed is notified when released or finished
// moves. started and finished are never reset, so tests compare against a count taken beforehand.
struct FakeLookup {
  std::mutex mutex;
  std::condition_variable changed;
  Answer answer = Answer::System;
  bool released = false;
  // own_lists holds the lists built by Node, so FakeFree can tell them apart from lists the system
  // lookup allocated.
  int started = 0;
  int finished = 0;
  std::thread::id last_thread;
  std::set<addrinfo*> own_lists;
};

FakeLookup& Fake() {
  // A single static instance is shared by all tests and by resolver threads that may still be
  // running after their test's Resolve has returned.
  static FakeLookup fake;
  return fake;
}

// Each node and its sockaddr_storage are heap-allocated. ai_addr points at the storage, so
// FakeFree deletes it through that type. Any family other than IPv4 or IPv6 yields a bare AF_UNIX
// entry, which the resolver finds unusable.
addrinfo* Node(int family, const char* host, std::uint16_t port, addrinfo* next) {
  auto* node = new addrinfo{};
  auto* storage = new sockaddr_storage{};
  node->ai_family = family;
  node->ai_addr = reinterpret_cast<sockaddr*>(storage);
  node->ai_next = next;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    inet_pton(AF_INET, host, &v4->sin_addr);
    node->ai_addrlen = sizeof(sockaddr_in);
  } else if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    // An IPv6 node followed by another gets flow info 7, so both ::1 entries of the Duplicates
    // list carry 7.
    v6->sin6_flowinfo = next != nullptr ? 7 : 0;
    inet_pton(AF_INET6, host, &v6->sin6_addr);
    node->ai_addrlen = sizeof(sockaddr_in6);
  } else {
    auto* un = reinterpret_cast<sockaddr_un*>(storage);
    un->sun_family = AF_UNIX;
    node->ai_addrlen = sizeof(sockaddr_un);
  }
  return node;
}

int FakeGet(const char* host, const char* service, const addrinfo* hints, addrinfo** result) {
  FakeLookup& fake = Fake();
  std::unique_lock lock(fake.mutex);
  ++fake.started;
  fake.last_thread = std::this_thread::get_id();
  // The service arrives as the decimal port string, and atoi turns it back into the port placed in
  // each built node.
  const std::uint16_t port = static_cast<std::uint16_t>(std::atoi(service));
  int status = 0;
  *result = nullptr;
  switch (fake.answer) {
    case Answer::System:
      // The lock is dropped around the real lookup so a slow system call does not block Steer,
      // Release or other callers.
      lock.unlock();
      status = ::getaddrinfo(host, service, hints, result);
      lock.lock();
      break;
    case Answer::Held:
      // The lookup blocks until Release sets released, and Steer clears the flag again for the
      // next Held answer.
      fake.changed.wait(lock, [&] { return fake.released; });
      *result = Node(AF_INET, "127.0.0.1", port, nullptr);
      // Registering the list sends it to the delete loop in FakeFree rather than to the system
      // freeaddrinfo.
      fake.own_lists.insert(*result);
      break;
    case Answer::Duplicates:
      *result = Node(AF_INET, "127.0.0.1", port,
                     Node(AF_INET, "127.0.0.1", port,
                          Node(AF_INET6, "::1", port,
                               Node(AF_INET6, "::1", port, Node(AF_INET, "127.0.0.1", port, nullptr)))));
      fake.own_lists.insert(*result);
      break;
    case Answer::NoUsable:
      *result = Node(AF_UNIX, "", 0, nullptr);
      fake.own_lists.insert(*result);
      break;
    case Answer::Null:
      break;
    case Answer::NoName:
      status = EAI_NONAME;
      break;
    case Answer::BadFlags:
      status = EAI_BADFLAGS;
      break;
  }
  // finished counts every path, error answers included, and notify_all wakes
  // WaitForFinishedLookups.
  ++fake.finished;
  fake.changed.notify_all();
  return status;
}

void FakeFree(addrinfo* list) {
  {
    std::lock_guard lock(Fake().mutex);
    // A list that was never registered came from the system getaddrinfo and goes back to the
    // system to free.
    if (Fake().own_lists.erase(list) == 0) {
      ::freeaddrinfo(list);
      return;
    }
  }
  // The list has been removed from own_lists under the lock, so this caller alone holds it and can
  // walk it unlocked.
  while (list != nullptr) {
    addrinfo* next = list->ai_next;
    delete reinterpret_cast<sockaddr_storage*>(list->ai_addr);
    delete list;
    list = next;
  }
}

// A namespace-scope table, so the pointer handed to the resolver stays valid for the whole
// process.
const detail::AddressInfoFunctions kFakeFunctions = {&FakeGet, &FakeFree};

class ResolveTest : public testing::Test {
 protected:
  void SetUp() override {
    Steer(Answer::System);
    detail::SetAddressInfoFunctionsForTesting(&kFakeFunctions);
  }
  void TearDown() override {
    // Release must come first: a lookup still held would otherwise keep its resolver thread alive
    // past the wait below, and past restoring the system functions.
    Release();
    WaitForResolverThreads();
    detail::SetAddressInfoFunctionsForTesting(nullptr);
  }

  static void Steer(Answer answer) {
    std::lock_guard lock(Fake().mutex);
    Fake().answer = answer;
    Fake().released = false;
  }
  static void Release() {
    std::lock_guard lock(Fake().mutex);
    Fake().released = true;
    Fake().changed.notify_all();
  }
  static int FinishedLookups() {
    std::lock_guard lock(Fake().mutex);
    return Fake().finished;
  }
  // Waits until `count` lookups have finished since the process started.
  static void WaitForFinishedLookups(int count) {
    std::unique_lock lock(Fake().mutex);
    // The wait is bounded at 30 s, so a lost notification fails the test instead of hanging it.
    ASSERT_TRUE(Fake().changed.wait_for(lock, 30s, [&] { return Fake().finished >= count; }));
  }
  // Waits until every resolver thread has released all it owned.
  static void WaitForResolverThreads() {
    // The loop polls every 5 ms for at most 6000 rounds, which is 30 s in all.
    for (int i = 0; i < 6000 && detail::RunningResolverThreads() != 0; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(detail::RunningResolverThreads(), 0u);
  }
  static std::thread::id LastLookupThread() {
    std::lock_guard lock(Fake().mutex);
    return Fake().last_thread;
  }
};

TEST_F(ResolveTest, NumericHostsResolveOnTheCallingThread) {
  auto v4 = Resolve(AddressFamily::Unspecified, "127.0.0.1", 80, 0);
  ASSERT_TRUE(v4) << v4.Error().message;
  ASSERT_EQ(v4.Value().size(), 1u);
  EXPECT_EQ(v4.Value()[0].ToString(), "127.0.0.1:80");
  // The lookup is expected to have run on this thread, which shows a numeric literal needs no
  // resolver thread.
  EXPECT_EQ(LastLookupThread(), std::this_thread::get_id());

  auto v6 = Resolve(AddressFamily::IPv6, "::1", 443, 0);
  ASSERT_TRUE(v6) << v6.Error().message;
  EXPECT_EQ(v6.Value().at(0).ToString(), "[::1]:443");
  EXPECT_EQ(Resolve(AddressFamily::Unspecified, "::1", 1, 0).Value().at(0).Family(),
            AddressFamily::IPv6);
}

TEST_F(ResolveTest, LiteralOfTheOtherFamilyIsANameAndTimesOut) {
  Steer(Answer::Held);
  const int finished = FinishedLookups();
  auto resolved = Resolve(AddressFamily::IPv6, "127.0.0.1", 80, 0);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.Error().code, ErrorCode::TIMED_OUT);
  EXPECT_EQ(resolved.Error().message, "resolve timed out");
  Release();
  // The held lookup has to finish before the thread it ran on can be compared with this one.
  WaitForFinishedLookups(finished + 1);
  EXPECT_NE(LastLookupThread(), std::this_thread::get_id());
}

TEST_F(ResolveTest, TimedOutResolutionReleasesItsResultWhenItsThreadEnds) {
  WaitForResolverThreads();  // none of an earlier test may release into the counter
  CountingAllocator counting;
  Steer(Answer::Held);
  {
    // The 20 ms timeout expires while the lookup is held, so Resolve returns while its thread
    // still runs.
    auto resolved = Resolve(AddressFamily::Unspecified, "a-host-name-longer-than-inline-text.test", 80, 20);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.Error().message, "resolve timed out");
  }
  // After Resolve has returned, exactly one resolver thread is still alive and still holds heap
  // memory.
  EXPECT_GT(counting.live_blocks(), 0u);  // the thread's copy of the host
  EXPECT_EQ(detail::RunningResolverThreads(), 1u);
  Release();
  WaitForResolverThreads();
  // Once released, the thread frees everything it allocated, and every block is freed with the
  // size it was allocated with.
  EXPECT_EQ(counting.live_blocks(), 0u);
  EXPECT_EQ(counting.size_mismatches(), 0u);
}

TEST_F(ResolveTest, SlowLookupWithinTheTimeoutSucceeds) {
  Steer(Answer::Held);
  // The release comes after 50 ms, well inside the 30000 ms timeout, so Resolve waits and then
  // succeeds.
  std::thread releaser([] {
    std::this_thread::sleep_for(50ms);
    Release();
  });
  auto resolved = Resolve(AddressFamily::IPv4, "localhost", 8080, 30000);
  releaser.join();
  ASSERT_TRUE(resolved) << resolved.Error().message;
  EXPECT_EQ(resolved.Value().at(0).ToString(), "127.0.0.1:8080");
}

TEST_F(ResolveTest, NamedHostResolvesWithTheSystemLookup) {
  // The real lookup's answer depends on the machine, so the checks cover only the port, the
  // presence of a loopback entry and the absence of duplicates.
  detail::SetAddressInfoFunctionsForTesting(nullptr);
  auto resolved = Resolve(AddressFamily::Unspecified, "localhost", 5000, 30000);
  ASSERT_TRUE(resolved) << resolved.Error().message;
  bool has_loopback = false;
  for (std::size_t i = 0; i < resolved.Value().size(); ++i) {
    const Address& address = resolved.Value()[i];
    EXPECT_EQ(address.Port(), 5000);
    has_loopback |= address.ToString() == "127.0.0.1:5000" || address.ToString() == "[::1]:5000";
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(address, resolved.Value()[j]);
  }
  EXPECT_TRUE(has_loopback);
}

TEST_F(ResolveTest, RepeatedAddressesAreDropped) {
  Steer(Answer::Duplicates);
  auto resolved = Resolve(AddressFamily::Unspecified, "twice.test", 9, 30000);
  ASSERT_TRUE(resolved) << resolved.Error().message;
  // Five entries collapse to two, kept in the order each address was first seen.
  ASSERT_EQ(resolved.Value().size(), 2u);
  EXPECT_EQ(resolved.Value()[0].ToString(), "127.0.0.1:9");
  EXPECT_EQ(resolved.Value()[1].ToString(), "[::1]:9");
}

TEST_F(ResolveTest, LookupFailures) {
  struct Case {
    Answer answer;
    ErrorCode code;
    const char* message;  // nullptr: the system's text
  };
  const Case cases[] = {
      {Answer::NoUsable, ErrorCode::UNKNOWN, "getaddrinfo returned no usable addresses"},
      {Answer::Null, ErrorCode::UNKNOWN, "getaddrinfo returned null"},
      {Answer::NoName, ErrorCode::ADDRESS, nullptr},
      {Answer::BadFlags, ErrorCode::INVALID, nullptr},
  };
  for (const Case& c : cases) {
    Steer(c.answer);
    auto resolved = Resolve(AddressFamily::Unspecified, "nowhere.test", 1, 30000);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.Error().code, c.code);
    if (c.message != nullptr) {
      EXPECT_EQ(resolved.Error().message, c.message);
    }
    EXPECT_FALSE(resolved.Error().message.empty());
  }
}

TEST_F(ResolveTest, ResolveAddressGivesOneTransportAddress) {
  // An empty host gives the IPv4 wildcard address with the port.
  auto any = shunt::ResolveAddress("", 7777, 0);
  ASSERT_TRUE(any);
  EXPECT_EQ(any.Value().ToString(), "0.0.0.0:7777");

  auto numeric = shunt::ResolveAddress("::1", 7777, 0);
  ASSERT_TRUE(numeric);
  EXPECT_EQ(numeric.Value().ToString(), "[::1]:7777");

  Steer(Answer::NoName);
  auto unknown = shunt::ResolveAddress("nowhere.test", 7777, 30000);
  ASSERT_FALSE(unknown);
  // ResolveAddress reports this ADDRESS failure as RESOLUTION rather than the TRANSPORT that
  // ConvertNetcoreErrorCode gives for ADDRESS, and it keeps the message of the getaddrinfo code.
  EXPECT_EQ(unknown.Error().code, shunt::ErrorCode::RESOLUTION);
  EXPECT_EQ(unknown.Error().message, MakeAddressInfoError(EAI_NONAME, 0).message);

  Steer(Answer::BadFlags);
  auto invalid = shunt::ResolveAddress("nowhere.test", 7777, 30000);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.Error().code, shunt::ErrorCode::INVALID_ARGUMENT);

  Steer(Answer::Held);
  const int finished = FinishedLookups();
  // A timeout of 0 fails at once while the lookup is held, and the release plus the wait let that
  // thread finish before teardown.
  auto timed_out = shunt::ResolveAddress("slow.test", 7777, 0);
  Release();
  WaitForFinishedLookups(finished + 1);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.Error().code, shunt::ErrorCode::RESOLUTION);
  EXPECT_EQ(timed_out.Error().message, "resolve timed out");
}

TEST_F(ResolveTest, AnyAddressIsTheWildcardOfTheFamily) {
  EXPECT_EQ(AnyAddress(AddressFamily::IPv4, 9).Value().ToString(), "0.0.0.0:9");
  EXPECT_EQ(AnyAddress(AddressFamily::IPv6, 9).Value().ToString(), "[::]:9");
}

}  // namespace
