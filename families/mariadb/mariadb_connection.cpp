// The MariaDB connection on Connector/C's non-blocking API. Every wait is the request gate's
// (client/request_gate.h): a poll() on the connector's socket together with an eventfd that
// close() signals, so a close from another thread ends a pending request at once (and a second
// connection asks the server to KILL QUERY the statement), and a killed server ends it as soon as
// the end of the stream arrives. A server that vanishes without closing (a host gone) is caught by
// TCP keep-alives and TCP_USER_TIMEOUT, set on the socket (client/tcp_keepalive.h); a statement
// with a time-out is also bounded here, by its time-out plus LostConnectionTimeout.
//
// Links: one server connection each. The login link has no default database; each open database
// gets a link of its own. An idle link is switched to the database asked for (COM_INIT_DB), so a
// session holds one server connection in the common case. A script goes to the server whole
// (CLIENT_MULTI_STATEMENTS): the server splits it, every statement commits on its own outside
// an explicit transaction, and every result set is read, the last one with rows kept.
#include "families/mariadb/mariadb_connection.h"

#include <fmt/format.h>
#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "client/client_errors.h"
#include "client/database_error.h"
#include "client/request_gate.h"
#include "client/tcp_keepalive.h"
#include "client/tls.h"
#include "families/mariadb/mariadb_errors.h"
#include "families/mariadb/mariadb_labels.h"
#include "families/mariadb/mariadb_result.h"
#include "protocol/error_codes.h"

