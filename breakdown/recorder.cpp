#include "breakdown/recorder.h"

#include <exception>
#include <optional>
#include <thread>

#include "client/connection.h"
#include "client/session.h"
#include "families/qxdb/qxdb_accounts.h"

namespace qxbreakdown {

class Recorder::Source {
 public:
  virtual ~Source() = default;
  virtual void begin(int level, int test) = 0;
  virtual void end(ScriptBreakdown& b, std::uint64_t windowNs,
                   const std::vector<qxloadtest::WorkerSpan>& workers) = 0;
  // The last script's counters, read some time after its end; sinceEnd: how long after.
  virtual void settle(ScriptBreakdown&, std::chrono::steady_clock::duration /*sinceEnd*/) {}
};

namespace {

class PgSource final : public Recorder::Source {
 public:
  PgSource(PgTarget target, std::chrono::milliseconds period)
      : sampler_(std::move(target), period) {}
  void begin(int level, int test) override { sampler_.begin(level, test); }
  void end(ScriptBreakdown& b, std::uint64_t,
           const std::vector<qxloadtest::WorkerSpan>& workers) override {
    b.reportable = {};  // a sample may fall in any class
    sampler_.end(b, workers);
  }
  void settle(ScriptBreakdown& b, std::chrono::steady_clock::duration sinceEnd) override {
    if (sinceEnd < kStatsSettle) std::this_thread::sleep_for(kStatsSettle - sinceEnd);
    sampler_.settle(b);
  }

 private:
  PgSampler sampler_;
};

class QxdbSource final : public Recorder::Source {
 public:
  explicit QxdbSource(qxclient::SessionPool& pool) : pool_(pool) {}

  void begin(int, int) override {
    before_.reset();
    failure_.clear();
    try {
      before_ = read();
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
  }

  void end(ScriptBreakdown& b, std::uint64_t windowNs,
           const std::vector<qxloadtest::WorkerSpan>& workers) override {
    b.reportable = accountClasses();
    try {
      if (before_) addQxdbTimes(*before_, read(), workers, windowNs, b);
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
    if (!failure_.empty())
      b.note("not available: the server's accounts could not be read: " + failure_);
  }

 private:
  std::vector<qxproto::SessionTimes> read() {
    qxclient::PooledSession* s = pool_.acquireSession();
    struct Release {
      qxclient::PooledSession* s;
      ~Release() { s->release(); }
    } release{s};
    return s->session().connection().readTimes(true);
  }

  qxclient::SessionPool& pool_;
  std::optional<std::vector<qxproto::SessionTimes>> before_;
  std::string failure_;
};

}  // namespace

Recorder::Recorder(std::unique_ptr<Source> source) : source_(std::move(source)) {}
Recorder::~Recorder() = default;

std::unique_ptr<Recorder> Recorder::forPostgres(PgTarget target, std::chrono::milliseconds period) {
  return std::unique_ptr<Recorder>(
      new Recorder(std::make_unique<PgSource>(std::move(target), period)));
}

std::unique_ptr<Recorder> Recorder::forQxdb(qxclient::SessionPool& pool) {
  return std::unique_ptr<Recorder>(new Recorder(std::make_unique<QxdbSource>(pool)));
}

void Recorder::scriptReleasing(int level, int test) {
  if (!results_.empty())
    source_->settle(results_.back(), std::chrono::steady_clock::now() - lastEnded_);
  source_->begin(level, test);
  released_ = std::chrono::steady_clock::now();
}

void Recorder::scriptEnded(int level, int test, const std::string& name,
                           const std::vector<qxloadtest::WorkerSpan>& workers) {
  const auto windowNs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - released_)
                                     .count());
  ScriptBreakdown b;
  b.level = level;
  b.test = test;
  b.script = name;
  source_->end(b, windowNs, workers);
  results_.push_back(std::move(b));
  lastEnded_ = std::chrono::steady_clock::now();
}

void Recorder::finish() {
  if (!results_.empty())
    source_->settle(results_.back(), std::chrono::steady_clock::now() - lastEnded_);
}

}  // namespace qxbreakdown
