#pragma once
// The one place through which the library uses OpenSSL's set-up: a once-per-
// process initialisation that makes OpenSSL allocate through the library's
// allocator hook, and constructors and PEM loaders that return owned objects
// or a message-only error (the OpenSSL error-queue text for the constructors).
// Callers attach their own error code when they pass an error on.
//
// Every function may run on any thread; the objects returned belong to the
// caller, who frees them through the owning pointers below.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

#include "foundation/result.h"

namespace shunt {

namespace openssl_detail {
struct BioFree {
  void operator()(BIO* p) const noexcept { BIO_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const noexcept { SSL_free(p); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
};
struct X509Free {
  void operator()(X509* p) const noexcept { X509_free(p); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
}  // namespace openssl_detail

using UniqueBio = std::unique_ptr<BIO, openssl_detail::BioFree>;
using UniqueSsl = std::unique_ptr<SSL, openssl_detail::SslFree>;
using UniqueSslCtx = std::unique_ptr<SSL_CTX, openssl_detail::SslCtxFree>;
using UniqueX509 = std::unique_ptr<X509, openssl_detail::X509Free>;
using UniqueEvpPkey = std::unique_ptr<EVP_PKEY, openssl_detail::EvpPkeyFree>;

// Results of the helpers: a value or an error that carries only a message.
template <class T>
using OpenSslResult = Result<T, result_detail::PlaceholderT>;
using OpenSslStatus = Result<result_detail::PlaceholderT, result_detail::PlaceholderT>;

// Initialises OpenSSL once per process: installs the allocator hook's
// size-prefixed wrappers as OpenSSL's memory functions, then loads the error
// strings. Later calls return at once (or wait for the first to finish). When
// something else in the process used OpenSSL first, OpenSSL keeps its own
// allocator and everything else works unchanged.
void InitOpenSsl();

// True when the first InitOpenSsl managed to install the library's allocator.
bool OpenSslUsesLibraryAllocator();

OpenSslResult<UniqueSslCtx> CreateSslContext(const SSL_METHOD* method);
OpenSslResult<UniqueSsl> CreateSsl(SSL_CTX* context);
OpenSslResult<UniqueBio> CreateBio(const BIO_METHOD* method);
// A memory BIO holding a copy of the text.
OpenSslResult<UniqueBio> CreateMemoryBio(std::string_view text);

// The first certificate, or the first private key, of PEM text. Encrypted
// PEM is refused rather than asking for a pass phrase.
OpenSslResult<UniqueX509> ReadX509Certificate(std::string_view pem);
OpenSslResult<UniqueEvpPkey> ReadPrivateKey(std::string_view pem);

OpenSslStatus SetSslCertificate(SSL_CTX* context, X509* certificate);
OpenSslStatus SetSslPrivateKey(SSL_CTX* context, EVP_PKEY* key);
// Adds the certificate to the context's trust store; the caller keeps its own
// reference to the certificate.
OpenSslStatus AddTrustedCertificate(SSL_CTX* context, X509* certificate);

}  // namespace shunt
