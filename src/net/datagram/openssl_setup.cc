#include "net/datagram/openssl_setup.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <atomic>
#include <climits>
#include <mutex>

#include "foundation/allocator.h"

namespace shunt {
namespace {

// OpenSSL's memory callbacks also receive a file and line, which the hook's
// wrappers have no use for.
void* OpenSslMalloc(std::size_t size, const char*, int) { return HookedMalloc(size); }
void* OpenSslRealloc(void* pointer, std::size_t size, const char*, int) {
  return HookedRealloc(pointer, size);
}
void OpenSslFree(void* pointer, const char*, int) { HookedFree(pointer); }

std::once_flag g_init_once;
std::atomic<bool> g_library_allocator{false};

// The oldest error of the calling thread's queue as OpenSSL prints it.
ErrorT<> OpenSslError() {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof(text));
  return ErrorT<>(std::string_view(text));
}

// Never supplies a pass phrase: an encrypted key fails to load instead of
// prompting on the process's terminal.
int RefusePassphrase(char*, int, int, void*) { return -1; }

}  // namespace

void InitOpenSsl() {
  std::call_once(g_init_once, [] {
    // Fails (returns 0) when OpenSSL has already allocated, i.e. another user
    // in the process initialised it first; OpenSSL then keeps its own heap.
    g_library_allocator.store(
        CRYPTO_set_mem_functions(&OpenSslMalloc, &OpenSslRealloc, &OpenSslFree) == 1);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(0, nullptr);
  });
}

bool OpenSslUsesLibraryAllocator() { return g_library_allocator.load(); }

OpenSslResult<UniqueSslCtx> CreateSslContext(const SSL_METHOD* method) {
  ERR_clear_error();
  UniqueSslCtx context(SSL_CTX_new(method));
  if (!context) return OpenSslError();
  return context;
}

OpenSslResult<UniqueSsl> CreateSsl(SSL_CTX* context) {
  ERR_clear_error();
  UniqueSsl ssl(SSL_new(context));
  if (!ssl) return OpenSslError();
  return ssl;
}

OpenSslResult<UniqueBio> CreateBio(const BIO_METHOD* method) {
  ERR_clear_error();
  UniqueBio bio(BIO_new(method));
  if (!bio) return OpenSslError();
  return bio;
}

OpenSslResult<UniqueBio> CreateMemoryBio(std::string_view text) {
  auto bio = CreateBio(BIO_s_mem());
  if (!bio) return bio;
  if (!text.empty()) {
    const int length = text.size() > INT_MAX ? INT_MAX : static_cast<int>(text.size());
    (void)BIO_write(bio.Value().get(), text.data(), length);
  }
  return bio;
}

OpenSslResult<UniqueX509> ReadX509Certificate(std::string_view pem) {
  auto bio = CreateMemoryBio(pem);
  if (!bio) return bio.ErrorWithContext("failed to create BIO");
  UniqueX509 certificate(PEM_read_bio_X509(bio.Value().get(), nullptr, &RefusePassphrase, nullptr));
  if (!certificate) return ErrorT<>(std::string_view("failed to read X509 certificate"));
  return certificate;
}

OpenSslResult<UniqueEvpPkey> ReadPrivateKey(std::string_view pem) {
  auto bio = CreateMemoryBio(pem);
  if (!bio) return bio.ErrorWithContext("failed to create BIO");
  UniqueEvpPkey key(
      PEM_read_bio_PrivateKey(bio.Value().get(), nullptr, &RefusePassphrase, nullptr));
  if (!key) return ErrorT<>(std::string_view("failed to read private key"));
  return key;
}

OpenSslStatus SetSslCertificate(SSL_CTX* context, X509* certificate) {
  if (SSL_CTX_use_certificate(context, certificate) == 0)
    return ErrorT<>(std::string_view("failed to set SSL certificate"));
  return {};
}

OpenSslStatus SetSslPrivateKey(SSL_CTX* context, EVP_PKEY* key) {
  if (SSL_CTX_use_PrivateKey(context, key) == 0)
    return ErrorT<>(std::string_view("failed to set private key"));
  return {};
}

OpenSslStatus AddTrustedCertificate(SSL_CTX* context, X509* certificate) {
  if (X509_STORE_add_cert(SSL_CTX_get_cert_store(context), certificate) == 0)
    return ErrorT<>(std::string_view("failed to add certificate to trust store"));
  return {};
}

}  // namespace shunt
