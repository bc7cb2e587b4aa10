// The built-in root certificate list.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "grpc/root_certificates.h"
#include "worker_sdk/ngrpc.h"

namespace {

// What `openssl x509` reads from a PEM text: "subject=C=..,O=..,CN=.." and
// "notAfter=YYYY-MM-DD hh:mm:ssZ" lines.
std::string OpensslDescription(const usl::string& pem) {
  // mkstemp replaces the six X's in place, so path has to be a writable array; when the file
  // cannot be created the empty result makes the subject check fail.
  char path[] = "/tmp/root_certificate_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  // A short write counts as a failure, and then openssl is not run and the output stays empty.
  const bool written = write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
  close(fd);
  std::string output;
  if (written) {
    // 2>&1 sends openssl's errors into the returned text, so a parse failure appears in the
    // assertion message that prints it.
    const std::string command = std::string("openssl x509 -noout -subject -enddate -dateopt iso_8601 ") +
                                "-nameopt sep_comma_plus,utf8 -in " + path + " 2>&1";
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[512];
      for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
      pclose(pipe);
    }
  }
  // The temporary file is removed in every case, including when popen failed.
  unlink(path);
  return output;
}

TEST(RootCertificates, HoldTheTabledCertificatesInOrderAsCanonicalPemWithoutAFinalLineFeed) {
  struct Entry {
    const char* common_name;
    const char* organisation;
    std::size_t length;
    const char* not_after;  // date of the last valid day (UTC)
  };
  // The table of built-in roots without "DigiCert Private Services Root",
  // whose text is not available to this build.
  const Entry expected[] = {
      {"AddTrust External CA Root", "AddTrust AB", 1520, "2020-05-30"},
      {"DST Root CA X3", "Digital Signature Trust Co.", 1199, "2021-09-30"},
      {"Baltimore CyberTrust Root", "Baltimore", 1260, "2025-05-12"},
      {"Cybertrust Global Root", "Cybertrust, Inc", 1317, "2021-12-15"},
      {"DigiCert Assured ID Root CA", "DigiCert Inc", 1349, "2031-11-10"},
      {"DigiCert Assured ID Root G2", "DigiCert Inc", 1305, "2038-01-15"},
      {"DigiCert Assured ID Root G3", "DigiCert Inc", 850, "2038-01-15"},
      {"DigiCert Federated ID Root CA", "DigiCert Inc", 1353, "2033-01-15"},
      {"DigiCert Global Root CA", "DigiCert Inc", 1337, "2031-11-10"},
      {"DigiCert Global Root G2", "DigiCert Inc", 1293, "2038-01-15"},
      {"DigiCert Global Root G3", "DigiCert Inc", 838, "2038-01-15"},
      {"DigiCert High Assurance EV Root CA", "DigiCert Inc", 1366, "2031-11-10"},
      {"DigiCert Trusted Root G4", "DigiCert Inc", 1987, "2038-01-15"},
      {"GTE CyberTrust Global Root", "GTE Corporation", 874, "2018-08-13"},
      {"Verizon Global Root CA", "Verizon Business", 1260, "2034-07-30"},
  };
  const ngrpc::StringList& list = ngrpc::GetRootCertificates();
  // Comparing addresses shows that a second call returns the same list object rather than a
  // rebuilt copy.
  EXPECT_EQ(&list, &ngrpc::GetRootCertificates());
  // The list must have exactly as many entries as the table has rows, so the index loop cannot
  // read past either array.
  ASSERT_EQ(list.size(), std::size(expected));
  for (std::size_t i = 0; i < list.size(); ++i) {
    const usl::string& pem = list[i];
    const Entry& entry = expected[i];
    EXPECT_EQ(pem.size(), entry.length) << i;
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u) << i;
    EXPECT_TRUE(pem.ends_with("\n-----END CERTIFICATE-----")) << i;
    // Every body line holds 64 characters but the last.
    std::size_t line_start = pem.find('\n') + 1;
    const std::size_t end_line = pem.rfind('\n');
    for (std::size_t next; line_start < end_line; line_start = next + 1) {
      next = pem.find('\n', line_start);
      if (next < end_line) {
        EXPECT_EQ(next - line_start, 64u) << i;
      } else {
        EXPECT_LE(next - line_start, 64u) << i;
      }
    }
    const std::string described = OpensslDescription(pem);
    // The subject's fields, each between commas: ",C=US,O=...,CN=...,".
    const std::size_t subject = described.find("subject=");
    ASSERT_NE(subject, std::string::npos) << i << ": " << described;
    // The 8 skips "subject="; wrapping the fields in commas makes ",O=X," match a whole field, so
    // it cannot match inside a longer value such as "O=XY".
    const std::string fields = "," + described.substr(subject + 8, described.find('\n', subject) - subject - 8) + ",";
    EXPECT_NE(fields.find(std::string(",O=") + entry.organisation + ","), std::string::npos) << i << ": " << fields;
    EXPECT_NE(fields.find(std::string(",CN=") + entry.common_name + ","), std::string::npos) << i << ": " << fields;
    // In the iso_8601 output the date is followed by a space before the time, so matching the date
    // plus a space pins down the whole date.
    EXPECT_NE(described.find(std::string("notAfter=") + entry.not_after + " "), std::string::npos)
        << i << ": " << described;
  }
}

TEST(RootCertificates, TheExportedCertificateIsTheFirstEntry) {
  const char* exported = Ngrpc_GetSolvenmarkRootCertificate();
  ASSERT_NE(exported, nullptr);
  // 1520 is the length of the first table entry; the exported pointer must also be the same on
  // each call and have the same text as the first list entry.
  EXPECT_EQ(std::strlen(exported), 1520u);
  EXPECT_EQ(exported, Ngrpc_GetSolvenmarkRootCertificate());
  EXPECT_EQ(usl::string(exported), ngrpc::GetRootCertificates().front());
}

}  // namespace
