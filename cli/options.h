// The command line of qxdb, qxsql, qxbench and qxlogview: one parser over getopt_long, so every
// program takes `--name value`, `--name=value`, short forms (`-p 5`, `-p5`, grouped flags),
// `--help` (on stdout, exit 0) and `-V`/`--version` (the version record), reads its environment
// defaults before its options, and parses numbers the same way. One Parser per program run, used
// from the main thread only (getopt_long keeps its state in globals).
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qxcli {

// A bad argument, found by the parser or by a program's own checks after it; the text says
// what is wrong without the program's name.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A whole decimal number from `min` to `max`: digits only (a minus sign only where `min` is
// negative), no blanks, no sign "+"; nullopt otherwise, and when it does not fit.
std::optional<long long> parseNumber(std::string_view text, long long min, long long max);

// As parseNumber, or throws UsageError "<what> wants a number from <min> to <max>, got '<text>'".
long long number(std::string_view what, std::string_view text, long long min, long long max);

class Parser {
 public:
  // Receives an option's value and the name it was given under ("--port", "-p", or the
  // environment variable); throws UsageError when the value is bad.
  using Apply = std::function<void(const std::string& value, const std::string& what)>;

  // `synopsis` is the usage lines (printed on every usage error); `details` follows them in
  // --help (options, environment, exit status). A usage error exits with `usageStatus`.
  Parser(std::string program, std::string synopsis, std::string details, int usageStatus);

  // An option with a value. `shortName` 0: long form only.
  Parser& option(const char* longName, char shortName, Apply apply);
  // A text option stored as given.
  Parser& text(const char* longName, char shortName, std::string& target);
  // A number option from `min` to `max`, parsed by number().
  template <class T>
  Parser& count(const char* longName, char shortName, T& target, long long min, long long max) {
    return option(longName, shortName,
                  [&target, min, max](const std::string& value, const std::string& what) {
                    target = static_cast<T>(number(what, value, min, max));
                  });
  }
  // An option without a value.
  Parser& flag(const char* longName, char shortName, std::function<void()> set);
  // The variable's value, when set and not empty, is applied as the long option `longName`
  // (declared before) ahead of the command line, so an option given there wins.
  Parser& fromEnvironment(const char* variable, const char* longName);

  // Parses argv[1..argc): environment defaults first, then the options; the remaining words
  // are positional(). Returns nullopt to go on, or the status to exit with at once: 0 after
  // --help or --version, usageStatus after a usage error (reported on stderr), 1 when the
  // version record cannot be read.
  std::optional<int> parse(int argc, char** argv);

  const std::vector<std::string>& positional() const { return positional_; }

  // Reports a usage error the program found itself ("<program>: <message>", the synopsis and
  // a pointer to --help, on stderr) and returns usageStatus.
  int usageError(const std::string& message) const;
  // The --help text.
  std::string help() const;

 private:
  struct Spec {
    std::string longName;
    char shortName;
    bool takesValue;
    Apply apply;
  };
  const Spec* findLong(std::string_view name) const;
  const Spec* findVal(int val) const;
  std::string unknownOption(std::string_view word) const;

  std::string program_;
  std::string synopsis_;
  std::string details_;
  int usageStatus_;
  std::vector<Spec> specs_;
  std::vector<std::pair<std::string, std::string>> environment_;  // variable, long option
  std::vector<std::string> positional_;
};

}  // namespace qxcli
