/*
 * Runs the development player identity token and login tokens requests on detached threads behind
 * C future handles. Creating a future stores the caller's request fields and connection target in
 * the future, and Start launches the thread. The thread's RunRequest connects within a 10-second
 * budget, makes one unary call and converts the reply into the future's response. Every string in
 * that response is stored in the future's DevelopmentTokens. The thread then fulfils a promise
 * with the response pointer. Get waits for that promise, with or without a limit, and calls the
 * callback at most once. Destroy waits for an uncollected thread before freeing the future, so
 * response pointers stay valid until Destroy.
 */
#include "login/development_tokens.h"

#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/clock.h"
#include "grpc/typed_channel.h"
#include "login/service_transport.h"
#include "protocol/messages.h"
#include "worker_sdk/worker.h"

namespace {

namespace proto = login::proto;

// Connecting and calling together must finish within this.
constexpr std::uint64_t kRequestBudgetMs = 10000;
// A static string, so the success status message pointer stays valid for the life of the program.
constexpr char kOk[] = "OK";

// Views the bytes without copying, so the view is valid only while the reply message lives.
std::string_view AsText(PbioByteSpan bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

PbioByteSpan AsBytes(const usl::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// What both futures share: the collected flag, the result the thread
// delivers, the thread's copy of where to connect, and the response with the
// storage behind it.
template <class Response>
struct DevelopmentFuture {
  // Set before the callback runs; once set, Get does nothing and Destroy skips waiting.
  bool collected = false;
  // get may be called only once, so every call to it is guarded by collected.
  std::future<const Response*> result;
  usl::string host;
  std::uint16_t port = 0;
  bool use_insecure_connection = false;
  // Filled by the worker thread; its string pointers point into storage or into the status detail
  // kept there.
  Response response{};
  login::DevelopmentTokens storage;
};

// Turns a null pointer into an empty string, so bytes_5 is optional in the request.
usl::string CopyText(const char* text) { return text != nullptr ? usl::string(text) : usl::string(); }

// A reply whose content does not read back: a nested message that does not
// parse is found only when it is first read.
std::optional<ngrpc::Status> UnreadableReply(PbioMessage reply) {
  // Must run after the reply's fields have been read, since reading is what records a parse error.
  // A readable reply gives nullopt, and any recorded error gives an INTERNAL status.
  std::optional<usl::string> error = PbioGetErrorString(reply);
  if (!error) return std::nullopt;
  return ngrpc::Status{static_cast<std::int32_t>(ngrpc::ErrorCode::INTERNAL),
                       ComposeErrorMessage("failed to parse response", *error)};
}

}  // namespace

struct Worker_Alpha_PlayerIdentityTokenResponseFuture
    : DevelopmentFuture<Worker_Alpha_PlayerIdentityTokenResponse> {
  using Channel = ngrpc::Channel<ngrpc::DevelopmentAuthenticationService>;
  using RequestMessage = proto::DevelopmentPlayerIdentityTokenRequest;
  using ReplyMessage = proto::DevelopmentPlayerIdentityTokenResponse;
  static constexpr const char* kPath =
      "/solvenmark.platform.player_auth.DevelopmentAuthenticationService/"
      "CreateDevelopmentPlayerIdentityToken";
  static constexpr std::string_view kConnectFailure =
      "Failed to connect to the development authentication service: ";

  usl::string text_1;
  usl::string text_2;
  std::uint32_t number_3 = 0;  // 0: absent
  usl::string text_4;
  usl::string bytes_5;

  // Only a nonzero number sets the wrapper field, so the request leaves it out when the caller
  // gave none.
  void FillRequest(RequestMessage request) const {
    request.set_text_1(AsBytes(text_1));
    request.set_text_2(AsBytes(text_2));
    if (number_3 != 0) request.mutable_number_3().set_value(number_3);
    request.set_text_4(AsBytes(text_4));
    request.set_bytes_5(AsBytes(bytes_5));
  }
  // Returns nullopt after filling response, or the parse failure, in which case response is left
  // untouched.
  std::optional<ngrpc::Status> TakeReply(ReplyMessage reply) {
    return storage.TakePlayerIdentityToken(reply, response);
  }
};

struct Worker_Alpha_LoginTokensResponseFuture
    : DevelopmentFuture<Worker_Alpha_LoginTokensResponse> {
  using Channel = ngrpc::Channel<ngrpc::DevelopmentLoginService>;
  using RequestMessage = proto::DevelopmentLoginTokensRequest;
  using ReplyMessage = proto::DevelopmentLoginTokensResponse;
  static constexpr const char* kPath =
      "/solvenmark.platform.player_auth.DevelopmentLoginService/CreateLoginTokens";
  static constexpr std::string_view kConnectFailure =
      "Failed to connect to the development login service: ";

  usl::string text_1;
  usl::string text_3;
  std::uint32_t number_2 = 0;  // 0: absent

  void FillRequest(RequestMessage request) const {
    request.set_text_1(AsBytes(text_1));
    if (number_2 != 0) request.mutable_number_2().set_value(number_2);
    request.set_text_3(AsBytes(text_3));
  }
  std::optional<ngrpc::Status> TakeReply(ReplyMessage reply) {
    return storage.TakeLoginTokens(reply, response);
  }
};

namespace login {

Worker_ConnectionStatus DevelopmentTokens::Success() {
  return {WORKER_CONNECTION_STATUS_CODE_SUCCESS, kOk};
}

Worker_ConnectionStatus DevelopmentTokens::Failure(std::int32_t code, usl::string detail) {
  failure_detail_ = std::move(detail);
  // The detail is kept in failure_detail_ so the returned message pointer lives as long as this
  // object; a later Failure call replaces it.
  return {static_cast<std::uint8_t>(code), failure_detail_.c_str()};
}

void DevelopmentTokens::SizeTexts(std::size_t bytes) {
  // Zero-filling means every text already ends in a terminator. The size must cover every text
  // added later plus one byte each, because AddText writes without bounds checks and the returned
  // pointers point into texts_.
  texts_.assign(bytes, '\0');
  texts_used_ = 0;
}

const char* DevelopmentTokens::AddText(std::string_view text) {
  char* const place = texts_.data() + texts_used_;
  if (!text.empty()) std::memcpy(place, text.data(), text.size());
  // An empty text yields a pointer to a single terminator and still uses one byte.
  texts_used_ += text.size() + 1;  // the terminator is already there
  return place;
}

std::optional<ngrpc::Status> DevelopmentTokens::TakePlayerIdentityToken(
    proto::DevelopmentPlayerIdentityTokenResponse reply,
    Worker_Alpha_PlayerIdentityTokenResponse& response) {
  // The token is read before the readability check because a field that does not parse is detected
  // only when it is read.
  const std::string_view token = AsText(reply.player_identity_token());
  if (std::optional<ngrpc::Status> failure = UnreadableReply(reply)) return failure;
  SizeTexts(token.size() + 1);
  response.player_identity_token = AddText(token);
  return std::nullopt;
}

std::optional<ngrpc::Status> DevelopmentTokens::TakeLoginTokens(
    proto::DevelopmentLoginTokensResponse reply, Worker_Alpha_LoginTokensResponse& response) {
  // Reading every entry once decodes it, so that an entry that does not
  // parse fails the reply before anything is kept.
  const PbioList<proto::DevelopmentLoginToken> tokens = reply.login_tokens_list();
  PbioList<PbioByteSpan> all_texts_3;
  std::size_t bytes = 0;
  for (const proto::DevelopmentLoginToken token : tokens) {
    // The 3 adds one terminator for each of the three texts. For example, text_1 "ab", text_2 "",
    // text_4 "xyz" and one texts_3 entry "q" give 2+0+3+3 plus 1+1, so 10 bytes.
    bytes += token.text_1().size() + token.text_2().size() + token.text_4().size() + 3;
    for (const PbioByteSpan text : token.texts_3_list()) {
      bytes += text.size() + 1;
      // All texts_3 entries are collected in token order so the second pass can index them by how
      // many have been stored so far.
      all_texts_3.push_back(text);
    }
  }
  if (std::optional<ngrpc::Status> failure = UnreadableReply(reply)) return failure;

  SizeTexts(bytes);
  entries_.reserve(tokens.size());
  // Reserving the full count means push_back never reallocates, so each entry's texts_3 pointer
  // into texts_3_ stays valid.
  texts_3_.reserve(all_texts_3.size());
  for (const proto::DevelopmentLoginToken token : tokens) {
    Worker_Alpha_LoginTokenDetails& entry = entries_.emplace_back();
    entry.text_1 = AddText(AsText(token.text_1()));
    entry.text_4 = AddText(AsText(token.text_4()));
    entry.text_2 = AddText(AsText(token.text_2()));
    entry.text_3_count = token.texts_3_size();
    // An entry with no texts keeps the value-initialized texts_3, which is null.
    if (entry.text_3_count == 0) continue;
    entry.texts_3 = texts_3_.data() + texts_3_.size();
    for (std::uint32_t i = 0; i < entry.text_3_count; ++i)
      texts_3_.push_back(AddText(AsText(all_texts_3[texts_3_.size()])));
  }
  response.login_token_count = static_cast<std::uint32_t>(entries_.size());
  // With no tokens, the caller gets a count of 0 and a null array.
  response.login_tokens = entries_.empty() ? nullptr : entries_.data();
  return std::nullopt;
}

}  // namespace login

namespace {

// The thread body: connect, call, and convert into the future's response.
// Everything it makes is gone again when it returns.
template <class Future>
void RunRequest(Future& future) {
  // One deadline covers both connecting and the call, so a slow connect leaves less time for the
  // call.
  const Deadline deadline(kRequestBudgetMs);
  auto channel = Future::Channel::Create(
      future.host, future.port,
      login::MakeServiceTransport(future.use_insecure_connection, deadline.RemainingMs()));
  if (!channel) {
    ngrpc::LoginError failure = ngrpc::GrpcErrorMessage(channel.Error());
    usl::string detail(Future::kConnectFailure);
    detail.append(failure.message);
    // The connection error's code passes through unchanged, and its message follows the
    // service-specific prefix.
    future.response.status = future.storage.Failure(failure.code, std::move(detail));
    return;
  }
  ngrpc::TypedCall call = channel.Value()->StartCall(Future::kPath, deadline);
  auto request = CreateOwnedPbioMessage<typename Future::RequestMessage>();
  future.FillRequest(request.Root());
  auto reply = CreateOwnedPbioMessage<typename Future::ReplyMessage>();
  ngrpc::Status status = call.Unary(request.Root(), reply.Root());
  // Code 0 is success; only then is the reply read.
  if (status.code == 0) {
    std::optional<ngrpc::Status> unreadable = future.TakeReply(reply.Root());
    if (!unreadable) {
      future.response.status = login::DevelopmentTokens::Success();
      return;
    }
    // An unreadable reply becomes an INTERNAL failure and is mapped the same way as a failed call.
    status = std::move(*unreadable);
  }
  future.response.status = future.storage.Failure(
      ngrpc::GrpcStatusToConnectionStatusCode(status.code), std::move(status.message));
}

// Starts the detached thread of a filled future and hands the future over.
// The thread delivers the response pointer as its last act on the future.
template <class Future>
Future* Start(usl::UniquePtr<Future> future) {
  using Response = decltype(future->response);
  std::promise<const Response*> promise;
  future->result = promise.get_future();
  Future* const raw = future.get();
  // The thread gets a raw pointer while ownership passes to the caller. The thread must finish
  // with the future before it is freed, and Destroy waiting on result provides this because
  // set_value comes after RunRequest.
  std::thread([raw, promise = std::move(promise)]() mutable {
    RunRequest(*raw);
    promise.set_value(&raw->response);
  }).detach();
  return future.release();
}

// A new future that will connect to `hostname` and `port`.
template <class Future>
usl::UniquePtr<Future> MakeFuture(const char* hostname, std::uint16_t port,
                                  std::uint8_t use_insecure_connection) {
  auto future = usl::MakeUnique<Future>();
  future->host = hostname;
  future->port = port;
  future->use_insecure_connection = use_insecure_connection != 0;
  return future;
}

template <class Future, class Callback>
void Collect(Future* future, const std::uint32_t* timeout_millis, void* user_data,
             Callback* callback) {
  if (future->collected) return;
  // A null timeout skips the wait, so get blocks until the thread finishes; a timeout of 0 only
  // polls. When the wait expires, the call returns with no callback and may be repeated.
  if (timeout_millis != nullptr &&
      future->result.wait_for(std::chrono::milliseconds(*timeout_millis)) !=
          std::future_status::ready) {
    return;
  }
  future->collected = true;
  const auto* response = future->result.get();
  // The response pointer refers into the future and stays valid until Destroy.
  callback(user_data, response);
}

template <class Future>
void Destroy(Future* future) {
  // If the response was never collected, the thread may still be writing into the future, so the
  // future is freed only after the result is ready.
  if (!future->collected) {
    future->collected = true;
    future->result.wait();
  }
  // The UniquePtr takes ownership back and frees the future when it goes out of scope.
  usl::UniquePtr<Future> owned(future);
}

}  // namespace

extern "C" {

WORKER_API Worker_Alpha_PlayerIdentityTokenResponseFuture*
Worker_Alpha_CreateDevelopmentPlayerIdentityTokenAsync(
    const char* hostname, uint16_t port, const Worker_Alpha_PlayerIdentityTokenRequest* request) {
  auto future = MakeFuture<Worker_Alpha_PlayerIdentityTokenResponseFuture>(
      hostname, port, request->use_insecure_connection);
  future->text_1 = request->text_1;
  future->text_2 = request->text_2;
  // A null number pointer becomes 0, which FillRequest treats as absent.
  future->number_3 = request->number_3 != nullptr ? *request->number_3 : 0;
  future->text_4 = request->text_4;
  // Only bytes_5 accepts a null pointer; the other strings are assigned directly.
  future->bytes_5 = CopyText(request->bytes_5);
  return Start(std::move(future));
}

WORKER_API void Worker_Alpha_PlayerIdentityTokenResponseFuture_Get(
    Worker_Alpha_PlayerIdentityTokenResponseFuture* future, const uint32_t* timeout_millis,
    void* user_data, Worker_Alpha_PlayerIdentityTokenResponseCallback* callback) {
  Collect(future, timeout_millis, user_data, callback);
}

WORKER_API void Worker_Alpha_PlayerIdentityTokenResponseFuture_Destroy(
    Worker_Alpha_PlayerIdentityTokenResponseFuture* future) {
  Destroy(future);
}

WORKER_API Worker_Alpha_LoginTokensResponseFuture* Worker_Alpha_CreateDevelopmentLoginTokensAsync(
    const char* hostname, uint16_t port, const Worker_Alpha_LoginTokensRequest* request) {
  auto future = MakeFuture<Worker_Alpha_LoginTokensResponseFuture>(
      hostname, port, request->use_insecure_connection);
  future->text_1 = request->text_1;
  future->text_3 = request->text_3;
  // A null number pointer becomes 0, which FillRequest leaves out of the request.
  future->number_2 = request->number_2 != nullptr ? *request->number_2 : 0;
  return Start(std::move(future));
}

WORKER_API void Worker_Alpha_LoginTokensResponseFuture_Get(
    Worker_Alpha_LoginTokensResponseFuture* future, const uint32_t* timeout_millis, void* user_data,
    Worker_Alpha_LoginTokensResponseCallback* callback) {
  Collect(future, timeout_millis, user_data, callback);
}

WORKER_API void Worker_Alpha_LoginTokensResponseFuture_Destroy(
    Worker_Alpha_LoginTokensResponseFuture* future) {
  Destroy(future);
}

}  // extern "C"
