// qxbench's JSON report: every registry record, every completed level's duration, per level and
// script the statistics of the workers' results, and the scores. Pure functions; thread-safe.
// The report is always valid UTF-8 JSON, whatever bytes a server put into an error text.
#pragma once

#include <string>
#include <vector>

#include "loadtest/driver.h"
#include "scoring/tclient.h"

namespace qxbench {

struct ResultStats {
  int count = 0;  // records of the group that carry no error
  double avg = 0, min = 0, max = 0, p50 = 0, p95 = 0;
};

// Statistics of `values` (nearest-rank percentiles); all zero for an empty set.
ResultStats statsOf(std::vector<double> values);

struct ReportInput {
  std::string serverType = "qxdb";  // the kind of server, as the operator names it
  std::string host;
  int port = 0;
  std::string alias;
  int clients = 0;
  std::string outcome;  // "completed", "declined", "aborted", "stopped_on_errors", "failed"
  std::string failure;  // the exception's text of a failed run
  std::vector<qxloadtest::TClient> records;
  std::vector<qxloadtest::LevelDuration> durations;
  std::vector<std::string> scriptNames;
  std::string scoreLabel;  // the overall score as the label shows it
};

std::string renderReport(const ReportInput& in);

// JSON string literal of `text` (quotes included). Valid UTF-8 is kept as it is, control
// characters are escaped, and each ill-formed part of `text` becomes one U+FFFD, as the Unicode
// Standard recommends and browsers decode: a stray continuation byte or a truncated sequence one,
// an overlong or surrogate encoding one per byte. The rest of the message survives.
std::string jsonString(const std::string& text);

}  // namespace qxbench
