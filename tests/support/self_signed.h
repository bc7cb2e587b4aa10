#pragma once
// A throwaway self-signed P-256 certificate ("CN=localhost") and its key as
// PEM text, made in memory once per process, for the benchmarks and fuzz
// targets that need a DTLS server without the openssl command. Header-only;
// the user links OpenSSL through the datagram layer.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "foundation/allocator.h"
#include "net/datagram/openssl_setup.h"

namespace test_support {

struct SelfSignedCredentials {
  usl::string certificate;
  usl::string key;
};

inline const SelfSignedCredentials& SelfSigned() {
  static const SelfSignedCredentials credentials = [] {
    shunt::InitOpenSsl();
    const auto text = [](BIO* bio) {
      char* data = nullptr;
      const long length = BIO_get_mem_data(bio, &data);
      return usl::string(data, static_cast<std::size_t>(length));
    };
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x509 = X509_new();
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
    X509_gmtime_adj(X509_getm_notBefore(x509), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x509), 30 * 86400);
    X509_set_pubkey(x509, key);
    X509_NAME* name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x509, name);
    X509_sign(x509, key, EVP_sha256());
    BIO* cert_bio = BIO_new(BIO_s_mem());
    BIO* key_bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(cert_bio, x509);
    PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    SelfSignedCredentials made{text(cert_bio), text(key_bio)};
    BIO_free(cert_bio);
    BIO_free(key_bio);
    X509_free(x509);
    EVP_PKEY_free(key);
    return made;
  }();
  return credentials;
}

}  // namespace test_support
