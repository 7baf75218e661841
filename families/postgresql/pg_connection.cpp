// The PostgreSQL connection on libpq's non-blocking API. Every wait is the request gate's
// (client/request_gate.h): a poll() on the libpq socket together with an eventfd that close()
// signals, so a close from another thread ends a pending request at once, and a killed server (its
// sockets closed by the kernel) ends it as soon as the end of the stream arrives. A server that
// vanishes without closing (a host gone) is caught by TCP keep-alives and TCP_USER_TIMEOUT
// (libpq's keywords, client/tcp_keepalive.h); a statement with a time-out is also bounded here, by
// the time-out plus LostConnectionTimeout, since the server should have ended it by then.
//
// Links: one PGconn to one database. The login link goes to the `postgres` database (or the
// user's own, when `postgres` is closed to the user); each open database gets a link of its own,
// reusing an idle link to the same database when there is one, so a pooled session that opens
// the same database again needs no new server connection. Idle links to other databases are
// closed before a new one opens: a session holds one server connection in the common case.
#include "families/postgresql/pg_connection.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "client/client_errors.h"
#include "client/request_gate.h"
#include "client/tcp_keepalive.h"
#include "families/postgresql/pg_errors.h"
#include "families/postgresql/pg_result.h"
#include "families/postgresql/pg_script.h"
#include "protocol/error_codes.h"

