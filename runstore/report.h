// The JSON report of a run (docs/report.md): the same data the run store holds, written by
// `qxbench --report` and `qxbench export`, read by `qxbench import` and `compare`. Pure
// functions; thread-safe. The report is always valid UTF-8 JSON, whatever bytes a server put
// into an error text.
#pragma once

#include <stdexcept>
#include <string>

#include "runstore/run.h"

namespace qxruns {

// One level's script breakdown as the report's JSON object, and back (the run store keeps each
// as this text). Parsing throws ReportError naming what is wrong.
std::string renderBreakdown(const TimeBreakdown& b);
TimeBreakdown parseBreakdown(const std::string& json);
// A run's cluster as the report's JSON object, and back (the run store keeps it as this text).
std::string renderCluster(const Cluster& c);
Cluster parseCluster(const std::string& json);

// The version of the report's shape, written as "schema_version".
inline constexpr int kReportSchemaVersion = 1;

std::string renderReport(const Run& run);

// A document that is not a run report: not JSON, or a field of the wrong kind.
class ReportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a report back. The derived parts ("levels", "scores") are not read: they follow from the
// records, so renderReport(parseReport(renderReport(r))) is the same text. A report without
// "schema_version" (written before it had one) is read with the fields it has. Throws
// ReportError naming what is wrong.
Run parseReport(const std::string& text);

// JSON string literal of `text` (quotes included). Valid UTF-8 is kept as it is, control
// characters are escaped, and each ill-formed part of `text` becomes one U+FFFD, as the Unicode
// Standard recommends and browsers decode: a stray continuation byte or a truncated sequence one,
// an overlong or surrogate encoding one per byte. The rest of the message survives.
std::string jsonString(const std::string& text);

}  // namespace qxruns
