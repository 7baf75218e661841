// qxbench's kept runs: the store commands (runs, show, compare, export, import) and what the
// plan's own run shares with them (a side of a comparison read from the store or a report, the
// comparison printed with its exit status). Main thread only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "runstore/run.h"

namespace qxbench {

// Exit status when a level and script is slower beyond the threshold: the first code psql does
// not use.
inline constexpr int kRegression = 4;

// True when `word` (argv[1]) names a store command.
bool isStoreCommand(const std::string& word);

// Runs the store command argv[1] with its options; returns the exit status.
int runStoreCommand(int argc, char** argv);

// One side of a comparison: a stored run's id (with the other repeats of its series) or a JSON
// report file. `name` says which, for the heading. Throws std::runtime_error whose text names
// the id or the file and what is wrong.
std::vector<qxruns::Run> loadSide(const std::string& idOrFile, const std::filesystem::path& store,
                                  std::string& name);

// Prints the comparison of `now` with `base` on stdout; returns 0, or kRegression.
int printComparison(const std::vector<qxruns::Run>& base, const std::string& baseName,
                    const std::vector<qxruns::Run>& now, const std::string& newName,
                    double thresholdPct);

// A --threshold value: a per cent from 0 to 1000. Throws qxcli::UsageError.
double parseThreshold(const std::string& value, const std::string& what);

}  // namespace qxbench