namespace qxclient {
namespace {

namespace wire = qxproto::err;
using Clock = std::chrono::steady_clock;

// Key space of our advisory locks on opened tables: "QXTB", then the table's oid.
constexpr long long kTableLockSpace = 0x51585442LL << 32;

struct PgConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnDeleter>;
struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResultPtr = std::unique_ptr<PGresult, PgResultDeleter>;

void ignoreNotice(void*, const char*) {}

// lock_timeout is the query's time-out; statement_timeout a little longer, so that a lock wait
// that began with the statement ends as a lock time-out (10249), as on qxdb, and not as the
// statement's (15461): PostgreSQL reports whichever timer ran out first.
// Both are capped at the largest value the server takes (INT_MAX ms, about 24 days).
constexpr std::uint64_t kMaxServerTimeoutMs = 2147483647;
std::uint64_t lockTimeoutFor(std::uint32_t timeoutMs) {
  return std::min<std::uint64_t>(timeoutMs, kMaxServerTimeoutMs);
}
std::uint64_t statementTimeoutFor(std::uint32_t timeoutMs) {
  if (timeoutMs == 0) return 0;
  return std::min<std::uint64_t>(
      std::uint64_t{timeoutMs} + std::max<std::uint32_t>(timeoutMs / 10, 100), kMaxServerTimeoutMs);
}

// What TLS the link got, as libpq reports it.
TlsState tlsStateOf(PGconn* conn) {
  TlsState state;
  state.encrypted = PQsslInUse(conn) != 0;
  if (state.encrypted) {
    const char* protocol = PQsslAttribute(conn, "protocol");
    const char* cipher = PQsslAttribute(conn, "cipher");
    state.protocol = protocol ? protocol : "";
    state.cipher = cipher ? cipher : "";
  }
  return state;
}

// libpq's message without its trailing line break.
std::string trimmed(const char* message) {
  std::string s = message ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A plain name as written in SQL without quotes (the server folds it to lower case, as it does
// for the scripts' own names); anything else is quoted and keeps its case.
bool isPlainName(const std::string& s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
  });
}

bool containsNoCase(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

class PgConnection final : public Connection {
 public:
  explicit PgConnection(const ConnectionSettings& s)
      : settings_(s), gate_(fmt::format("{}:{}", s.host, s.port), s.overlapped, this) {}

  ~PgConnection() override { links_.clear(); }

  void login(const std::string& user, const std::string& password, LoginCache*) override {
    Busy busy(*this);
    user_ = user;
    password_ = password;
    checkCaFile(settings_.tls);
    try {
      links_.push_back(connectLink("postgres"));
    } catch (const PgError& e) {
      // A role may be barred from `postgres`; its own default database (its name) may serve.
      if (e.sqlstate() != "3D000" && e.sqlstate() != "42501") throw;
      links_.push_back(connectLink(""));
    }
    loginDb_ = links_.back()->dbname;
    const char* version = PQparameterStatus(links_.back()->conn.get(), "server_version");
    serverVersion_ = version ? std::string("PostgreSQL ") + version : std::string();
  }

  std::string serverVersion() const override { return serverVersion_; }

  std::vector<std::string> aliasNames() override {
    Busy busy(*this);
    Link& l = idleLink();
    PgResultPtr r = run(l,
                        "SELECT datname FROM pg_database WHERE datallowconn AND NOT datistemplate"
                        " AND has_database_privilege(datname, 'CONNECT') ORDER BY datname");
    std::vector<std::string> names;
    for (int i = 0; i < PQntuples(r.get()); ++i) names.emplace_back(PQgetvalue(r.get(), i, 0));
    return names;
  }

  void setLabel(const std::string& label) override {
    Busy busy(*this);
    if (label == label_) return;
    label_ = label;
    // An idle link keeps the name it was opened under: the next open connects anew.
    std::erase_if(links_, [](const auto& l) { return l->handle == 0; });
  }

  std::uint32_t openDatabase(const std::string& alias) override {
    Busy busy(*this);
    if (alias.empty()) throw DatabaseError(wire::kUnknownAlias, "No database name given.");
    Link* link = nullptr;
    for (auto& l : links_) {
      if (l->handle == 0 && l->dbname == alias &&
          PQtransactionStatus(l->conn.get()) == PQTRANS_IDLE) {
        link = l.get();
        break;
      }
    }
    if (!link) {
      // Idle links to other databases go first, so that a session never holds two server
      // connections at once (a hundred workers opening their databases together would need
      // twice the server's connections otherwise). The alias list opens one again if needed.
      std::erase_if(links_, [](const auto& l) { return l->handle == 0; });
      links_.push_back(connectLink(alias));
      link = links_.back().get();
    }
    link->handle = nextHandle_++;
    return link->handle;
  }

  void closeDatabase(std::uint32_t db) override {
    Busy busy(*this);
    Link& l = linkOf(db);
    // The server rolls back nothing by itself while the link lives on: end an open transaction.
    if (PQtransactionStatus(l.conn.get()) != PQTRANS_IDLE) rollbackOn(l);
    std::erase_if(tables_, [&](const auto& t) { return t.second.db == db; });
    if (l.locksTables) {
      runQuick(l, "SELECT pg_advisory_unlock_all()");
      l.locksTables = false;
    }
    l.handle = 0;
  }

  void dropTable(std::uint32_t db, const std::string& table) override {
    Busy busy(*this);
    Link& l = linkOf(db);
    try {
      run(l, "DROP TABLE " + sqlName(l, table));
    } catch (const PgError& e) {
      if (e.sqlstate() == "42P01")
        throw PgError(wire::kNoSuchTable, "Table does not exist.", "42P01");
      throw;
    }
  }

  void startTransaction(std::uint32_t db) override {
    Busy busy(*this);
    runQuick(linkOf(db), "BEGIN");
  }

  void commit(std::uint32_t db) override {
    Busy busy(*this);
    Link& l = linkOf(db);
    PgResultPtr r;
    try {
      r = run(l, "COMMIT");
    } catch (...) {
      forgetTimeoutsSetInTransaction(l);
      throw;
    }
    // COMMIT of a failed transaction rolls back and reports no error.
    if (std::strcmp(PQcmdStatus(r.get()), "ROLLBACK") == 0) {
      forgetTimeoutsSetInTransaction(l);
      throw DatabaseError(wire::kSqlTransaction,
                          "The transaction was rolled back: a statement in it had failed.");
    }
    l.timeoutsSetInTransaction = false;
  }

  void rollback(std::uint32_t db) override {
    Busy busy(*this);
    rollbackOn(linkOf(db));
  }

  qxproto::ResultSet execute(std::uint32_t db, const std::string& sql,
                             std::uint32_t timeoutMs) override {
    Busy busy(*this);
    Link& l = linkOf(db);
    applyTimeouts(l, timeoutMs);
    qxproto::ResultSet last;
    try {
      for (const PgStatement& s : splitPgStatements(sql)) {
        runStatement(
            l, std::string(s.text),
            [&](PgResultPtr r) {
              if (PQresultStatus(r.get()) == PGRES_TUPLES_OK) last = toResultSet(r.get());
            },
            sql, s.offset, replyDeadline(l));
      }
    } catch (...) {
      if (mayChangeTimeouts(sql)) l.timeoutMs.reset();
      throw;
    }
    if (mayChangeTimeouts(sql)) l.timeoutMs.reset();  // the script set its own: set ours again
    return last;
  }

  std::uint32_t openTable(std::uint32_t db, const std::string& table, bool exclusive) override {
    Busy busy(*this);
    Link& l = linkOf(db);
    // The name is read as SQL reads a name (case folded unless quoted); the advisory lock keeps
    // an exclusive open from sharing the table with any other open of it, in any session.
    const std::string regclass = "to_regclass(" + literal(l, sqlName(l, table)) + ")";
    const std::string key = fmt::format("({}::bigint | t::oid::bigint)", kTableLockSpace);
    PgResultPtr r =
        run(l, fmt::format("SELECT t::oid::bigint, CASE WHEN t IS NULL THEN NULL ELSE {}({}) END"
                           " FROM {} AS t",
                           exclusive ? "pg_try_advisory_lock" : "pg_try_advisory_lock_shared", key,
                           regclass));
    if (PQgetisnull(r.get(), 0, 0))
      throw PgError(wire::kNoSuchTable, "Table does not exist.", "42P01");
    const long long oid = std::atoll(PQgetvalue(r.get(), 0, 0));
    l.locksTables = true;
    if (std::strcmp(PQgetvalue(r.get(), 0, 1), "t") != 0) {
      throw DatabaseError(wire::kRecordLocked,
                          fmt::format("Table {} is opened exclusively elsewhere.", table));
    }
    const std::uint32_t h = nextHandle_++;
    tables_.emplace(h, OpenTable{db, kTableLockSpace | oid, exclusive});
    return h;
  }

  void closeTable(std::uint32_t table) override {
    Busy busy(*this);
    auto it = tables_.find(table);
    if (it == tables_.end())
      throw DatabaseError(wire::kBadHandle, "Invalid database or table handle.");
    const OpenTable t = it->second;
    tables_.erase(it);
    Link& l = linkOf(t.db);
    // In a failed transaction nothing runs; the lock then goes when the database closes.
    if (PQtransactionStatus(l.conn.get()) == PQTRANS_INERROR) return;
    runQuick(l,
             fmt::format("SELECT {}({})",
                         t.exclusive ? "pg_advisory_unlock" : "pg_advisory_unlock_shared", t.key));
  }

  void closeInactive() override {
    Busy busy(*this);
    std::erase_if(links_, [](const auto& l) { return l->handle == 0; });
  }

  void close() override {
    const auto closed = gate_.close(fmt::format("The connection to {} was closed.", where()));
    if (closed == RequestGate::Closed::kIdle) links_.clear();  // no request uses them, none starts
  }

  bool isOpen() const override {
    // Between requests the server has nothing to say unless it is going away: an end of stream
    // or an error message on an idle link means the session is lost.
    return gate_.isOpen([this] {
      for (const auto& link : links_) {
        const int fd = PQsocket(link->conn.get());
        if (fd < 0) return false;
        char first = 0;
        const ssize_t n = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
            (n == 1 && first == 'E')) {
          return false;
        }
      }
      return true;
    });
  }

 private:
  struct Link {
    PgConnPtr conn;
    std::string dbname;
    std::uint32_t handle = 0;  // the database handle using this link; 0 while idle
    // The query time-out the server holds for this link; unknown after a script set its own or
    // a rollback undid ours.
    std::optional<std::uint32_t> timeoutMs = 0;
    bool timeoutsSetInTransaction = false;  // a rollback would undo them
    bool locksTables = false;               // holds advisory locks of opened tables
  };
  struct OpenTable {
    std::uint32_t db;
    long long key;
    bool exclusive;
  };

  // Marks a request in progress for close(); on the way out, releases the links if the
  // connection was closed or lost meanwhile.
  class Busy {
   public:
    explicit Busy(PgConnection& c) : c_(c) { c_.gate_.begin(); }
    ~Busy() {
      if (c_.gate_.end()) c_.links_.clear();
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    PgConnection& c_;
  };

  // The server would run a cut-off statement to its end; ask it to stop. PQcancel opens a
  // connection of its own and may block on an unreachable host, so it runs on a thread of its
  // own that nothing waits for.
  static void cancelInBackground(PGconn* conn) {
    PGcancel* cancel = PQgetCancel(conn);
    if (!cancel) return;
    try {
      std::thread([cancel] {
        char errbuf[256];
        PQcancel(cancel, errbuf, sizeof errbuf);
        PQfreeCancel(cancel);
      }).detach();
    } catch (const std::system_error&) {
      PQfreeCancel(cancel);
    }
  }

  const std::string& where() const { return gate_.where(); }

  // The session is lost: every later request fails the same way.
  [[noreturn]] void lose(const std::string& message) { gate_.lose(message); }

  // Waits until `conn`'s socket is ready for `events`, the connection is closed (throws), or
  // `deadline` passes (false).
  bool waitFor(PGconn* conn, short events, std::optional<Clock::time_point> deadline) {
    return gate_.waitFor(PQsocket(conn), events, deadline) != 0;
  }

  // ---- connecting ----

  std::unique_ptr<Link> connectLink(const std::string& dbname) {
    if (settings_.host.empty())
      throw PgError(wire::kLostConnection, "No server address given.", "");
    const std::string port = std::to_string(settings_.port);
    const bool keepalive = settings_.deadHostMs > 0;
    const qxclient::TcpKeepalive k = qxclient::keepaliveWithin(settings_.deadHostMs);
    const std::string idle = std::to_string(k.idleS);
    const std::string interval = std::to_string(k.intervalS);
    const std::string count = std::to_string(k.count);
    const std::string userTimeout = std::to_string(k.userTimeoutMs);
    // Keywords, never a conninfo string: no value is parsed as anything but itself.
    // passfile: a path that cannot exist, so an empty password is never taken from a file.
    std::vector<const char*> keys{
        "host",       "port",    "user", "password", "application_name", "client_encoding",
        "gssencmode", "passfile"};
    std::vector<const char*> values{settings_.host.c_str(),
                                    port.c_str(),
                                    user_.c_str(),
                                    password_.c_str(),
                                    label_.empty() ? "qxtest" : label_.c_str(),
                                    "UTF8",
                                    "disable",
                                    "/dev/null/none"};
    if (!dbname.empty()) {
      keys.push_back("dbname");
      values.push_back(dbname.c_str());
    }
    // TLS as the settings ask, never as the environment (PGSSLMODE) says.
    keys.push_back("sslmode");
    values.push_back(tlsModeName(settings_.tls.mode));
    if (!settings_.tls.caFile.empty()) {
      keys.push_back("sslrootcert");
      values.push_back(settings_.tls.caFile.c_str());
    }
    keys.push_back("keepalives");
    values.push_back(keepalive ? "1" : "0");
    if (keepalive) {
      keys.insert(keys.end(), {"keepalives_idle", "keepalives_interval", "keepalives_count",
                               "tcp_user_timeout"});
      values.insert(values.end(),
                    {idle.c_str(), interval.c_str(), count.c_str(), userTimeout.c_str()});
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);

    PgConnPtr conn(PQconnectStartParams(keys.data(), values.data(), 0));
    if (!conn)
      throw DatabaseError(wire::kLostConnection, "Out of memory for a PostgreSQL connection.");
    // Verbose errors carry the server's SQLSTATE, so a refused login can be told apart.
    PQsetErrorVerbosity(conn.get(), PQERRORS_VERBOSE);
    PQsetNoticeProcessor(conn.get(), ignoreNotice, nullptr);
    std::optional<Clock::time_point> deadline;
    if (settings_.timeoutMs > 0)
      deadline = Clock::now() + std::chrono::milliseconds(settings_.timeoutMs);

    PostgresPollingStatusType st =
        PQstatus(conn.get()) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) {
        throw pgConnectError(PQerrorMessage(conn.get()), where(), false,
                             PQconnectionNeedsPassword(conn.get()) != 0);
      }
      if (!waitFor(conn.get(), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline)) {
        throw pgConnectError("", where(), true, false);
      }
      st = PQconnectPoll(conn.get());
    }
    PQsetErrorVerbosity(conn.get(), PQERRORS_DEFAULT);
    if (settings_.tlsTally) settings_.tlsTally->add(tlsStateOf(conn.get()));
    if (PQsetnonblocking(conn.get(), 1) != 0) {
      throw DatabaseError(wire::kLostConnection,
                          "Cannot switch the PostgreSQL connection to non-blocking.");
    }
    auto link = std::make_unique<Link>();
    link->conn = std::move(conn);
    link->dbname = dbname;
    // What result parsing relies on, and no time-outs the role or database may carry. Sent as
    // statements, not as startup options, which connection poolers may refuse.
    run(*link,
        "SET DateStyle = ISO; SET TimeZone = 'UTC'; SET statement_timeout = 0; SET lock_timeout = "
        "0");
    return link;
  }

