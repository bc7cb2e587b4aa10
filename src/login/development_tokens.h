#pragma once
// The development token services behind the exported Worker_Alpha_* requests
// for a development player identity token and for login tokens (worker.h).
// Each request copies its arguments into a future, runs one unary call on a
// detached thread of its own and leaves the converted response in the future,
// where the caller's get finds it. Everything a response points to is owned
// by its future (a DevelopmentTokens) until the future is destroyed.
//
// Threads: the request's thread fills a DevelopmentTokens and then hands it
// over; afterwards only the future's owner reads it.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "foundation/allocator.h"
#include "grpc/channel.h"
#include "protocol/messages.h"
#include "worker_sdk/worker.h"

namespace login {

namespace proto = pbio_temporary::solvenmark::protocol;

// The storage behind one response: its NUL-terminated texts in one block
// whose size is fixed before the first text goes in, so that no returned
// pointer moves, and the arrays of login-token entries and of their texts 3.
class DevelopmentTokens {
 public:
  // The response's status: code 1 with the static "OK".
  static Worker_ConnectionStatus Success();
  // Keeps `detail` and returns a status of `code` pointing at it.
  Worker_ConnectionStatus Failure(std::int32_t code, usl::string detail);

  // Copies the player identity token of the reply into `response`. Fails
  // with INTERNAL "failed to parse response: ..." when the reply holds a
  // value that does not read back; `response` is then untouched.
  std::optional<ngrpc::Status> TakePlayerIdentityToken(
      proto::DevelopmentPlayerIdentityTokenResponse reply,
      Worker_Alpha_PlayerIdentityTokenResponse& response);
  // Copies the login-token entries of the reply into `response`, in order
  // (no entries: count 0 and no array). Fails as above, for example for an
  // entry that does not parse; `response` is then untouched.
  std::optional<ngrpc::Status> TakeLoginTokens(proto::DevelopmentLoginTokensResponse reply,
                                               Worker_Alpha_LoginTokensResponse& response);

 private:
  template <class T>
  using List = std::vector<T, usl::allocator<T>>;

  void SizeTexts(std::size_t bytes);
  const char* AddText(std::string_view text);

  List<char> texts_;
  std::size_t texts_used_ = 0;
  usl::string failure_detail_;
  List<Worker_Alpha_LoginTokenDetails> entries_;
  List<const char*> texts_3_;  // every entry's texts 3, entry after entry
};

}  // namespace login
