/*
 * Turns the tests' request structs into the SDK's development token requests and collects what the
 * callbacks deliver. Start builds a request record that points into the caller's struct and
 * returns an SDK future; the caller owns that future until its Destroy. Request starts the future,
 * calls Get with no timeout so the callback runs once the response is there, and then destroys the
 * future. CopyIdentity and CopyLogin get the outcome struct through the callback's void pointer
 * and copy every text into std::string, so an outcome stays readable after Destroy.
 */
#pragma once
// Requests of the development token services as the tests make them, and
// what their callbacks received, copied out of the responses; the services
// themselves are development_tokens_server.py.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/python_peer.h"
#include "support/python_server.h"
#include "worker_sdk/worker.h"

namespace development_tokens_test {

// The script's whole text is read in binary and passed to PythonServer along with the login
// directory. tls_arguments is appended directly after that directory, so a non-empty value must
// begin with a space, as " cert key" does in the TLS test. If the file cannot be opened, the
// script text is empty. The caller owns the returned server.
inline PythonServer* StartServer(const std::string& tls_arguments = {}) {
  std::ifstream in(TestSourceDir() + "/login/development_tokens_server.py", std::ios::binary);
  const std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return new PythonServer(script, TestSourceDir() + "/login" + tls_arguments);
}

// The texts of a request; a number of nullopt passes a null pointer.
struct IdentityRequest {
  std::string text_1 = "plain";
  std::string text_2 = "player";
  std::optional<std::uint32_t> number_3 = std::nullopt;
  std::string text_4 = "provider";
  // A nullopt here also becomes a null pointer in the record. insecure becomes the record's uint8
  // flag: 1 for true, 0 for false.
  std::optional<std::string> bytes_5 = std::nullopt;
  bool insecure = true;
};

// Same shape as IdentityRequest. The record takes text_1, then text_3, then number_2, then
// insecure, in that order.
struct LoginRequest {
  std::string text_1 = "plain";
  std::string text_3 = "worker-type";
  std::optional<std::uint32_t> number_2 = std::nullopt;
  bool insecure = true;
};

// How often a future's callback ran and the last status it received.
struct StatusOutcome {
  int calls = 0;
  int code = 0;
  std::string detail;
};

struct IdentityOutcome : StatusOutcome {
  std::optional<std::string> token;  // nullopt: a null pointer
};

// One Worker_Alpha_LoginTokenDetails copied into owned strings. texts_3_null records whether the
// array pointer itself was null, which an empty texts_3 cannot show. The defaulted == compares all
// five members, so tests can compare whole vectors of entries.
struct Entry {
  std::string text_1;
  std::string text_2;
  std::vector<std::string> texts_3;
  std::string text_4;
  bool texts_3_null = false;
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct LoginOutcome : StatusOutcome {
  bool tokens_null = false;
  std::vector<Entry> entries;
};

// data must point at an IdentityOutcome. calls counts every invocation, so a test can check that
// the callback ran exactly once. token is assigned only when the response's pointer is non-null: a
// fresh outcome keeps nullopt in that case, while an empty token text still gives "".
inline void CopyIdentity(void* data, const Worker_Alpha_PlayerIdentityTokenResponse* response) {
  auto& out = *static_cast<IdentityOutcome*>(data);
  ++out.calls;
  out.code = response->status.code;
  out.detail = response->status.detail;
  if (response->player_identity_token != nullptr) out.token = response->player_identity_token;
}

// data must point at a LoginOutcome. entries is cleared first, so a repeated call replaces the
// list instead of appending to it. For each of login_token_count entries, text_3_count items of
// texts_3 are copied; a count of 2 copies texts_3[0] and texts_3[1].
inline void CopyLogin(void* data, const Worker_Alpha_LoginTokensResponse* response) {
  auto& out = *static_cast<LoginOutcome*>(data);
  ++out.calls;
  out.code = response->status.code;
  out.detail = response->status.detail;
  out.tokens_null = response->login_tokens == nullptr;
  out.entries.clear();
  for (std::uint32_t i = 0; i < response->login_token_count; ++i) {
    const Worker_Alpha_LoginTokenDetails& details = response->login_tokens[i];
    // The brace order follows Entry's members: text_1, text_2, the texts_3 filled below, text_4,
    // then texts_3_null.
    Entry entry{details.text_1, details.text_2, {}, details.text_4, details.texts_3 == nullptr};
    for (std::uint32_t k = 0; k < details.text_3_count; ++k) entry.texts_3.emplace_back(details.texts_3[k]);
    out.entries.push_back(std::move(entry));
  }
}

// The record's pointers refer into request's strings and into the value held by number_3, so
// request must stay alive for this call. The returned future is released with
// Worker_Alpha_PlayerIdentityTokenResponseFuture_Destroy.
inline Worker_Alpha_PlayerIdentityTokenResponseFuture* Start(const std::string& host, std::uint16_t port,
                                                             const IdentityRequest& request) {
  const Worker_Alpha_PlayerIdentityTokenRequest record{
      request.text_1.c_str(),
      request.text_2.c_str(),
      request.number_3 ? &*request.number_3 : nullptr,
      request.text_4.c_str(),
      request.bytes_5 ? request.bytes_5->c_str() : nullptr,
      static_cast<std::uint8_t>(request.insecure ? 1 : 0)};
  return Worker_Alpha_CreateDevelopmentPlayerIdentityTokenAsync(host.c_str(), port, &record);
}

inline Worker_Alpha_LoginTokensResponseFuture* Start(const std::string& host, std::uint16_t port,
                                                     const LoginRequest& request) {
  const Worker_Alpha_LoginTokensRequest record{
      request.text_1.c_str(), request.text_3.c_str(),
      request.number_2 ? &*request.number_2 : nullptr,
      static_cast<std::uint8_t>(request.insecure ? 1 : 0)};
  return Worker_Alpha_CreateDevelopmentLoginTokensAsync(host.c_str(), port, &record);
}

// Makes the request, waits for its response and destroys the future.
inline IdentityOutcome Request(const std::string& host, std::uint16_t port,
                               const IdentityRequest& request) {
  IdentityOutcome outcome;
  Worker_Alpha_PlayerIdentityTokenResponseFuture* future = Start(host, port, request);
  // A null timeout lets Get wait for the response. CopyIdentity then fills outcome through the
  // void pointer.
  Worker_Alpha_PlayerIdentityTokenResponseFuture_Get(future, nullptr, &outcome, &CopyIdentity);
  // Destroy comes only after Get, once the callback has copied everything outcome needs.
  Worker_Alpha_PlayerIdentityTokenResponseFuture_Destroy(future);
  return outcome;
}

inline LoginOutcome Request(const std::string& host, std::uint16_t port, const LoginRequest& request) {
  LoginOutcome outcome;
  Worker_Alpha_LoginTokensResponseFuture* future = Start(host, port, request);
  Worker_Alpha_LoginTokensResponseFuture_Get(future, nullptr, &outcome, &CopyLogin);
  Worker_Alpha_LoginTokensResponseFuture_Destroy(future);
  return outcome;
}

}  // namespace development_tokens_test