  // ---- requests ----

  Link& linkOf(std::uint32_t db) {
    for (auto& l : links_)
      if (l->handle == db && db != 0) return *l;
    throw DatabaseError(wire::kBadHandle, "Invalid database or table handle.");
  }

  // A link free to run a catalog query: an idle one, else one outside a transaction, else a
  // new one to the login database.
  Link& idleLink() {
    for (auto& l : links_)
      if (l->handle == 0 && PQtransactionStatus(l->conn.get()) == PQTRANS_IDLE) return *l;
    for (auto& l : links_)
      if (PQtransactionStatus(l->conn.get()) == PQTRANS_IDLE) return *l;
    links_.push_back(connectLink(loginDb_));
    return *links_.back();
  }

  std::string literal(Link& l, const std::string& s) {
    char* q = PQescapeLiteral(l.conn.get(), s.data(), s.size());
    if (!q) throw DatabaseError(wire::kSqlSyntax, fmt::format("Cannot quote '{}'.", s));
    std::string out(q);
    PQfreemem(q);
    return out;
  }

  std::string sqlName(Link& l, const std::string& name) {
    if (isPlainName(name)) return name;
    char* q = PQescapeIdentifier(l.conn.get(), name.data(), name.size());
    if (!q) throw DatabaseError(wire::kSqlSyntax, fmt::format("Cannot quote the name '{}'.", name));
    std::string out(q);
    PQfreemem(q);
    return out;
  }

