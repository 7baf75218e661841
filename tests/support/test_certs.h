// Test support: certificates for TLS tests, made by the `openssl` program at test time in a
// folder of the caller's: a CA and two server certificates it signed (one for 127.0.0.1 and
// localhost, one for localhost only), and a second CA that signed nothing a server here shows.
// Keys are unencrypted P-256. One test thread each.
#pragma once

#include <filesystem>

namespace qxtestsupport {

struct TestCertificates {
  // Makes every file under `dir` (which must exist). Throws std::runtime_error with openssl's
  // output when a step fails.
  explicit TestCertificates(const std::filesystem::path& dir);

  std::filesystem::path caCert;      // the CA that signed both server certificates
  std::filesystem::path serverCert;  // CN=localhost, subjectAltName DNS:localhost, IP:127.0.0.1
  std::filesystem::path serverKey;
  std::filesystem::path localhostOnlyCert;  // subjectAltName DNS:localhost only
  std::filesystem::path localhostOnlyKey;
  std::filesystem::path otherCaCert;  // a CA of its own: trusts none of the certificates above
};

}  // namespace qxtestsupport
