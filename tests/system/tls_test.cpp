// TLS modes on every server family, as one table: each row connects the tool's component chain
// as Connect does (the session's login, the alias list, the pool) and prepares the alias (a
// database connection of its own on PostgreSQL), with a mode, a CA file and a host name, and
// either gets what it asked for (every connection encrypted, or none, as the transport's tally
// says and PostgreSQL's pg_stat_ssl confirms) or a clear refusal with err::kTls and no fall-back.
// Servers: a private PostgreSQL cluster with TLS whose certificate names localhost only, one
// without TLS, and a qxdb; then a MariaDB server with TLS, reached through its family's
// connection. The certificates are made by openssl for the test.
#include "client/tls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "client/client_errors.h"
#include "client/database_error.h"
#include "families/mariadb/mariadb_connection.h"
#include "families/postgresql/family.h"
#include "serverlink/components.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/qxdb_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace {

using qxclient::TlsMode;

enum class Server { kPgTls, kPgPlain, kQxdb };
enum class Ca { kNone, kRight, kOther, kMissing, kDirectory, kNotACertificate };
enum class Outcome { kEncrypted, kPlain, kRefused };

struct TlsCase {
  const char* name;
  Server server;
  const char* host;
  TlsMode mode;
  Ca ca;
  Outcome outcome;
  const char* reason = "";  // in the refusal's text
};

// clang-format off
const TlsCase kCases[] = {
    // A server with TLS; its certificate names localhost, not 127.0.0.1.
    {"TlsServerDisable", Server::kPgTls, "localhost", TlsMode::kDisable, Ca::kNone, Outcome::kPlain},
    {"TlsServerPrefer", Server::kPgTls, "localhost", TlsMode::kPrefer, Ca::kNone, Outcome::kEncrypted},
    {"TlsServerRequire", Server::kPgTls, "localhost", TlsMode::kRequire, Ca::kNone, Outcome::kEncrypted},
    {"TlsServerVerifyCa", Server::kPgTls, "localhost", TlsMode::kVerifyCa, Ca::kRight, Outcome::kEncrypted},
    {"TlsServerVerifyFull", Server::kPgTls, "localhost", TlsMode::kVerifyFull, Ca::kRight, Outcome::kEncrypted},
    {"VerifyCaDoesNotCheckTheName", Server::kPgTls, "127.0.0.1", TlsMode::kVerifyCa, Ca::kRight, Outcome::kEncrypted},
    {"VerifyFullRefusesAnotherHostName", Server::kPgTls, "127.0.0.1", TlsMode::kVerifyFull, Ca::kRight, Outcome::kRefused, "does not match host name"},
    {"VerifyCaRefusesAnotherCa", Server::kPgTls, "localhost", TlsMode::kVerifyCa, Ca::kOther, Outcome::kRefused, "certificate verify failed"},
    {"VerifyFullRefusesAnotherCa", Server::kPgTls, "localhost", TlsMode::kVerifyFull, Ca::kOther, Outcome::kRefused, "certificate verify failed"},
    {"RequireWithACaFileChecksIt", Server::kPgTls, "localhost", TlsMode::kRequire, Ca::kOther, Outcome::kRefused, "certificate verify failed"},
    {"VerifyFullWithoutACaFile", Server::kPgTls, "localhost", TlsMode::kVerifyFull, Ca::kNone, Outcome::kRefused, "root certificate file"},
    {"MissingCaFile", Server::kPgTls, "localhost", TlsMode::kVerifyFull, Ca::kMissing, Outcome::kRefused, "cannot be read: No such file or directory"},
    {"CaFileIsADirectory", Server::kPgTls, "localhost", TlsMode::kRequire, Ca::kDirectory, Outcome::kRefused, "cannot be read: Is a directory"},
    {"CaFileHoldsNoCertificate", Server::kPgTls, "localhost", TlsMode::kVerifyFull, Ca::kNotACertificate, Outcome::kRefused, "certificate"},
    // A server without TLS.
    {"PlainServerDisable", Server::kPgPlain, "127.0.0.1", TlsMode::kDisable, Ca::kNone, Outcome::kPlain},
    {"PlainServerPrefer", Server::kPgPlain, "127.0.0.1", TlsMode::kPrefer, Ca::kRight, Outcome::kPlain},
    {"PlainServerRequire", Server::kPgPlain, "127.0.0.1", TlsMode::kRequire, Ca::kNone, Outcome::kRefused, "server does not support SSL"},
    {"PlainServerVerifyCa", Server::kPgPlain, "127.0.0.1", TlsMode::kVerifyCa, Ca::kRight, Outcome::kRefused, "server does not support SSL"},
    {"PlainServerVerifyFull", Server::kPgPlain, "localhost", TlsMode::kVerifyFull, Ca::kRight, Outcome::kRefused, "server does not support SSL"},
    // qxdb offers no TLS.
    {"QxdbDisable", Server::kQxdb, "127.0.0.1", TlsMode::kDisable, Ca::kNone, Outcome::kPlain},
    {"QxdbPrefer", Server::kQxdb, "127.0.0.1", TlsMode::kPrefer, Ca::kRight, Outcome::kPlain},
    {"QxdbRequire", Server::kQxdb, "127.0.0.1", TlsMode::kRequire, Ca::kNone, Outcome::kRefused, "qxdb offers no TLS"},
    {"QxdbVerifyFull", Server::kQxdb, "127.0.0.1", TlsMode::kVerifyFull, Ca::kRight, Outcome::kRefused, "qxdb offers no TLS"},
    {"QxdbMissingCaFile", Server::kQxdb, "127.0.0.1", TlsMode::kPrefer, Ca::kMissing, Outcome::kRefused, "cannot be read"},
};
// clang-format on