  // How long a statement on `l` may take before the server must have answered.
  std::optional<Clock::time_point> replyDeadline(const Link& l) const {
    if (!l.timeoutMs || *l.timeoutMs == 0 || settings_.lostConnectionMs == 0) return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(statementTimeoutFor(*l.timeoutMs)) +
           std::chrono::milliseconds(settings_.lostConnectionMs);
  }

  // A command that waits on nothing (BEGIN, ROLLBACK, SET, an advisory unlock) is answered at
  // once by a server that works: its wait is bounded by the lost-connection time-out even where
  // the link has no query time-out (before the first, or after a script set its own).
  std::optional<Clock::time_point> quickDeadline(const Link& l) const {
    if (const auto deadline = replyDeadline(l)) return deadline;
    if (settings_.lostConnectionMs == 0) return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(settings_.lostConnectionMs);
  }

  // Sends one query text and hands each of its results to `onResult`; the first error result
  // is raised after the query has ended (the link is then ready for the next request).
  template <class OnResult>
  void runStatement(Link& l, const std::string& text, OnResult&& onResult, std::string_view script,
                    std::size_t statementAt, std::optional<Clock::time_point> deadline) {
    PGconn* c = l.conn.get();
    auto lost = [&] {
      lose(fmt::format("Connection to {} lost: {}", where(), trimmed(PQerrorMessage(c))));
    };
    if (!PQsendQuery(c, text.c_str())) lost();
    // A close() from another thread ends our wait, not the server's work on the statement.
    struct CancelIfClosed {
      PgConnection& self;
      PGconn* conn;
      ~CancelIfClosed() {
        if (self.gate_.closedByCaller()) cancelInBackground(conn);
      }
    } cancelIfClosed{*this, c};
    int flushed;
    while ((flushed = PQflush(c)) == 1) {
      if (!waitFor(c, POLLIN | POLLOUT, deadline)) timedOut();
      if (!PQconsumeInput(c)) lost();
    }
    if (flushed < 0) lost();
    std::optional<PgError> firstError;
    for (;;) {
      while (PQisBusy(c)) {
        if (!waitFor(c, POLLIN, deadline)) timedOut();
        if (!PQconsumeInput(c)) lost();
      }
      PgResultPtr r(PQgetResult(c));
      if (!r) break;
      switch (PQresultStatus(r.get())) {
        case PGRES_FATAL_ERROR:
          if (!firstError) firstError = pgStatementError(r.get(), script, statementAt);
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          lose(fmt::format("Connection to {} given up: COPY is not supported.", where()));
        default:
          onResult(std::move(r));
      }
    }
    if (PQstatus(c) == CONNECTION_BAD) lost();
    if (firstError) {
      if (firstError->errorCode() == wire::kLostConnection) lose(firstError->what());
      throw *firstError;
    }
  }

