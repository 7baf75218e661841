/*
 * Turns the options a program declares into the tables getopt_long wants, and what getopt_long
 * finds back into calls of each option's apply function. The declaring calls fill specs_ and
 * environment_ and must come before parse(), because an option without a short form is known by
 * its position in specs_. parse() scans the whole line first, answering help, version and
 * malformed options at once, and only then applies the environment's values and the line's. A bad
 * value travels as a UsageError from the apply function to parse(), which reports it and returns
 * the usage status. Nothing here ends the process: the caller acts on the returned status.
 */
#include "cli/options.h"

#include <fmt/format.h>
#include <getopt.h>

#include <charconv>
#include <cstdlib>
#include <iostream>

#include "version/version_record.h"

namespace qxcli {

namespace {

// getopt_long's codes for the built-in options and for long options without a short form
// (above every char value, so they never meet a short option).
constexpr int kHelpCode = 0x1000;
// The option's index in specs_ is added to this, so a long-only option declared fifth has the code
// 0x2004. parse() hands these codes out and findVal() reads them back: both must use the same
// rule.
constexpr int kLongOnlyBase = 0x2000;

}  // namespace

std::optional<long long> parseNumber(std::string_view text, long long min, long long max) {
  // from_chars would read "-0" as 0, which is in range, so the minus sign is refused here, before
  // the conversion, when no negative number is allowed.
  if (text.empty() || (text.front() == '-' && min >= 0)) return std::nullopt;
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Three refusals beyond the range: no digits or a number too large for long long (ec), and text
  // left over after the digits, as in "5x". from_chars skips no blanks and takes no "+", so " 5"
  // and "+5" fail through ec.
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
    return std::nullopt;
  return value;
}

long long number(std::string_view what, std::string_view text, long long min, long long max) {
  if (auto n = parseNumber(text, min, max)) return *n;
  throw UsageError(fmt::format("{} wants a number from {} to {}, got '{}'", what, min, max, text));
}

Parser::Parser(std::string program, std::string synopsis, std::string details, int usageStatus)
    : program_(std::move(program)),
      synopsis_(std::move(synopsis)),
      details_(std::move(details)),
      usageStatus_(usageStatus) {}

// Returns the parser so that declarations can be chained.
Parser& Parser::option(const char* longName, char shortName, Apply apply) {
  specs_.push_back({longName, shortName, true, std::move(apply)});
  return *this;
}

// The target is held by reference and must outlive parse(). It is written only when the option or
// its variable is given, so what it held before is the default.
Parser& Parser::text(const char* longName, char shortName, std::string& target) {
  return option(longName, shortName,
                [&target](const std::string& value, const std::string&) { target = value; });
}

// The value and name are dropped to fit Apply, so an environment variable tied to a flag sets it
// whatever its non-empty text says.
Parser& Parser::flag(const char* longName, char shortName, std::function<void()> set) {
  specs_.push_back({longName, shortName, false,
                    [set = std::move(set)](const std::string&, const std::string&) { set(); }});
  return *this;
}

// Only the names are recorded; the option is looked up in parse().
Parser& Parser::fromEnvironment(const char* variable, const char* longName) {
  environment_.emplace_back(variable, longName);
  return *this;
}

// Whole names only, for the environment's options. Abbreviations on the command line are resolved
// by getopt_long.
const Parser::Spec* Parser::findLong(std::string_view name) const {
  for (const auto& s : specs_)
    if (s.longName == name) return &s;
  return nullptr;
}

// Finds the option behind a code from getopt_long. The built-in help and version are not in
// specs_, so they give null and parse() must test for them itself.
const Parser::Spec* Parser::findVal(int val) const {
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    const int code =
        specs_[i].shortName != 0 ? specs_[i].shortName : kLongOnlyBase + static_cast<int>(i);
    if (code == val) return &specs_[i];
  }
  return nullptr;
}

// getopt_long says only "not recognised" for a long option; an abbreviation that fits several
// names deserves their list.
std::string Parser::unknownOption(std::string_view word) const {
  // Drops the dashes and any value: in "--frobnicate=1" the "=" is at 12, so 10 characters from
  // position 2 are the name.
  const std::string_view name =
      word.substr(2, word.find('=') == std::string_view::npos ? word.npos : word.find('=') - 2);
  std::vector<std::string> candidates;
  for (const auto& s : specs_)
    if (std::string_view(s.longName).substr(0, name.size()) == name)
      candidates.push_back("--" + s.longName);
  for (const char* builtIn : {"help", "version"})
    if (std::string_view(builtIn).substr(0, name.size()) == name)
      candidates.push_back(std::string("--") + builtIn);
  // One candidate would have been accepted as an abbreviation, so a list makes sense from two on.
  // An empty name is a prefix of every option and is kept out.
  if (!name.empty() && candidates.size() > 1)
    return fmt::format("ambiguous option --{} (could be {})", name, fmt::join(candidates, ", "));
  return fmt::format("unknown option --{}", name);
}