// One process, one set of servers for the whole table: initdb is the slow part.
TEST(Tls, EveryModeAgainstEveryKindOfServer) {
  qxtestsupport::TempDir dir("qx-tls");
  const qxtestsupport::TestCertificates certs(dir.path());
  const auto notACertificate = dir / "not-a-certificate.pem";
  std::ofstream(notACertificate) << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n"
                                    "-----END CERTIFICATE-----\n";
  std::filesystem::create_directory(dir / "a-directory");

  qxtestsupport::PgClusterOptions tlsOptions;
  tlsOptions.tlsCert = certs.localhostOnlyCert;
  tlsOptions.tlsKey = certs.localhostOnlyKey;
  qxtestsupport::PgCluster tlsServer(tlsOptions);
  qxtestsupport::PgCluster plainServer;
  for (auto* c : {&tlsServer, &plainServer}) c->createDatabase("bench");
  qxtestsupport::QxdbServer qxdb;

  for (const TlsCase& c : kCases) {
    SCOPED_TRACE(c.name);
    qxserverlink::ConnectSettings settings;
    qxtestsupport::PgCluster* pg = c.server == Server::kPgTls     ? &tlsServer
                                   : c.server == Server::kPgPlain ? &plainServer
                                                                  : nullptr;
    if (pg) {
      settings.family = &qxfamilies::postgresql::family();
      settings.port = pg->port();
      settings.userName = pg->user();
      settings.password = pg->password();
    } else {
      settings.port = qxdb.port();
      settings.password = qxdb.adminPassword();
    }
    settings.serverIp = c.host;
    settings.tls.mode = c.mode;
    switch (c.ca) {
      case Ca::kNone:
        break;
      case Ca::kRight:
        settings.tls.caFile = certs.caCert.string();
        break;
      case Ca::kOther:
        settings.tls.caFile = certs.otherCaCert.string();
        break;
      case Ca::kMissing:
        settings.tls.caFile = (dir / "no-such-ca.crt").string();
        break;
      case Ca::kDirectory:
        settings.tls.caFile = (dir / "a-directory").string();
        break;
      case Ca::kNotACertificate:
        settings.tls.caFile = notACertificate.string();
        break;
    }

    qxserverlink::Components server;
    std::optional<qxclient::DatabaseError> refusal;
    try {
      server.connect(settings);
      server.prepareAlias(pg ? "bench" : "Bench");
    } catch (const qxclient::DatabaseError& e) {
      refusal = e;
    }
    if (c.outcome == Outcome::kRefused) {
      ASSERT_TRUE(refusal.has_value()) << "connected where it must refuse";
      EXPECT_EQ(refusal->errorCode(), qxclient::err::kTls) << refusal->what();
      EXPECT_NE(std::string(refusal->what()).find(c.reason), std::string::npos) << refusal->what();
      EXPECT_EQ(server.tlsSummary().connections, 0);
      continue;
    }
    ASSERT_FALSE(refusal.has_value()) << refusal->what();
    const qxclient::TlsTally::Summary tally = server.tlsSummary();
    const bool encrypted = c.outcome == Outcome::kEncrypted;
    // qxdb: its one connection; PostgreSQL: the login's and the database's.
    EXPECT_EQ(tally.connections, pg ? 2 : 1);
    EXPECT_EQ(tally.encrypted, encrypted ? tally.connections : 0);
    if (encrypted) {
      EXPECT_EQ(tally.protocols, std::set<std::string>{"TLSv1.3"});
      ASSERT_EQ(tally.ciphers.size(), 1u);
      EXPECT_FALSE(tally.ciphers.begin()->empty());
    }
    if (pg) {
      // The server's own view of the connection open now (the login's went when the database's
      // opened: a session holds one server connection).
      EXPECT_EQ(pg->psql("SELECT count(*) FILTER (WHERE s.ssl) || '/' || count(*) FROM "
                         "pg_stat_ssl s JOIN pg_stat_activity a USING (pid) WHERE "
                         "a.application_name = 'qxtest'"),
                encrypted ? "1/1\n" : "0/1\n");
    }
    server.closeDown();
  }
}

