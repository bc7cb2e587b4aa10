// The built-in root certificate list.

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>

#include "grpc/root_certificates.h"
#include "net/datagram/openssl_setup.h"
#include "worker_sdk/ngrpc.h"

namespace {

std::string CommonName(X509* certificate) {
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
  return name;
}

TEST(RootCertificates, HoldTheTabledCertificatesInOrderAsCanonicalPemWithoutAFinalLineFeed) {
  struct Entry {
    const char* common_name;
    std::size_t length;
  };
  const Entry expected[] = {
      {"AddTrust External CA Root", 1520},      {"DST Root CA X3", 1199},
      {"Baltimore CyberTrust Root", 1260},      {"Cybertrust Global Root", 1317},
      {"DigiCert Assured ID Root CA", 1349},    {"DigiCert Assured ID Root G2", 1305},
      {"DigiCert Assured ID Root G3", 850},     {"DigiCert Global Root CA", 1337},
      {"DigiCert Global Root G2", 1293},        {"DigiCert Global Root G3", 838},
      {"DigiCert High Assurance EV Root CA", 1366}, {"DigiCert Trusted Root G4", 1987},
      {"GTE CyberTrust Global Root", 874},
  };
  const ngrpc::StringList& list = ngrpc::GetRootCertificates();
  EXPECT_EQ(&list, &ngrpc::GetRootCertificates());
  ASSERT_EQ(list.size(), std::size(expected));
  for (std::size_t i = 0; i < list.size(); ++i) {
    const usl::string& pem = list[i];
    EXPECT_EQ(pem.size(), expected[i].length) << i;
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u) << i;
    EXPECT_TRUE(pem.ends_with("\n-----END CERTIFICATE-----")) << i;
    shunt::OpenSslResult<shunt::UniqueX509> certificate = shunt::ReadX509Certificate(pem);
    ASSERT_TRUE(certificate) << i;
    EXPECT_EQ(CommonName(certificate.Value().get()), expected[i].common_name) << i;
  }
}

TEST(RootCertificates, TheExportedCertificateIsTheFirstEntry) {
  const char* exported = Ngrpc_GetSolvenmarkRootCertificate();
  ASSERT_NE(exported, nullptr);
  EXPECT_EQ(std::strlen(exported), 1520u);
  EXPECT_EQ(exported, Ngrpc_GetSolvenmarkRootCertificate());
  EXPECT_EQ(usl::string(exported), ngrpc::GetRootCertificates().front());
}

}  // namespace