std::string Parser::help() const {
  return synopsis_ + "\n" + details_;
}

int Parser::usageError(const std::string& message) const {
  std::cerr << program_ << ": " << message << "\n"
            << synopsis_ << "Try '" << program_ << " --help' for more information.\n";
  return usageStatus_;
}

// Words are judged in order while scanning, so --help wins over a malformed option after it but
// not over one before it. Values are not checked until the scan is over.
std::optional<int> Parser::parse(int argc, char** argv) {
  std::string shorts = ":V";  // ':' first: a missing value is told apart from an unknown option
  std::vector<::option> longs;
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    const Spec& s = specs_[i];
    const int code = s.shortName != 0 ? s.shortName : kLongOnlyBase + static_cast<int>(i);
    if (s.shortName != 0) {
      shorts += s.shortName;
      if (s.takesValue) shorts += ':';
    }
    // getopt_long gets pointers into the names held by specs_, so specs_ must not change until the
    // scan ends.
    longs.push_back(
        {s.longName.c_str(), s.takesValue ? required_argument : no_argument, nullptr, code});
  }
  longs.push_back({"help", no_argument, nullptr, kHelpCode});
  longs.push_back({"version", no_argument, nullptr, 'V'});
  longs.push_back({nullptr, 0, nullptr, 0});

  // Options are collected first and applied after the environment, so that a bad default in
  // the environment does not hide --help and an option given on the line wins over it.
  struct Given {
    const Spec* spec;
    std::string value;
    std::string what;
  };
  std::vector<Given> given;
  positional_.clear();
  optind = 0;  // glibc: start afresh
  opterr = 0;  // the messages are ours
  for (;;) {
    int longIndex = -1;  // set only when a long option matched
    const int c = ::getopt_long(argc, argv, shorts.c_str(), longs.data(), &longIndex);
    if (c == -1) break;
    // On an error the word at fault is the one just consumed.
    const std::string_view word = optind >= 1 && optind <= argc ? argv[optind - 1] : "";
    if (c == kHelpCode) {
      std::cout << help() << std::flush;
      return 0;
    }
    if (c == 'V') {
      try {
        std::cout << program_ << " " << qxversion::ownVersionText() << std::endl;
        return 0;
      } catch (const std::exception& e) {
        std::cerr << program_ << ": cannot read the version record: " << e.what() << "\n";
        return 1;
      }
    }
    if (c == ':') {
      const bool asLong = word.rfind("--", 0) == 0;
      // A short option may sit at the end of a group such as "-lp", so its letter comes from
      // optopt and not from the word. A long one is named by its word.
      return usageError("missing value after " + (asLong
                                                      ? std::string(word.substr(0, word.find('=')))
                                                      : fmt::format("-{}", char(optopt))));
    }
    if (c == '?') {
      if (optopt == '?') {  // "-?", psql's and pgbench's short help
        std::cout << help() << std::flush;
        return 0;
      }
      // getopt_long leaves optopt at 0 for a long name it does not know or finds ambiguous.
      if (optopt == 0) return usageError(unknownOption(word));
      // A known code here means a long option without a value was given one: "--list=yes" leaves
      // the code of list in optopt. A letter that belongs to no option falls through to the
      // message below.
      if (const Spec* s = findVal(optopt); s != nullptr || optopt == kHelpCode || optopt == 'V') {
        const std::string name = s != nullptr ? s->longName : optopt == 'V' ? "version" : "help";
        return usageError("option --" + name + " takes no value");
      }
      return usageError(fmt::format("unknown option -{}", char(optopt)));
    }
    const Spec* s = findVal(c);
    // The full name is recorded even when an abbreviation was typed, so an error after "--po 0"
    // speaks of "--port".
    given.push_back({s, s->takesValue ? optarg : "",
                     longIndex >= 0 ? "--" + s->longName : fmt::format("-{}", s->shortName)});
  }
  // getopt_long has moved the words that are not options behind the others, so they are all found
  // from optind on, in their order.
  for (int i = optind; i < argc; ++i) positional_.emplace_back(argv[i]);

  try {
    for (const auto& [variable, longName] : environment_) {
      const char* value = std::getenv(variable.c_str());
      if (value == nullptr || *value == '\0') continue;
      const Spec* s = findLong(longName);
      // A mistake in the program, not in its use: a logic_error is not caught below and leaves
      // parse().
      if (s == nullptr) throw std::logic_error("no option --" + longName + " for " + variable);
      s->apply(value, variable);
    }
    // Applied in the order of the line, so the last of a repeated option wins. Targets set before
    // a bad value keep what they were given.
    for (const Given& g : given) g.spec->apply(g.value, g.what);
  } catch (const UsageError& e) {
    return usageError(e.what());
  }
  return std::nullopt;
}

}  // namespace qxcli
