// Certificates for TLS tests, each made with one run of `openssl`. Valid from now for 30 days;
// the signing keys stay in the folder beside them, which the caller removes.
#include "tests/support/test_certs.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace qxtestsupport {
namespace {

constexpr int kOpensslBoundMs = 30000;

void openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/openssl");
  const ProcessResult r = runProcess(args, {}, kOpensslBoundMs);
  if (r.exitStatus != 0)
    throw std::runtime_error("TestCertificates: openssl " + args[1] + " failed: " + r.err + r.out);
}

const std::vector<std::string> kNewKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};

// A self-signed CA certificate and its key: `name`.crt, `name`.key.
std::filesystem::path makeCa(const std::filesystem::path& dir, const std::string& name,
                             const std::string& commonName) {
  std::vector<std::string> args{"req", "-x509"};
  args.insert(args.end(), kNewKey.begin(), kNewKey.end());
  args.insert(args.end(), {"-keyout", (dir / (name + ".key")).string(), "-out",
                           (dir / (name + ".crt")).string(), "-days", "30", "-subj",
                           "/CN=" + commonName, "-addext", "basicConstraints=critical,CA:TRUE",
                           "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  openssl(args);
  return dir / (name + ".crt");
}

// A server certificate `name`.crt with key `name`.key, signed by the CA `ca`, for `altNames`
// ("DNS:localhost,IP:127.0.0.1").
void makeServer(const std::filesystem::path& dir, const std::string& name, const std::string& ca,
                const std::string& altNames, int serial) {
  const auto csr = dir / (name + ".csr");
  const auto ext = dir / (name + ".ext");
  std::vector<std::string> args{"req", "-new"};
  args.insert(args.end(), kNewKey.begin(), kNewKey.end());
  args.insert(args.end(), {"-keyout", (dir / (name + ".key")).string(), "-out", csr.string(),
                           "-subj", "/CN=localhost"});
  openssl(args);
  {
    std::ofstream out(ext);
    out << "subjectAltName=" << altNames
        << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  openssl({"x509", "-req", "-in", csr.string(), "-CA", (dir / (ca + ".crt")).string(), "-CAkey",
           (dir / (ca + ".key")).string(), "-set_serial", std::to_string(serial), "-days", "30",
           "-extfile", ext.string(), "-out", (dir / (name + ".crt")).string()});
}

}  // namespace

TestCertificates::TestCertificates(const std::filesystem::path& dir) {
  caCert = makeCa(dir, "ca", "qxtest test CA");
  otherCaCert = makeCa(dir, "other-ca", "qxtest other CA");
  makeServer(dir, "server", "ca", "DNS:localhost,IP:127.0.0.1", 2);
  serverCert = dir / "server.crt";
  serverKey = dir / "server.key";
  makeServer(dir, "localhost-only", "ca", "DNS:localhost", 3);
  localhostOnlyCert = dir / "localhost-only.crt";
  localhostOnlyKey = dir / "localhost-only.key";
}

}  // namespace qxtestsupport