  [[noreturn]] void timedOut() {
    lose(fmt::format("Connection to {} lost: no answer within the statement's time-out and {} ms.",
                     where(), settings_.lostConnectionMs));
  }

  // A command of our own; returns its last result.
  PgResultPtr run(Link& l, const std::string& sql) { return runWithin(l, sql, replyDeadline(l)); }
  PgResultPtr runQuick(Link& l, const std::string& sql) {
    return runWithin(l, sql, quickDeadline(l));
  }
  PgResultPtr runWithin(Link& l, const std::string& sql,
                        std::optional<Clock::time_point> deadline) {
    PgResultPtr last;
    runStatement(
        l, sql, [&](PgResultPtr r) { last = std::move(r); }, sql, 0, deadline);
    if (!last) last.reset(PQmakeEmptyPGresult(l.conn.get(), PGRES_COMMAND_OK));
    return last;
  }

  void rollbackOn(Link& l) {
    forgetTimeoutsSetInTransaction(l);
    runQuick(l, "ROLLBACK");
  }

  void forgetTimeoutsSetInTransaction(Link& l) {
    if (l.timeoutsSetInTransaction) l.timeoutMs.reset();
    l.timeoutsSetInTransaction = false;
  }

  // The query's time-out on `l`, set only when it differs from what the link holds.
  void applyTimeouts(Link& l, std::uint32_t timeoutMs) {
    if (l.timeoutMs == timeoutMs) return;
    runQuick(l, fmt::format("SET statement_timeout = {}; SET lock_timeout = {}",
                            statementTimeoutFor(timeoutMs), lockTimeoutFor(timeoutMs)));
    l.timeoutMs = timeoutMs;
    if (PQtransactionStatus(l.conn.get()) == PQTRANS_INTRANS) l.timeoutsSetInTransaction = true;
  }

  static bool mayChangeTimeouts(std::string_view sql) {
    return containsNoCase(sql, "statement_timeout") || containsNoCase(sql, "lock_timeout");
  }

  const ConnectionSettings settings_;
  RequestGate gate_;  // open or failed, a request under way, the wait

  // State below belongs to the requesting thread during a request (the gate's begin() to end()),
  // else to the gate's isOpen() and to close().
  std::vector<std::unique_ptr<Link>> links_;
  std::map<std::uint32_t, OpenTable> tables_;
  std::uint32_t nextHandle_ = 1;
  std::string user_;
  std::string password_;
  std::string loginDb_;        // "postgres", or empty for the role's own database
  std::string serverVersion_;  // "PostgreSQL <server_version>", read at login
  std::string label_;          // application_name of new links; empty: "qxtest"
};

}  // namespace

std::shared_ptr<Connection> openPgConnection(const ConnectionSettings& settings) {
  return std::make_shared<PgConnection>(settings);
}

}  // namespace qxclient
