// qxdb's time-breakdown source: every session's accounts read before and after each script
// through a session lent by the workers' pool, and turned into classes (qxdb_accounts.h).
#include "families/qxdb/breakdown_source.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "client/connection.h"
#include "client/session.h"
#include "families/qxdb/qxdb_accounts.h"
#include "sync/mutex.h"

namespace qxfamilies::qxdb {
namespace {

// Measures a script by difference: begin() keeps one reading of the accounts and end() takes a
// second, handing both to addQxdbTimes(). Both readings go through read(), which borrows a pooled
// session for the call and publishes its connection so that abandon() can end a blocked read from
// another thread. Once abandoned, the source stays so, and later reads throw at once. A failed
// reading becomes a note in the breakdown, not an exception.
class AccountsSource final : public qxbreakdown::Source {
 public:
  explicit AccountsSource(qxclient::SessionPool& pool) : pool_(pool) {}

  void begin(int, int) override {
    before_.reset();
    failure_.clear();
    try {
      before_ = read();
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
  }

  void end(qxbreakdown::ScriptBreakdown& b, std::uint64_t windowNs,
           const std::vector<qxloadtest::WorkerSpan>& workers) override {
    b.reportable = qxbreakdown::accountClasses();
    try {
      // If read() throws, addQxdbTimes() is never entered, so no partial times reach b.
      if (before_) qxbreakdown::addQxdbTimes(*before_, read(), workers, windowNs, b);
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
    if (!failure_.empty())
      b.note("not available: the server's accounts could not be read: " + failure_);
  }

  void abandon() override {
    std::shared_ptr<qxclient::Connection> reading;
    {
      qxsync::MutexLock lock(mu_);
      abandoned_ = true;
      reading = reading_;
    }
    if (reading) reading->close();
  }

 private:
  std::vector<qxproto::SessionTimes> read() {
    {
      qxsync::MutexLock lock(mu_);
      if (abandoned_) throw std::runtime_error("the server stopped answering");
    }
    qxclient::PooledSession* s = pool_.acquireSession();
    // Declared before anything that can throw, so the session goes back on failure too; reading_
    // is cleared first.
    struct Release {
      AccountsSource& source;
      qxclient::PooledSession* s;
      ~Release() {
        {
          qxsync::MutexLock lock(source.mu_);
          source.reading_ = nullptr;
        }
        s->release();
      }
    } release{*this, s};
    {
      qxsync::MutexLock lock(mu_);
      reading_ = s->session().sharedConnection();
      // Storing reading_ and testing abandoned_ under one lock leaves no gap: an abandon() during
      // acquireSession() is seen here, a later one finds reading_.
      if (abandoned_) reading_->close();
    }
    return s->session().connection().readTimes(true);
  }

  qxclient::SessionPool& pool_;
  // The connection a read waits on, for abandon() from the stall watch's thread.
  qxsync::Mutex mu_;
  std::shared_ptr<qxclient::Connection> reading_ GUARDED_BY(mu_);
  bool abandoned_ GUARDED_BY(mu_) = false;
  std::optional<std::vector<qxproto::SessionTimes>> before_;
  std::string failure_;
};

}  // namespace

std::unique_ptr<qxbreakdown::Source> accountsSource(qxclient::SessionPool& pool) {
  return std::make_unique<AccountsSource>(pool);
}

}  // namespace qxfamilies::qxdb
