/*
 * Creates locators and runs their deployment listings. StartDeploymentList gives a heap future to
 * a detached thread, which fills it through FillDeploymentList or FailDeploymentList and then
 * keeps the promise. GetDeploymentList and DestroyDeploymentList each set `taken` and wait on that
 * promise, so the future's list is read or freed only after the thread's writes are done. The
 * extern "C" functions forward to the namespace functions. QueueRetryWaitMs fits a retry wait into
 * a connect deadline.
 */
#include "worker/locator.h"

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "foundation/clock.h"
#include "logging/logging_setup.h"
#include "schema/pbio_message.h"

namespace locator {

namespace {

// Each default applies on its own when the matching protocol-logging field is null or 0.
constexpr const char* kDefaultLogPrefix = "locator-log-";
constexpr std::uint32_t kDefaultLogFiles = 10;
constexpr std::uint32_t kDefaultLogFileBytes = 1048576;

// The text is owned by the future. Its pointer stays valid until `strings` is cleared or the
// future is freed.
const char* AddText(std::string_view text, Worker_DeploymentListFuture& future) {
  return future.strings.emplace_back(text.data(), text.size()).c_str();
}

}  // namespace

usl::UniquePtr<Worker_Locator> Create(const char* host, std::uint16_t port,
                                      const Worker_LocatorParameters& parameters) {
  std::shared_ptr<logging::Logger> logger =
      CreateLoggerFromLogsinkParameters(parameters.logsinks, parameters.logsink_count);
  // Protocol logging is added only for a nonzero flag. Without it the logger has only the given
  // logsinks.
  if (parameters.enable_protocol_logging != 0) {
    const Worker_ProtocolLoggingParameters& logging = parameters.logging;
    AddProtocolLogSink(
        logger.get(), logging.log_prefix != nullptr ? logging.log_prefix : kDefaultLogPrefix,
        logging.max_log_files != 0 ? logging.max_log_files : kDefaultLogFiles,
        logging.max_log_file_size_bytes != 0 ? logging.max_log_file_size_bytes
                                             : kDefaultLogFileBytes);
  }
  auto locator = usl::MakeUnique<Worker_Locator>();
  // The locator holds only this shared reference. Each listing thread copies it, so the
  // communicator can outlive the locator.
  locator->communicator = usl::MakeShared<login::LocatorCommunicator>(
      host, port, parameters.project_name, parameters.use_insecure_connection != 0,
      parameters.credentials_type, parameters.login_token, parameters.steam,
      parameters.player_identity, std::move(logger));
  locator->credentials_type = parameters.credentials_type;
  return locator;
}

void FillDeploymentList(login::proto::ListDeploymentsForProjectResponse response,
                        Worker_DeploymentListFuture& future) {
  const std::uint32_t count = response.deployments_size();
  future.deployments.clear();
  future.deployments.reserve(count);
  // Entries are written in the answer's order, and their text pointers point into
  // `future.strings`.
  for (std::uint32_t i = 0; i < count; ++i) {
    const login::proto::Deployment entry = response.deployments(i);
    Worker_Deployment& out = future.deployments.emplace_back();
    const auto [has_id, id] = entry.deployment_id();
    // A deployment with no id gets a null name, not an empty string.
    out.deployment_name = has_id ? AddText(id.name(), future) : nullptr;
    out.assembly_name = AddText(entry.assembly_name(), future);
    out.description = AddText(entry.description(), future);
    out.users_logged = static_cast<std::uint32_t>(entry.users_logged());
    out.users_capacity = static_cast<std::uint32_t>(entry.users_capacity());
  }
  // A nested part that does not parse shows only once it is read.
  if (std::optional<usl::string> error = PbioGetErrorString(response)) {
    // Both containers are emptied first, so a failed future keeps no half-built entries or text.
    // The list then points only at the error text.
    future.deployments.clear();
    future.strings.clear();
    usl::string message("failed to parse response: ");
    message += *error;
    FailDeploymentList(message, future);
    return;
  }
  future.list.deployment_count = count;
  // An empty answer gets a null array rather than the data() of an empty vector.
  future.list.deployments = count != 0 ? future.deployments.data() : nullptr;
  future.list.error = nullptr;
}

void FailDeploymentList(std::string_view message, Worker_DeploymentListFuture& future) {
  // The text is kept in the future itself, so `list.error` stays valid as long as the future does.
  future.error.assign(kListingFailed.data(), kListingFailed.size());
  future.error.append(message.data(), message.size());
  future.list = {0, nullptr, future.error.c_str()};
}

Worker_DeploymentListFuture* StartDeploymentList(const Worker_Locator& locator) {
  auto future = usl::MakeUnique<Worker_DeploymentListFuture>();
  std::promise<const Worker_DeploymentList*> promise;
  future->result = promise.get_future();
  // Ownership now rests with the caller, who must pass the pointer to Destroy. The thread writes
  // through the raw pointer until it keeps the promise.
  Worker_DeploymentListFuture* const raw = future.release();
  std::thread([raw, communicator = locator.communicator, promise = std::move(promise)]() mutable {
    {
      const Deadline deadline(kListingTimeoutMs);
      auto response = CreateOwnedPbioMessage<login::proto::ListDeploymentsForProjectResponse>();
      if (login::LoginResult<> listed = communicator->ListDeploymentsForProject(deadline, response.Root());
          listed) {
        FillDeploymentList(response.Root(), *raw);
      } else {
        FailDeploymentList(listed.Error().message, *raw);
      }
    }
    // The communicator may be the last reference: it goes before the promise
    // is kept, so nothing of the locator is left once a destroy returns.
    communicator.reset();
    // After this the thread no longer touches `raw`, so a waiting Destroy may free it.
    promise.set_value(&raw->list);
  }).detach();
  return raw;
}

void GetDeploymentList(Worker_DeploymentListFuture& future, const std::uint32_t* timeout_ms,
                       void* user_data, Worker_DeploymentListCallback* callback) {
  // A second get does nothing and does not call the callback.
  if (future.taken) return;
  // A null timeout falls through to `get()`, which blocks until the thread finishes. A timeout of
  // 0 only polls. If it runs out, `taken` stays false, so a later get or Destroy still waits.
  if (timeout_ms != nullptr && future.result.wait_for(std::chrono::milliseconds(*timeout_ms)) !=
                                   std::future_status::ready) {
    return;
  }
  future.taken = true;
  const Worker_DeploymentList* list = future.result.get();
  if (callback != nullptr) callback(user_data, list);
}

void DestroyDeploymentList(Worker_DeploymentListFuture* future) {
  if (future == nullptr) return;
  usl::UniquePtr<Worker_DeploymentListFuture> owned(future);
  // A future that is already taken has had its result read, so the thread has kept its promise.
  // Any other future is waited on here before it is freed.
  if (!owned->taken) {
    owned->taken = true;
    owned->result.wait();
  }
}

std::uint64_t QueueRetryWaitMs(std::int64_t retry_seconds, std::uint64_t remaining_ms) {
  // Examples: retry 5 with 12500 ms left gives 5000. Retry 13 gives 12500, because 13 > 12500/1000
  // = 12. Retry 12 gives 12000.
  if (retry_seconds <= 0) return 0;
  const auto seconds = static_cast<std::uint64_t>(retry_seconds);
  // Compared in seconds first: a large retry does not fit in milliseconds.
  if (seconds > remaining_ms / 1000) return remaining_ms;
  return seconds * 1000;
}

}  // namespace locator

extern "C" {

WORKER_API Worker_Locator* Worker_Locator_Create(const char* hostname, uint16_t port,
                                                 const Worker_LocatorParameters* params) {
  // The returned pointer belongs to the caller until Worker_Locator_Destroy.
  return locator::Create(hostname, port, *params).release();
}

WORKER_API void Worker_Locator_Destroy(Worker_Locator* locator) {
  // The locator is freed when `owned` leaves scope. Running listings keep the communicator through
  // their own references.
  usl::UniquePtr<Worker_Locator> owned(locator);
}

WORKER_API Worker_DeploymentListFuture* Worker_Locator_GetDeploymentListAsync(
    const Worker_Locator* locator) {
  return locator::StartDeploymentList(*locator);
}

WORKER_API void Worker_DeploymentListFuture_Get(Worker_DeploymentListFuture* future,
                                                const uint32_t* timeout_millis, void* user_data,
                                                Worker_DeploymentListCallback* callback) {
  locator::GetDeploymentList(*future, timeout_millis, user_data, callback);
}

WORKER_API void Worker_DeploymentListFuture_Destroy(Worker_DeploymentListFuture* future) {
  locator::DestroyDeploymentList(future);
}

}  // extern "C"
