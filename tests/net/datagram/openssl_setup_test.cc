/*
 * Checks the OpenSSL helpers: reading certificates and private keys from PEM text, building
 * contexts and SSL objects, and the error messages each returns on failure. It also checks whether
 * OpenSSL's own allocations pass through the library allocator hook. Every test calls InitOpenSsl
 * first. The helpers return results that test true on success and otherwise carry an Error() with
 * a message. The error-text test plants entries in OpenSSL's per-thread error queue to show that a
 * failing constructor reports its own failure and not an older queued error. The allocator tests
 * run in child processes, because the second one shows that an earlier OpenSSL user in the same
 * process keeps its allocator.
 */
#include "net/datagram/openssl_setup.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "datagram_test_util.h"
#include "foundation/allocator.h"

namespace shunt {
namespace {

using datagram_test::Certificates;

// Copies a failed result's error message into a std::string so EXPECT_EQ and find can work on it.
// It is only called on results that failed.
std::string Message(const auto& result) {
  return std::string(result.Error().message.data(), result.Error().message.size());
}

TEST(OpenSslPem, ReadsTheFirstOfTwoCertificates) {
  InitOpenSsl();
  const auto& certs = Certificates();
  // The two PEM blocks are concatenated, so the reader must stop after the first one. Its result
  // has to compare equal to the server certificate read on its own.
  auto first = ReadX509Certificate(certs.server_cert + certs.other_cert);
  auto server = ReadX509Certificate(certs.server_cert);
  ASSERT_TRUE(first);
  ASSERT_TRUE(server);
  // X509_cmp returns 0 when the two certificates are equal.
  EXPECT_EQ(X509_cmp(first.Value().get(), server.Value().get()), 0);
}

TEST(OpenSslPem, ReportsWhatItCouldNotRead) {
  InitOpenSsl();
  const auto& certs = Certificates();
  struct Case {
    std::string text;
    bool as_certificate;
    std::string message;
  };
  // Each case pairs an input with the reader to call and the exact message expected. Text without
  // PEM, empty text and a PEM block of the wrong kind (a key read as a certificate, or a
  // certificate read as a key) all fail with the same reader-specific message.
  const Case cases[] = {
      {"no PEM here", true, "failed to read X509 certificate"},
      {"", true, "failed to read X509 certificate"},
      {certs.server_key, true, "failed to read X509 certificate"},
      {certs.server_cert, false, "failed to read private key"},
      {"", false, "failed to read private key"},
      // An encrypted key is refused rather than prompting for a pass phrase.
      {certs.encrypted_key, false, "failed to read private key"},
  };
  for (const Case& c : cases) {
    const std::string message =
        c.as_certificate ? Message(ReadX509Certificate(c.text)) : Message(ReadPrivateKey(c.text));
    // The first 40 characters of the input identify which case failed.
    EXPECT_EQ(message, c.message) << c.text.substr(0, 40);
  }
  // The real server key is accepted, so the failures above come from the inputs and not from the
  // key reader.
  EXPECT_TRUE(ReadPrivateKey(certs.server_key));
}

TEST(OpenSslContext, InstallsCertificateKeyAndTrust) {
  InitOpenSsl();
  const auto& certs = Certificates();
  // A server-method context is configured step by step: certificate, then its matching key, then
  // the same certificate as a trust anchor.
  auto context = CreateSslContext(TLS_server_method());
  ASSERT_TRUE(context);
  auto cert = ReadX509Certificate(certs.server_cert);
  auto key = ReadPrivateKey(certs.server_key);
  auto other_key = ReadPrivateKey(certs.other_key);
  EXPECT_TRUE(SetSslCertificate(context.Value().get(), cert.Value().get()));
  EXPECT_TRUE(SetSslPrivateKey(context.Value().get(), key.Value().get()));
  EXPECT_TRUE(AddTrustedCertificate(context.Value().get(), cert.Value().get()));
  // A key that does not match the certificate is refused.
  auto mismatch = SetSslPrivateKey(context.Value().get(), other_key.Value().get());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(Message(mismatch), "failed to set private key");
  // An SSL object can be made from the context configured above.
  auto ssl = CreateSsl(context.Value().get());
  EXPECT_TRUE(ssl);
}

TEST(OpenSslContext, FailureTextIsTheConstructorsOwnNotAnEarlierError) {
  InitOpenSsl();
  // Leave an unrelated error in the thread's queue first.
  (void)ReadX509Certificate("garbage");
  // Pushes a system-library error with reason 1234. If CreateSsl built its message from the whole
  // queue, "1234" would show up in it.
  ERR_put_error(ERR_LIB_SYS, 0, 1234, __FILE__, __LINE__);
  // A null context makes CreateSsl fail. Its message must hold OpenSSL's "error:" text for this
  // failure but not the planted reason.
  auto ssl = CreateSsl(nullptr);
  ASSERT_FALSE(ssl);
  EXPECT_EQ(Message(ssl).find("1234"), std::string::npos) << Message(ssl);
  EXPECT_NE(Message(ssl).find("error:"), std::string::npos) << Message(ssl);

  // The unrelated error is planted again, so the context constructor is tested against a queue
  // that once more holds a stale entry.
  ERR_put_error(ERR_LIB_SYS, 0, 1234, __FILE__, __LINE__);
  auto context = CreateSslContext(nullptr);
  ASSERT_FALSE(context);
  EXPECT_EQ(Message(context).find("1234"), std::string::npos) << Message(context);
}

// The allocator tests need a process in which OpenSSL has not run yet, so each
// runs in a fresh child process.
std::atomic<std::uint64_t> g_hook_allocations{0};
// Counts every allocation made through the hook and serves it with new[]. The counter is atomic
// because OpenSSL may allocate from any thread. The user-data pointer is ignored.
void* CountingAllocate(std::size_t size, void*) {
  g_hook_allocations.fetch_add(1);
  return new char[size];
}
// Pairs with CountingAllocate: frees with delete[] and ignores the size and the user data.
void CountingDeallocate(void* pointer, std::size_t, void*) { delete[] static_cast<char*>(pointer); }

TEST(OpenSslInitDeathTest, OpenSslAllocatesThroughTheHook) {
  // The threadsafe style runs each death-test child in a freshly started copy of the test binary,
  // so OpenSSL has not run in it yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The hook is installed before InitOpenSsl, so initialization can route OpenSSL's allocator to
  // it. The count is read only after the context is built. Exactly one more hook allocation then
  // shows that OPENSSL_malloc went through the hook.
  EXPECT_EXIT(
      {
        usl::SetAllocatorHook(&CountingAllocate, &CountingDeallocate, nullptr);
        InitOpenSsl();
        auto context = CreateSslContext(DTLS_method());
        const std::uint64_t before = g_hook_allocations.load();
        void* block = OPENSSL_malloc(32);
        const bool ok =
            context && OpenSslUsesLibraryAllocator() && g_hook_allocations.load() == before + 1;
        OPENSSL_free(block);
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(OpenSslInitDeathTest, AnEarlierOpenSslUserKeepsItsAllocator) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // OpenSSL is initialized and allocates before the hook exists. InitOpenSsl must then leave
  // OpenSSL's allocator alone: OpenSslUsesLibraryAllocator reports false, and OPENSSL_malloc
  // leaves the hook count where it was.
  EXPECT_EXIT(
      {
        OPENSSL_init_crypto(0, nullptr);
        void* early = OPENSSL_malloc(16);
        OPENSSL_free(early);
        usl::SetAllocatorHook(&CountingAllocate, &CountingDeallocate, nullptr);
        InitOpenSsl();
        auto context = CreateSslContext(DTLS_method());
        const std::uint64_t before = g_hook_allocations.load();
        void* block = OPENSSL_malloc(32);
        const bool ok =
            context && !OpenSslUsesLibraryAllocator() && g_hook_allocations.load() == before;
        OPENSSL_free(block);
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace shunt
