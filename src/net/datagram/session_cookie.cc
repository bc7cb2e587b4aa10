#include "net/datagram/session_cookie.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "foundation/clock.h"
#include "net/datagram/openssl_setup.h"

namespace shunt::datagram {
namespace {

constexpr std::size_t kSecretSize = 16;
constexpr std::uint64_t kEpochsAccepted = 5;

struct CookieState {
  unsigned char secret[kSecretSize];
  bool has_secret = false;
  std::mutex digest_mutex;
  EVP_MD_CTX* digest = nullptr;  // null when it could not be made

  CookieState() {
    InitOpenSsl();
    has_secret = RAND_bytes(secret, sizeof(secret)) == 1;
    digest = EVP_MD_CTX_new();
  }
  ~CookieState() { EVP_MD_CTX_free(digest); }
};

// Made on first use; lives until the process ends.
CookieState& State() {
  static CookieState state;
  return state;
}

void PutLittleEndian64(unsigned char* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

std::uint64_t SessionCookieEpoch() { return (SteadyNowNs() / 1000000000u) >> 2; }

void ComputeSessionCookie(std::string_view address_text, std::uint64_t session_id,
                          std::uint64_t epoch, std::span<unsigned char> out) {
  std::fill(out.begin(), out.end(), static_cast<unsigned char>(0));
  CookieState& state = State();
  if (state.digest == nullptr) return;

  unsigned char id_bytes[8];
  unsigned char epoch_bytes[8];
  PutLittleEndian64(id_bytes, session_id);
  PutLittleEndian64(epoch_bytes, epoch);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  {
    std::lock_guard lock(state.digest_mutex);
    const EVP_MD* md = out.size() <= 32 ? EVP_sha256() : EVP_sha512();
    if (EVP_DigestInit_ex(state.digest, md, nullptr) != 1) return;
    if (state.has_secret) EVP_DigestUpdate(state.digest, state.secret, kSecretSize);
    EVP_DigestUpdate(state.digest, address_text.data(), address_text.size());
    EVP_DigestUpdate(state.digest, id_bytes, sizeof(id_bytes));
    EVP_DigestUpdate(state.digest, epoch_bytes, sizeof(epoch_bytes));
    if (EVP_DigestFinal_ex(state.digest, digest, &digest_size) != 1) return;
  }
  std::memcpy(out.data(), digest, std::min<std::size_t>(digest_size, out.size()));
}

void GenerateSessionCookie(std::string_view address_text, std::uint64_t session_id,
                           std::span<unsigned char> out) {
  ComputeSessionCookie(address_text, session_id, SessionCookieEpoch(), out);
}

bool VerifySessionCookie(std::string_view address_text, std::uint64_t session_id,
                         std::span<const unsigned char> cookie) {
  CookieState& state = State();
  if (state.digest == nullptr || !state.has_secret) return false;
  const std::size_t length = std::min<std::size_t>(cookie.size(), 64);
  unsigned char expected[64];
  const std::uint64_t current = SessionCookieEpoch();
  for (std::uint64_t k = 0; k < kEpochsAccepted; ++k) {
    ComputeSessionCookie(address_text, session_id, current - k, std::span(expected, length));
    if (CRYPTO_memcmp(expected, cookie.data(), length) == 0) return true;
  }
  return false;
}

}  // namespace shunt::datagram