// MariaDB, through its family's connection on Connector/C: a server with TLS whose certificate
// names localhost only. Connector/C checks the certificate's chain and its host name together,
// so verify-ca refuses another host name as verify-full does.
struct MariaDbTlsCase {
  const char* name;
  const char* host;
  TlsMode mode;
  Ca ca;
  Outcome outcome;
  const char* reason = "";
};

// clang-format off
const MariaDbTlsCase kMariaDbCases[] = {
    {"Disable", "localhost", TlsMode::kDisable, Ca::kNone, Outcome::kPlain},
    {"Prefer", "localhost", TlsMode::kPrefer, Ca::kNone, Outcome::kEncrypted},
    {"Require", "localhost", TlsMode::kRequire, Ca::kNone, Outcome::kEncrypted},
    {"VerifyCa", "localhost", TlsMode::kVerifyCa, Ca::kRight, Outcome::kEncrypted},
    {"VerifyFull", "localhost", TlsMode::kVerifyFull, Ca::kRight, Outcome::kEncrypted},
    {"VerifyFullRefusesAnotherHostName", "127.0.0.1", TlsMode::kVerifyFull, Ca::kRight, Outcome::kRefused},
    {"VerifyCaChecksTheNameToo", "127.0.0.1", TlsMode::kVerifyCa, Ca::kRight, Outcome::kRefused},
    {"VerifyFullRefusesAnotherCa", "localhost", TlsMode::kVerifyFull, Ca::kOther, Outcome::kRefused},
    {"MissingCaFile", "localhost", TlsMode::kVerifyFull, Ca::kMissing, Outcome::kRefused, "cannot be read"},
};
// clang-format on

TEST(Tls, EveryModeAgainstAMariaDbServerWithTls) {
  qxtestsupport::TempDir dir("qx-tls-mariadb");
  const qxtestsupport::TestCertificates certs(dir.path());
  // The server runs as `mysql`: its key must be readable by it (a test key, made for this run).
  std::filesystem::permissions(certs.localhostOnlyKey, std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::group_read |
                                                           std::filesystem::perms::others_read);
  qxtestsupport::MariaDbServerOptions options;
  options.settings = {"--ssl-cert=" + certs.localhostOnlyCert.string(),
                      "--ssl-key=" + certs.localhostOnlyKey.string()};
  qxtestsupport::MariaDbServer server(options);

  for (const MariaDbTlsCase& c : kMariaDbCases) {
    SCOPED_TRACE(c.name);
    qxclient::ConnectionSettings s;
    s.host = c.host;
    s.port = server.port();
    s.timeoutMs = 20000;
    s.tls.mode = c.mode;
    if (c.ca == Ca::kRight) s.tls.caFile = certs.caCert.string();
    if (c.ca == Ca::kOther) s.tls.caFile = certs.otherCaCert.string();
    if (c.ca == Ca::kMissing) s.tls.caFile = (dir / "no-such-ca.crt").string();
    s.tlsTally = std::make_shared<qxclient::TlsTally>();
    auto connection = qxmariadb::openMariaDbConnection(s);
    std::optional<qxclient::DatabaseError> refusal;
    try {
      connection->login(server.user(), server.password(), nullptr);
    } catch (const qxclient::DatabaseError& e) {
      refusal = e;
    }
    const qxclient::TlsTally::Summary tally = s.tlsTally->summary();
    if (c.outcome == Outcome::kRefused) {
      ASSERT_TRUE(refusal.has_value()) << "connected where it must refuse";
      EXPECT_EQ(refusal->errorCode(), qxclient::err::kTls) << refusal->what();
      EXPECT_NE(std::string(refusal->what()).find(c.reason), std::string::npos) << refusal->what();
      EXPECT_EQ(tally.connections, 0);
      continue;
    }
    ASSERT_FALSE(refusal.has_value()) << refusal->what();
    EXPECT_EQ(tally.connections, 1);
    EXPECT_EQ(tally.encrypted, c.outcome == Outcome::kEncrypted ? 1 : 0);
    if (c.outcome == Outcome::kEncrypted) {
      EXPECT_EQ(tally.protocols, std::set<std::string>{"TLSv1.3"});
      EXPECT_EQ(tally.ciphers.size(), 1u);
    }
    connection->close();
  }
}

}  // namespace