namespace qxmariadb {
namespace {

namespace wire = qxproto::err;
using qxclient::ConnectionSettings;
using qxclient::DatabaseError;
using Clock = std::chrono::steady_clock;

struct MysqlDeleter {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlDeleter>;
struct ResultDeleter {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultDeleter>;

// An opened table holds one of these named locks (shared) or all of them (exclusive): MariaDB's
// named locks are exclusive only, so a shared open takes a free slot and an exclusive open
// conflicts with any slot held elsewhere.
constexpr int kTableLockSlots = 8;

// "No limit" for the lock waits: the largest values the server takes.
constexpr unsigned long long kEndlessInnodbLockWaitSecs = 1073741824;
constexpr unsigned long long kEndlessLockWaitSecs = 31536000;

// The statement's bound: the query's time-out and a margin, so that a lock wait that began with
// the statement ends as a lock time-out (1205), as on qxdb, and not as the statement's (1969).
std::uint64_t statementTimeoutMsFor(std::uint32_t timeoutMs) {
  if (timeoutMs == 0) return 0;
  return std::uint64_t{timeoutMs} + std::max<std::uint32_t>(timeoutMs / 10, 100);
}
// Lock waits are bounded in whole seconds (the server rounds a fraction down): at least one, so
// a wait shorter than a second ends by the statement's bound instead.
std::uint64_t lockWaitSecsFor(std::uint32_t timeoutMs) {
  return std::max<std::uint64_t>((std::uint64_t{timeoutMs} + 999) / 1000, 1);
}

std::string quotedName(const std::string& name) {
  std::string out = "`";
  for (const char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

bool containsNoCase(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

// The server's version as a run keeps it: "MariaDB 10.11.19" from "10.11.19-MariaDB-0+deb12u1".
std::string versionOf(const std::string& serverInfo) {
  const auto at = serverInfo.find("-MariaDB");
  return "MariaDB " + (at == std::string::npos ? serverInfo : serverInfo.substr(0, at));
}

class MariaDbConnection final : public qxclient::Connection {
 public:
  explicit MariaDbConnection(const ConnectionSettings& s)
      : settings_(s), gate_(fmt::format("{}:{}", s.host, s.port), s.overlapped, this) {}

  ~MariaDbConnection() override { dropLinks(false); }

  void login(const std::string& user, const std::string& password, qxclient::LoginCache*) override {
    Busy busy(*this);
    user_ = user;
    password_ = password;
    qxclient::checkCaFile(settings_.tls);
    links_.push_back(connectLink(""));
    const std::string info = mysql_get_server_info(links_.back()->m.get());
    if (info.find("MariaDB") == std::string::npos) {
      throw DatabaseError(
          wire::kProtocol,
          fmt::format("The server at {} is not MariaDB (it says version {}).", where(), info));
    }
    serverVersion_ = versionOf(info);
  }

  std::string serverVersion() const override { return serverVersion_; }

  std::vector<std::string> aliasNames() override {
    Busy busy(*this);
    Link& l = idleLink();
    std::vector<std::string> names;
    // The databases the user may use, without the server's own schemas.
    run(l, "SHOW DATABASES", [&](MYSQL_RES* r) {
      while (MYSQL_ROW row = mysql_fetch_row(r)) {
        const std::string name = row[0] ? row[0] : "";
        if (name != "information_schema" && name != "performance_schema" && name != "mysql" &&
            name != "sys") {
          names.push_back(name);
        }
      }
    });
    std::sort(names.begin(), names.end());
    return names;
  }

  std::uint32_t openDatabase(const std::string& alias) override {
    Busy busy(*this);
    if (alias.empty()) throw DatabaseError(wire::kUnknownAlias, "No database name given.");
    Link* link = nullptr;
    for (auto& l : links_) {
      if (l->handle == 0 && l->dbname == alias) link = l.get();
    }
    if (!link) {
      for (auto& l : links_) {
        if (l->handle == 0) {
          link = l.get();
          break;
        }
      }
      if (link) {
        MYSQL* m = link->m.get();
        int rc = 0;
        drive(
            m, [&] { return mysql_select_db_start(&rc, m, alias.c_str()); },
            [&](int ev) { return mysql_select_db_cont(&rc, m, ev); }, replyDeadline(*link));
        if (rc != 0) throwServerError(m);
        link->dbname = alias;
      } else {
        links_.push_back(connectLink(alias));
        link = links_.back().get();
      }
    }
    link->handle = nextHandle_++;
    if (!label_.empty()) noteLabelledConnection(label_, mysql_thread_id(link->m.get()));
    return link->handle;
  }

  // The label is reported with the server's id of each database connection opened under it
  // (mariadb_labels.h), where the time breakdown finds the workers.
  void setLabel(const std::string& label) override {
    Busy busy(*this);
    label_ = label;
  }

  void closeDatabase(std::uint32_t db) override {
    Busy busy(*this);
    Link& l = linkOf(db);
    // The server rolls back nothing by itself while the link lives on: end an open transaction.
    if (l.inTransaction) rollbackOn(l);
    std::erase_if(tables_, [&](const auto& t) { return t.second.db == db; });
    if (l.locksTables) {
      runQuick(l, "DO RELEASE_ALL_LOCKS()");
      l.locksTables = false;
    }
    l.handle = 0;
  }

  void dropTable(std::uint32_t db, const std::string& table) override {
    Busy busy(*this);
    Link& l = linkOf(db);
    try {
      run(l, "DROP TABLE " + quotedName(table));
    } catch (const MariaDbError& e) {
      if (e.serverErrno() == 1051)
        throw MariaDbError(wire::kNoSuchTable, "Table does not exist.", 1051);
      throw;
    }
  }

  void startTransaction(std::uint32_t db) override {
    Busy busy(*this);
    Link& l = linkOf(db);
    runQuick(l, "START TRANSACTION");
    l.inTransaction = true;
    l.failedInTransaction = false;
  }

  void commit(std::uint32_t db) override {
    Busy busy(*this);
    Link& l = linkOf(db);
    // A statement that failed inside the transaction leaves the others' work in it (unless it
    // was a deadlock, which rolled the whole transaction back): as on the other servers, such
    // a transaction is rolled back and its commit fails.
    if (l.failedInTransaction) {
      rollbackOn(l);
      throw DatabaseError(wire::kSqlTransaction,
                          "The transaction was rolled back: a statement in it had failed.");
    }
    l.inTransaction = false;
    run(l, "COMMIT");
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
      run(l, sql, [&](MYSQL_RES* r) { last = toResultSet(r); });
    } catch (const DatabaseError&) {
      if (l.inTransaction) l.failedInTransaction = true;
      if (mayChangeTimeouts(sql)) l.timeoutMs.reset();
      throw;
    }
    if (mayChangeTimeouts(sql)) l.timeoutMs.reset();  // the script set its own: set ours again
    return last;
  }

  std::uint32_t openTable(std::uint32_t db, const std::string& table, bool exclusive) override {
    Busy busy(*this);
    Link& l = linkOf(db);
    const std::string name = literal(l, table);
    bool exists = false;
    run(l,
        "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
        "TABLE_NAME = " +
            name,
        [&](MYSQL_RES* r) {
          MYSQL_ROW row = mysql_fetch_row(r);
          exists = row && row[0] && std::strcmp(row[0], "0") != 0;
        });
    if (!exists) throw MariaDbError(wire::kNoSuchTable, "Table does not exist.", 1146);
    const std::string key = "CONCAT('qxtb', MD5(CONCAT(DATABASE(), '.', " + name + ")), ':', ";
    int slot = -1;
    l.locksTables = true;
    if (exclusive) {
      std::string sum = "SELECT 0";
      for (int i = 0; i < kTableLockSlots; ++i) sum += fmt::format(" + GET_LOCK({}{}), 0)", key, i);
      std::string got;
      run(l, sum, [&](MYSQL_RES* r) {
        MYSQL_ROW row = mysql_fetch_row(r);
        got = row && row[0] ? row[0] : "";
      });
      if (got != std::to_string(kTableLockSlots)) {
        run(l, releaseSql(key, -1));
        throw DatabaseError(wire::kRecordLocked,
                            fmt::format("Table {} is opened elsewhere.", table));
      }
    } else {
      std::string pick = "SELECT CASE";
      for (int i = 0; i < kTableLockSlots; ++i)
        pick += fmt::format(" WHEN GET_LOCK({}{}), 0) THEN {}", key, i, i);
      pick += " ELSE -1 END";
      run(l, pick, [&](MYSQL_RES* r) {
        MYSQL_ROW row = mysql_fetch_row(r);
        slot = row && row[0] ? std::atoi(row[0]) : -1;
      });
      if (slot < 0) {
        throw DatabaseError(wire::kRecordLocked,
                            fmt::format("Table {} is opened exclusively elsewhere.", table));
      }
    }
    const std::uint32_t h = nextHandle_++;
    tables_.emplace(h, OpenTable{db, key, slot});
    return h;
  }

  void closeTable(std::uint32_t table) override {
    Busy busy(*this);
    auto it = tables_.find(table);
    if (it == tables_.end())
      throw DatabaseError(wire::kBadHandle, "Invalid database or table handle.");
    const OpenTable t = it->second;
    tables_.erase(it);
    runQuick(linkOf(t.db), releaseSql(t.key, t.slot));
  }

  void closeInactive() override {
    Busy busy(*this);
    std::erase_if(links_, [](const auto& l) { return l->handle == 0; });
  }

  void close() override {
    const auto closed = gate_.close(fmt::format("The connection to {} was closed.", where()));
    // No request uses the links, and none starts now; closing says goodbye to the server.
    if (closed == qxclient::RequestGate::Closed::kIdle) links_.clear();
  }

  bool isOpen() const override {
    // Between requests the server has nothing to say unless it is going away: an end of stream,
    // or any byte on an idle link (an error packet before the server closes), means it is lost.
    return gate_.isOpen([this] {
      for (const auto& link : links_) {
        const int fd = static_cast<int>(mysql_get_socket(link->m.get()));
        if (fd < 0) return false;
        char first = 0;
        const ssize_t n = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
      }
      return true;
    });
  }

 private:
  struct Link {
    MysqlPtr m;
    std::string dbname;
    std::uint32_t handle = 0;  // the database handle using this link; 0 while idle
    // The query time-out the server holds for this link; unknown after a script set its own.
    std::optional<std::uint32_t> timeoutMs = 0;
    bool inTransaction = false;
    bool failedInTransaction = false;
    bool locksTables = false;  // holds named locks of opened tables
  };
  struct OpenTable {
    std::uint32_t db;
    std::string key;  // SQL of the lock name's prefix, completed by the slot and ")"
    int slot;         // the shared open's slot; -1: exclusive, all of them
  };

  // Marks a request in progress for close(); on the way out, releases the links if the
  // connection was closed or lost meanwhile, first asking the server to stop the statement
  // that a close from another thread cut short.
  class Busy {
   public:
    explicit Busy(MariaDbConnection& c) : c_(c) { c_.gate_.begin(); }
    ~Busy() {
      const unsigned long cutShort = c_.running_;
      c_.running_ = 0;
      // Failed for good: a close() from now on returns at once, nobody else touches the links.
      if (!c_.gate_.end()) return;
      if (cutShort && c_.gate_.closedByCaller()) c_.killInBackground(cutShort);
      c_.dropLinks(true);
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    MariaDbConnection& c_;
  };

  // The server would run a cut-off statement to its end: `KILL QUERY` it from a connection of
  // its own, on a thread of its own that nothing waits for (the connect may block on an
  // unreachable host; it is bounded by the transport's time-out).
  void killInBackground(unsigned long threadId) {
    const std::string host = settings_.host;
    const unsigned port = settings_.port;
    const unsigned timeoutSecs = std::max<std::uint32_t>(settings_.timeoutMs / 1000, 5);
    try {
      std::thread([host, port, timeoutSecs, threadId, user = user_, password = password_] {
        MysqlPtr m(mysql_init(nullptr));
        if (!m) return;
        const unsigned tcp = MYSQL_PROTOCOL_TCP;
        mysql_options(m.get(), MYSQL_OPT_PROTOCOL, &tcp);
        mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeoutSecs);
        mysql_options(m.get(), MYSQL_OPT_READ_TIMEOUT, &timeoutSecs);
        mysql_options(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &timeoutSecs);
        if (!mysql_real_connect(m.get(), host.c_str(), user.c_str(), password.c_str(), nullptr,
                                port, nullptr, 0)) {
          return;
        }
        const std::string kill = fmt::format("KILL QUERY {}", threadId);
        mysql_real_query(m.get(), kill.data(), kill.size());
      }).detach();
    } catch (const std::system_error&) {
      // No thread: the statement runs to its own end on the server.
    }
  }

  // Closes every link. `cutShort`: a link may be in the middle of a call; its socket is shut
  // down first, so that closing it waits for nothing.
  void dropLinks(bool cutShort) {
    for (auto& l : links_) {
      const int fd = static_cast<int>(mysql_get_socket(l->m.get()));
      if (cutShort && fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    links_.clear();
  }

  const std::string& where() const { return gate_.where(); }

  // The session is lost: every later request fails the same way.
  [[noreturn]] void lose(const std::string& message) { gate_.lose(message); }

  [[noreturn]] void throwServerError(MYSQL* m) {
    MariaDbError e = mariaDbError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m), where());
    if (e.errorCode() == wire::kLostConnection) lose(e.what());
    throw e;
  }

  // Runs one non-blocking call of Connector/C: `start()` begins it and returns what it waits
  // for (0: done), `cont(events)` goes on after the wait. Throws when the connection is closed
  // meanwhile; `onDeadline` runs (and must throw) when `deadline` passes first.
  template <class Start, class Cont, class OnDeadline>
  void drive(MYSQL* m, Start&& start, Cont&& cont, std::optional<Clock::time_point> deadline,
             OnDeadline&& onDeadline) {
    int status = start();
    while (status != 0) {
      short wanted = 0;
      if (status & MYSQL_WAIT_READ) wanted |= POLLIN;
      if (status & MYSQL_WAIT_WRITE) wanted |= POLLOUT;
      if (status & MYSQL_WAIT_EXCEPT) wanted |= POLLPRI;
      int timeoutMs = qxclient::RequestGate::msUntil(deadline);
      // The connector may run a timer of its own (its connect and read bounds); whichever
      // bound is nearer ends the wait and names the failure.
      bool connectorFirst = false;
      if (status & MYSQL_WAIT_TIMEOUT) {
        const int own =
            static_cast<int>(std::min<unsigned long long>(mysql_get_timeout_value_ms(m), 1 << 30));
        if (timeoutMs < 0 || own < timeoutMs) {
          timeoutMs = own;
          connectorFirst = true;
        }
      }
      const short revents = gate_.waitFor(static_cast<int>(mysql_get_socket(m)), wanted, timeoutMs);
      int events = 0;
      if (revents == 0) {
        if (!connectorFirst) onDeadline();
        events = MYSQL_WAIT_TIMEOUT;
      } else {
        if (revents & (POLLIN | POLLHUP | POLLERR)) events |= MYSQL_WAIT_READ;
        if (revents & (POLLOUT | POLLHUP | POLLERR)) events |= MYSQL_WAIT_WRITE;
        if (revents & POLLPRI) events |= MYSQL_WAIT_EXCEPT;
        events &= status | MYSQL_WAIT_EXCEPT;
      }
      status = cont(events);
    }
  }

  template <class Start, class Cont>
  void drive(MYSQL* m, Start&& start, Cont&& cont, std::optional<Clock::time_point> deadline) {
    drive(m, std::forward<Start>(start), std::forward<Cont>(cont), deadline, [&] {
      lose(
          fmt::format("Connection to {} lost: no answer within the statement's time-out and {} ms.",
                      where(), settings_.lostConnectionMs));
    });
  }

  // ---- connecting ----

  std::unique_ptr<Link> connectLink(const std::string& dbname) {
    if (settings_.host.empty())
      throw MariaDbError(wire::kLostConnection, "No server address given.", 0);
    MysqlPtr m(mysql_init(nullptr));
    if (!m) throw DatabaseError(wire::kLostConnection, "Out of memory for a MariaDB connection.");
    mysql_options(m.get(), MYSQL_OPT_NONBLOCK, nullptr);
    // Always TCP, even to "localhost" (which Connector/C would take as its default socket).
    const unsigned tcp = MYSQL_PROTOCOL_TCP;
    mysql_options(m.get(), MYSQL_OPT_PROTOCOL, &tcp);
    mysql_options(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
    const unsigned noLocalFiles = 0;
    mysql_options(m.get(), MYSQL_OPT_LOCAL_INFILE, &noLocalFiles);
    applyTls(m.get());
    std::optional<Clock::time_point> deadline;
    if (settings_.timeoutMs > 0) {
      // The connector's own bound comes a second after ours, so that ours names the failure.
      const unsigned secs = (settings_.timeoutMs + 999) / 1000 + 1;
      mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &secs);
      deadline = Clock::now() + std::chrono::milliseconds(settings_.timeoutMs);
    }
    MYSQL* done = nullptr;
    MYSQL* raw = m.get();
    drive(
        raw,
        [&] {
          return mysql_real_connect_start(&done, raw, settings_.host.c_str(), user_.c_str(),
                                          password_.c_str(),
                                          dbname.empty() ? nullptr : dbname.c_str(), settings_.port,
                                          nullptr, CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS);
        },
        [&](int ev) { return mysql_real_connect_cont(&done, raw, ev); }, deadline,
        [&] {
          throw MariaDbError(wire::kConnectTimeout,
                             fmt::format("No connection to {} in time.", where()), 0);
        });
    if (!done) {
      const unsigned n = mysql_errno(raw);
      throw mariaDbError(n, mysql_sqlstate(raw), mysql_error(raw), where());
    }
    keepAlive(static_cast<int>(mysql_get_socket(raw)));
    const qxclient::TlsState tls = tlsStateOf(raw);
    if (!tls.encrypted && settings_.tls.mode >= qxclient::TlsMode::kRequire) {
      throw MariaDbError(
          qxclient::err::kTls,
          fmt::format("The server at {} offers no TLS, which the TLS mode {} requires.", where(),
                      qxclient::tlsModeName(settings_.tls.mode)),
          2026);
    }
    if (settings_.tlsTally) settings_.tlsTally->add(tls);
    auto link = std::make_unique<Link>();
    link->m = std::move(m);
    link->dbname = dbname;
    // What result parsing relies on, and the time-outs and isolation the tool assumes, whatever
    // the server's or the account's defaults.
    runQuick(*link, fmt::format("SET SESSION time_zone = '+00:00', autocommit = 1, "
                                "max_statement_time = 0, innodb_lock_wait_timeout = {}, "
                                "lock_wait_timeout = {}; "
                                "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED",
                                kEndlessInnodbLockWaitSecs, kEndlessLockWaitSecs));
    return link;
  }

  // The TLS mode as Connector/C 3.3 knows it: it asks for TLS only when told to (its "enforce"
  // switch; an SSL option left empty does not ask), and goes on without it when the server
  // offers none, enforced or not. So every mode but disable asks, and a connection that came up
  // plain under require or stronger is closed here at once (the login's scrambled reply, never
  // the password, has crossed by then). Verifying, it checks the certificate against the CA file
  // and the host name together (so verify-ca checks as much as verify-full).
  void applyTls(MYSQL* m) const {
    using qxclient::TlsMode;
    const TlsMode mode = settings_.tls.mode;
    if (mode == TlsMode::kDisable) return;
    const char* ca = settings_.tls.caFile.empty() ? nullptr : settings_.tls.caFile.c_str();
    mysql_ssl_set(m, nullptr, nullptr, mode >= TlsMode::kVerifyCa ? ca : nullptr, nullptr, nullptr);
    const my_bool enforce = mode >= TlsMode::kPrefer;
    const my_bool verify = mode >= TlsMode::kVerifyCa;
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }

  static qxclient::TlsState tlsStateOf(MYSQL* m) {
    qxclient::TlsState state;
    const char* cipher = mysql_get_ssl_cipher(m);
    state.encrypted = cipher != nullptr;
    if (state.encrypted) {
      state.cipher = cipher;
      const char* version = nullptr;
      if (mariadb_get_infov(m, MARIADB_CONNECTION_TLS_VERSION, &version) == 0 && version)
        state.protocol = version;
    }
    return state;
  }

  // A refused option leaves the connection without it: it still works, as it would with a
  // host that never vanishes.
  void keepAlive(int fd) const {
    if (settings_.deadHostMs > 0)
      qxclient::applyKeepalive(fd, qxclient::keepaliveWithin(settings_.deadHostMs));
  }

  // ---- requests ----

  Link& linkOf(std::uint32_t db) {
    for (auto& l : links_)
      if (l->handle == db && db != 0) return *l;
    throw DatabaseError(wire::kBadHandle, "Invalid database or table handle.");
  }

  // A link free to run a catalog query: an idle one, else one outside a transaction, else a
  // new one without a database.
  Link& idleLink() {
    for (auto& l : links_)
      if (l->handle == 0) return *l;
    for (auto& l : links_)
      if (!l->inTransaction) return *l;
    links_.push_back(connectLink(""));
    return *links_.back();
  }

  std::string literal(Link& l, const std::string& s) {
    std::string buf(s.size() * 2 + 1, '\0');
    const unsigned long n = mysql_real_escape_string(l.m.get(), buf.data(), s.data(), s.size());
    buf.resize(n);
    return "'" + buf + "'";
  }

  static std::string releaseSql(const std::string& key, int slot) {
    std::string sql = "DO 0";
    for (int i = 0; i < kTableLockSlots; ++i)
      if (slot < 0 || slot == i) sql += fmt::format(", RELEASE_LOCK({}{}))", key, i);
    return sql;
  }

  // How long a statement on `l` may take before the server must have answered.
  std::optional<Clock::time_point> replyDeadline(const Link& l) const {
    if (!l.timeoutMs || *l.timeoutMs == 0 || settings_.lostConnectionMs == 0) return std::nullopt;
    return Clock::now() +
           std::chrono::milliseconds(std::max<std::uint64_t>(
               statementTimeoutMsFor(*l.timeoutMs), lockWaitSecsFor(*l.timeoutMs) * 1000)) +
           std::chrono::milliseconds(settings_.lostConnectionMs);
  }

  // Sends `sql` (one or more statements) and hands each result set with columns to
  // `onResult`, reading every one: a statement's results must all be read before the next
  // request. The first error is raised once the server has stopped sending.
  // A command that waits on nothing (START TRANSACTION, ROLLBACK, SET, a lock release) is
  // answered at once by a server that works: its wait is bounded by the lost-connection time-out
  // even where the link has no query time-out.
  std::optional<Clock::time_point> quickDeadline(const Link& l) const {
    if (const auto deadline = replyDeadline(l)) return deadline;
    if (settings_.lostConnectionMs == 0) return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(settings_.lostConnectionMs);
  }

  template <class OnResult>
  void run(Link& l, const std::string& sql, OnResult&& onResult) {
    runWithin(l, sql, std::forward<OnResult>(onResult), replyDeadline(l));
  }

  template <class OnResult>
  void runWithin(Link& l, const std::string& sql, OnResult&& onResult,
                 std::optional<Clock::time_point> deadline) {
    MYSQL* m = l.m.get();
    // Kept when the request is cut short: the statement a close() from another thread ends
    // is then KILLed on the server.
    running_ = mysql_thread_id(m);
    int err = 0;
    drive(
        m, [&] { return mysql_real_query_start(&err, m, sql.data(), sql.size()); },
        [&](int ev) { return mysql_real_query_cont(&err, m, ev); }, deadline);
    if (err != 0) throwServerError(m);
    for (;;) {
      if (mysql_field_count(m) > 0) {
        MYSQL_RES* raw = nullptr;
        drive(
            m, [&] { return mysql_store_result_start(&raw, m); },
            [&](int ev) { return mysql_store_result_cont(&raw, m, ev); }, deadline);
        if (!raw) throwServerError(m);
        ResultPtr r(raw);
        onResult(r.get());
      }
      if (!mysql_more_results(m)) break;
      int rc = 0;
      drive(
          m, [&] { return mysql_next_result_start(&rc, m); },
          [&](int ev) { return mysql_next_result_cont(&rc, m, ev); }, deadline);
      if (rc > 0) throwServerError(m);
      if (rc < 0) break;
    }
    running_ = 0;
  }

  void run(Link& l, const std::string& sql) {
    run(l, sql, [](MYSQL_RES*) {});
  }
  void runQuick(Link& l, const std::string& sql) {
    runWithin(
        l, sql, [](MYSQL_RES*) {}, quickDeadline(l));
  }

  void rollbackOn(Link& l) {
    l.inTransaction = false;
    l.failedInTransaction = false;
    runQuick(l, "ROLLBACK");
  }

  // The query's time-out on `l`, set only when it differs from what the link holds.
  void applyTimeouts(Link& l, std::uint32_t timeoutMs) {
    if (l.timeoutMs == timeoutMs) return;
    if (timeoutMs == 0) {
      runQuick(l, fmt::format("SET SESSION max_statement_time = 0, innodb_lock_wait_timeout = {}, "
                              "lock_wait_timeout = {}",
                              kEndlessInnodbLockWaitSecs, kEndlessLockWaitSecs));
    } else {
      const std::uint64_t lockSecs = lockWaitSecsFor(timeoutMs);
      runQuick(
          l, fmt::format("SET SESSION max_statement_time = {:.3f}, innodb_lock_wait_timeout = {}, "
                         "lock_wait_timeout = {}",
                         static_cast<double>(statementTimeoutMsFor(timeoutMs)) / 1000.0, lockSecs,
                         lockSecs));
    }
    l.timeoutMs = timeoutMs;
  }

  static bool mayChangeTimeouts(std::string_view sql) {
    return containsNoCase(sql, "max_statement_time") || containsNoCase(sql, "lock_wait_timeout");
  }

  const ConnectionSettings settings_;
  qxclient::RequestGate gate_;  // open or failed, a request under way, the wait

  // State below belongs to the requesting thread during a request (the gate's begin() to end()),
  // else to the gate's isOpen() and to close().
  unsigned long running_ = 0;  // server thread of a statement under way
  std::vector<std::unique_ptr<Link>> links_;
  std::map<std::uint32_t, OpenTable> tables_;
  std::uint32_t nextHandle_ = 1;
  std::string user_;
  std::string password_;
  std::string serverVersion_;  // "MariaDB <version>", read at login
  std::string label_;          // reported with each database connection opened; empty: none
};

}  // namespace

std::shared_ptr<qxclient::Connection> openMariaDbConnection(const ConnectionSettings& settings) {
  // The connector's global set-up, once, before any thread uses it (mysql_init would do it
  // itself, but not safely from two threads at once).
  static const bool ready = mysql_library_init(0, nullptr, nullptr) == 0;
  if (!ready) throw DatabaseError(wire::kLostConnection, "MariaDB Connector/C failed to start.");
  return std::make_shared<MariaDbConnection>(settings);
}

}  // namespace qxmariadb
