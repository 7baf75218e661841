// SQLSTATE classes and codes: https://www.postgresql.org/docs/15/errcodes-appendix.html.
#include "families/postgresql/pg_errors.h"

#include <fmt/format.h>

#include <regex>

#include "client/client_errors.h"
#include "families/postgresql/pg_script.h"
#include "protocol/error_codes.h"

namespace qxclient {
namespace {

namespace wire = qxproto::err;

// The texts qxdb gives the codes the load test counts: a counted conflict reads the same
// whichever server caused it.
const char* fixedText(int code) {
  switch (code) {
    case wire::kLockTimeout:
      return "Lock time out.";
    case wire::kDeadlock:
      return "A deadlock was detected. You need to rollback this transaction.";
    case wire::kTimeout:
      return "The operation could not be completed in the allotted time.";
    case wire::kRecordLocked:
      return "Record locked by another user.";
    default:
      return nullptr;
  }
}

std::string field(const PGresult* r, int which) {
  const char* v = PQresultErrorField(r, which);
  return v ? v : "";
}

std::string firstLine(std::string s) {
  const auto nl = s.find('\n');
  if (nl != std::string::npos) s.resize(nl);
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

int pgErrorCode(std::string_view s) {
  static const struct {
    std::string_view state;
    int code;
  } kExact[] = {
      {"55P03", wire::kLockTimeout},     {"40P01", wire::kDeadlock},
      {"57014", wire::kTimeout},         {"40001", wire::kRecordLocked},
      {"42601", wire::kSqlSyntax},       {"42P01", wire::kSqlUnknownName},
      {"42703", wire::kSqlUnknownName},  {"42883", wire::kSqlUnknownName},
      {"42704", wire::kSqlUnknownName},  {"42P02", wire::kSqlUnknownName},
      {"42804", wire::kSqlType},         {"42846", wire::kSqlType},
      {"22P02", wire::kSqlType},         {"22012", wire::kSqlDivisionByZero},
      {"42P07", wire::kSqlTableExists},  {"3D000", wire::kUnknownAlias},
      {"53300", wire::kTooManySessions}, {"57P01", wire::kLostConnection},
      {"57P02", wire::kLostConnection},  {"57P03", wire::kLostConnection},
  };
  for (const auto& e : kExact)
    if (e.state == s) return e.code;
  const std::string_view cls = s.substr(0, 2);
  if (cls == "23") return wire::kSqlConstraint;
  if (cls == "25") return wire::kSqlTransaction;
  if (cls == "28") return wire::kInvalidUserPassword;
  if (cls == "08") return wire::kLostConnection;
  return qxclient::err::kServerError;
}

PgError pgStatementError(const PGresult* r, std::string_view script, std::size_t statementAt) {
  const std::string state = field(r, PG_DIAG_SQLSTATE);
  std::string primary = field(r, PG_DIAG_MESSAGE_PRIMARY);
  if (primary.empty()) primary = firstLine(PQresultErrorMessage(r));
  const int code = state.empty() ? wire::kLostConnection : pgErrorCode(state);
  if (const char* fixed = fixedText(code))
    return PgError(code, fmt::format("{} (SQLSTATE {}: {})", fixed, state, primary), state);

  std::string where;
  if (const std::string pos = field(r, PG_DIAG_STATEMENT_POSITION); !pos.empty()) {
    // The server counts characters from 1 within the statement it was sent.
    const std::size_t chars = static_cast<std::size_t>(std::max(1, std::atoi(pos.c_str())) - 1);
    const std::size_t at = statementAt + byteOffsetOfChar(script.substr(statementAt), chars);
    const TextPosition p = positionOf(script, at);
    where = fmt::format(" at line {}, column {}", p.line, p.column);
  }
  std::string context = firstLine(field(r, PG_DIAG_CONTEXT));
  if (!context.empty()) context = " [" + context + "]";
  return PgError(code, fmt::format("{}{}{} (SQLSTATE {})", primary, where, context, state), state);
}

PgError pgConnectError(const std::string& message, const std::string& where, bool timedOut,
                       bool needsPassword) {
  if (timedOut) {
    return PgError(wire::kConnectTimeout, fmt::format("No connection to {} in time.", where), "");
  }
  // Verbose form of a server's refusal: "...failed: FATAL:  28P01: password authentication..."
  static const std::regex kServerError(R"(([^\s:]+):  ([0-9A-Z]{5}): ([^\n]*))");
  std::smatch m;
  if (std::regex_search(message, m, kServerError)) {
    const std::string state = m[2];
    return PgError(pgErrorCode(state), fmt::format("{} (SQLSTATE {})", m.str(3), state), state);
  }
  std::string text = firstLine(message);
  if (needsPassword) {
    return PgError(wire::kInvalidUserPassword,
                   fmt::format("The server at {} asks for a password: {}", where, text), "");
  }
  // libpq's own failures: refused, unknown host, a peer that does not speak the protocol.
  const bool notPostgres =
      message.find("expected authentication request") != std::string::npos ||
      message.find("invalid response to SSL negotiation") != std::string::npos ||
      message.find("unexpected message from server") != std::string::npos ||
      message.find("received invalid response") != std::string::npos;
  if (notPostgres) {
    return PgError(
        wire::kProtocol,
        fmt::format("The server at {} does not speak PostgreSQL's protocol: {}", where, text), "");
  }
  // TLS refused on either side: a server without it under require, a certificate not trusted
  // or for another host, a CA file libpq cannot use. libpq names TLS "SSL"; a socket that fails
  // during the handshake ("SSL SYSCALL error") is a lost connection like any other.
  const bool tls = (message.find("SSL") != std::string::npos &&
                    message.find("SSL SYSCALL") == std::string::npos) ||
                   message.find("certificate") != std::string::npos;
  if (tls) {
    return PgError(err::kTls, fmt::format("No TLS connection to {} as asked: {}", where, text), "");
  }
  return PgError(wire::kLostConnection, fmt::format("Unable to connect to {}: {}", where, text),
                 "");
}

}  // namespace qxclient
