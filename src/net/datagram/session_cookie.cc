/*
 * Computes and checks session cookies as truncated SHA-256 or SHA-512 digests over a random
 * secret, the address text, the little-endian session id and the epoch. The secret is made once
 * per process. Generation zeroes the output first, so a failed digest still leaves it defined.
 * Verification recomputes the cookie for the current epoch and each of the four before it, reusing
 * one digest context, and compares with CRYPTO_memcmp, whose timing does not depend on where the
 * bytes differ.
 */
#include "net/datagram/session_cookie.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "foundation/clock.h"
#include "net/datagram/openssl_setup.h"

namespace shunt::datagram {
namespace {

constexpr std::size_t kSecretSize = 16;
// At epoch 100 the cookies of epochs 100 down to 96 pass.
constexpr std::uint64_t kEpochsAccepted = 5;

struct CookieSecret {
  unsigned char bytes[kSecretSize];
  bool present = false;

  CookieSecret() {
    // OpenSSL is initialised before RAND_bytes, so its allocator hook is in place before OpenSSL
    // allocates. When RAND_bytes fails, present stays false: cookies are then digested without a
    // secret, and verification rejects them all.
    InitOpenSsl();
    present = RAND_bytes(bytes, sizeof(bytes)) == 1;
  }
};

// Made on first use; lives until the process ends.
const CookieSecret& Secret() {
  // A function-local static is initialised once, even when threads race to call this first.
  static const CookieSecret secret;
  return secret;
}

void PutLittleEndian64(unsigned char* out, std::uint64_t value) {
  // A fixed byte order keeps the digest input the same on any host.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
// Each call that computes cookies makes its own context and frees it before
// it returns: nothing stays allocated between handshakes, and threads compute
// cookies without waiting for one another.
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

// The cookie into `out`; false (and `out` untouched) when no digest could be
// made.
bool DigestCookie(const DigestContext& digest, std::string_view address_text,
                  std::uint64_t session_id, std::uint64_t epoch, std::span<unsigned char> out) {
  if (!digest) return false;
  const CookieSecret& secret = Secret();

  unsigned char id_bytes[8];
  unsigned char epoch_bytes[8];
  PutLittleEndian64(id_bytes, session_id);
  PutLittleEndian64(epoch_bytes, epoch);

  unsigned char result[EVP_MAX_MD_SIZE];
  unsigned int result_size = 0;
  // A 16-byte cookie uses SHA-256 and keeps its first 16 bytes. For outputs longer than 64 bytes,
  // the bytes past the digest are not written.
  const EVP_MD* md = out.size() <= 32 ? EVP_sha256() : EVP_sha512();
  if (EVP_DigestInit_ex(digest.get(), md, nullptr) != 1) return false;
  if (secret.present) EVP_DigestUpdate(digest.get(), secret.bytes, kSecretSize);
  EVP_DigestUpdate(digest.get(), address_text.data(), address_text.size());
  EVP_DigestUpdate(digest.get(), id_bytes, sizeof(id_bytes));
  EVP_DigestUpdate(digest.get(), epoch_bytes, sizeof(epoch_bytes));
  if (EVP_DigestFinal_ex(digest.get(), result, &result_size) != 1) return false;
  std::memcpy(out.data(), result, std::min<std::size_t>(result_size, out.size()));
  return true;
}

}  // namespace

// Example: 13 seconds of steady clock gives 13 >> 2 = 3, so seconds 12 to 15 share epoch 3.
std::uint64_t SessionCookieEpoch() { return (SteadyNowNs() / 1000000000u) >> 2; }

void ComputeSessionCookie(std::string_view address_text, std::uint64_t session_id,
                          std::uint64_t epoch, std::span<unsigned char> out) {
  // DigestCookie leaves out untouched when it fails, so this zero fill is what the caller sees
  // then.
  std::fill(out.begin(), out.end(), static_cast<unsigned char>(0));
  (void)DigestCookie(DigestContext(EVP_MD_CTX_new()), address_text, session_id, epoch, out);
}

void GenerateSessionCookie(std::string_view address_text, std::uint64_t session_id,
                           std::span<unsigned char> out) {
  ComputeSessionCookie(address_text, session_id, SessionCookieEpoch(), out);
}

bool VerifySessionCookie(std::string_view address_text, std::uint64_t session_id,
                         std::span<const unsigned char> cookie) {
  // Without the secret, the digest would cover only the address, the id and the epoch.
  if (!Secret().present) return false;
  const std::size_t length = std::min<std::size_t>(cookie.size(), 64);
  unsigned char expected[64];
  const std::uint64_t current = SessionCookieEpoch();
  // EVP_DigestInit_ex resets the context on each pass, so one context serves all five epochs.
  const DigestContext digest(EVP_MD_CTX_new());
  for (std::uint64_t k = 0; k < kEpochsAccepted; ++k) {
    if (!DigestCookie(digest, address_text, session_id, current - k,
                      std::span(expected, length))) {
      return false;
    }
    if (CRYPTO_memcmp(expected, cookie.data(), length) == 0) return true;
  }
  return false;
}

}  // namespace shunt::datagram
