#pragma once
// Worker_Locator and the deployment-list future.
//
// A locator holds the shared locator client (login::LocatorCommunicator)
// with the caller's project and credentials, and the kind of those
// credentials. Every asynchronous call takes its own reference to the client,
// so a locator may be destroyed while its calls run; the client serialises
// the calls of one locator.
//
// A deployment-list future owns the list its listing thread produces: the
// thread fills the future's list, strings and array and then fulfils the
// promise; the getter reads them only afterwards. Destroy waits for the
// thread's result, so the thread never writes into a freed future.
//
// Threads: a locator may be used from any thread; one list future must not
// be used by two threads at once.

#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/allocator.h"
#include "login/locator.h"
#include "protocol/messages.h"
#include "worker_sdk/worker.h"

struct Worker_Locator {
  std::shared_ptr<login::LocatorCommunicator> communicator;
  std::uint8_t credentials_type = 0;
};

struct Worker_DeploymentListFuture {
  bool taken = false;
  std::future<const Worker_DeploymentList*> result;
  Worker_DeploymentList list{};
  usl::string error;
  // A deque: the texts never move once their pointers are handed out.
  std::deque<usl::string, usl::allocator<usl::string>> strings;
  std::vector<Worker_Deployment, usl::allocator<Worker_Deployment>> deployments;
};

namespace locator {

inline constexpr std::string_view kListingFailed = "Listing deployments failed: ";
// The listing's budget, connecting included.
inline constexpr std::uint64_t kListingTimeoutMs = 10000;

// A locator at host:port (0 means 443) with the parameters' project,
// credentials and logger: the logsinks, and the protocol-log file sink when
// enabled (prefix "locator-log-", 10 files of 1048576 bytes unless given).
usl::UniquePtr<Worker_Locator> Create(const char* host, std::uint16_t port,
                                      const Worker_LocatorParameters& parameters);

// Fills the future's list from a listing answer, one entry per deployment in
// answer order. An answer holding a part that does not read back fails the
// whole list with its error.
void FillDeploymentList(login::proto::ListDeploymentsForProjectResponse response,
                        Worker_DeploymentListFuture& future);
// Makes the future's list the failure {0, null, kListingFailed + message}.
void FailDeploymentList(std::string_view message, Worker_DeploymentListFuture& future);

// Starts the detached listing thread and returns its future.
Worker_DeploymentListFuture* StartDeploymentList(const Worker_Locator& locator);
// Calls `callback` once the list is ready (waiting up to *timeout_ms when
// given), on the first get only.
void GetDeploymentList(Worker_DeploymentListFuture& future, const std::uint32_t* timeout_ms,
                       void* user_data, Worker_DeploymentListCallback* callback);
// Waits for an uncollected list, then frees the future and its list.
void DestroyDeploymentList(Worker_DeploymentListFuture* future);

// How long a queueing connect waits before it queues again: `retry_seconds`
// (nothing for 0 or less), but never past the `remaining_ms` of its connect
// deadline.
std::uint64_t QueueRetryWaitMs(std::int64_t retry_seconds, std::uint64_t remaining_ms);

}  // namespace locator
