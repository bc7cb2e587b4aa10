// Run: sh scripts/fuzz.sh development_tokens_fuzz 300
//
// The first byte picks the development token service (even: player identity
// token, odd: login tokens), the rest is its response body. A body that parses
// is converted into the C response; a conversion either fails and leaves the
// response untouched, or gives NUL-terminated copies of exactly the texts the
// body holds, each entry's texts 3 in order.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "login/development_tokens.h"

namespace {

namespace proto = login::proto;

// The text as a C caller sees it: up to its first NUL.
std::string_view Visible(PbioByteSpan bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return text.substr(0, text.find('\0'));
}

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckText(const char* copy, PbioByteSpan original) {
  Check(copy != nullptr && std::string_view(copy) == Visible(original));
}

template <class Reply>
bool Parse(OwnedPbioMessage<Reply>& reply, const std::uint8_t* data, std::size_t size) {
  const PbioCheckedByteSpan copy = PbioCopyBytesToArenaChecked(reply.Root(), PbioByteSpan(data, size));
  return static_cast<bool>(PbioParseMessage(reply.Root(), copy));
}

void Identity(const std::uint8_t* data, std::size_t size) {
  auto reply = CreateOwnedPbioMessage<proto::DevelopmentPlayerIdentityTokenResponse>();
  if (!Parse(reply, data, size)) return;
  login::DevelopmentTokens storage;
  Worker_Alpha_PlayerIdentityTokenResponse response{};
  if (storage.TakePlayerIdentityToken(reply.Root(), response)) {
    Check(response.player_identity_token == nullptr);
    return;
  }
  CheckText(response.player_identity_token, reply.Root().player_identity_token());
}

void LoginTokens(const std::uint8_t* data, std::size_t size) {
  auto reply = CreateOwnedPbioMessage<proto::DevelopmentLoginTokensResponse>();
  if (!Parse(reply, data, size)) return;
  login::DevelopmentTokens storage;
  Worker_Alpha_LoginTokensResponse response{};
  if (storage.TakeLoginTokens(reply.Root(), response)) {
    Check(response.login_token_count == 0 && response.login_tokens == nullptr);
    return;
  }
  const std::uint32_t count = reply.Root().login_tokens_size();
  Check(response.login_token_count == count);
  Check((count == 0) == (response.login_tokens == nullptr));
  for (std::uint32_t i = 0; i < count; ++i) {
    const proto::DevelopmentLoginToken token = reply.Root().login_tokens(i);
    const Worker_Alpha_LoginTokenDetails& entry = response.login_tokens[i];
    CheckText(entry.text_1, token.text_1());
    CheckText(entry.text_2, token.text_2());
    CheckText(entry.text_4, token.text_4());
    Check(entry.text_3_count == token.texts_3_size());
    for (std::uint32_t k = 0; k < entry.text_3_count; ++k) CheckText(entry.texts_3[k], token.texts_3(k));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    Identity(data + 1, size - 1);
  } else {
    LoginTokens(data + 1, size - 1);
  }
  return 0;
}
