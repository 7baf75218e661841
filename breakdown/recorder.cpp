/*
 * Brackets each script with calls to the source: begin before the release, end after the last
 * worker, and settle later, just before the next script begins or at finish. Settle works on the
 * stored result and is told how long ago that script ended.
 */
#include "breakdown/recorder.h"

namespace qxbreakdown {

Recorder::Recorder(std::unique_ptr<Source> source) : source_(std::move(source)) {}
Recorder::~Recorder() = default;

void Recorder::scriptReleasing(int level, int test) {
  if (!results_.empty())
    source_->settle(results_.back(), std::chrono::steady_clock::now() - lastEnded_);
  source_->begin(level, test);
  // Taken after begin returns, so the time the source spends there is not counted in the script's
  // window.
  released_ = std::chrono::steady_clock::now();
}

void Recorder::scriptEnded(int level, int test, const std::string& name,
                           const std::vector<qxloadtest::WorkerSpan>& workers) {
  // Read before the source's end is called, for the same reason.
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

void Recorder::serverStalled() {
  source_->abandon();
}

void Recorder::finish() {
  if (!results_.empty())
    source_->settle(results_.back(), std::chrono::steady_clock::now() - lastEnded_);
}

}  // namespace qxbreakdown
