// The command-line layer in-process: the number rule as a table, and the forms one option can
// take (long with a space or "=", short attached or apart, grouped flags, abbreviations), the
// environment defaults under the options, and the usage errors with their messages. The
// programs' own tables (qxsql, qxbench, qxdb, qxlogview) run the built programs.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using qxcli::parseNumber;

// An expected nullopt means the text is refused.
struct NumberCase {
  const char* text;
  long long min, max;
  std::optional<long long> expected;
};

// Each range is chosen so that one rule decides: "10" and "11" lie on either side of the upper
// bound, and "0x10" and "1e3" have a maximum that their value would meet if such forms were read.
TEST(CliNumber, AcceptsDigitsInRangeOnly) {
  const NumberCase cases[] = {
      {"0", 0, 10, 0},
      {"10", 0, 10, 10},
      {"11", 0, 10, std::nullopt},
      {"007", 0, 10, 7},
      {"", 0, 10, std::nullopt},
      {"-1", 0, 10, std::nullopt},
      {"-0", 0, 10, std::nullopt},  // no sign at all where none is allowed
      {"-5", -10, 10, -5},
      {"+5", 0, 10, std::nullopt},
      {" 5", 0, 10, std::nullopt},
      {"5 ", 0, 10, std::nullopt},
      {"5x", 0, 10, std::nullopt},
      {"0x10", 0, 100, std::nullopt},
      {"1e3", 0, 10000, std::nullopt},
      {"99999999999999999999", 0, 10, std::nullopt},  // does not fit in 64 bits
      {"65535", 1, 65535, 65535},
      {"65536", 1, 65535, std::nullopt},
  };
  // The quotes in the message make blanks and the empty text visible when a row fails.
  for (const auto& c : cases)
    EXPECT_EQ(parseNumber(c.text, c.min, c.max), c.expected) << "'" << c.text << "'";
}

TEST(CliNumber, ErrorNamesTheOptionTheRangeAndTheText) {
  try {
    // The call must throw: FAIL() after it catches a plain return, which would otherwise pass
    // unnoticed.
    qxcli::number("--port", "x1", 1, 65535);
    FAIL();
  } catch (const qxcli::UsageError& e) {
    EXPECT_STREQ(e.what(), "--port wants a number from 1 to 65535, got 'x1'");
  }
}

// A small program: --host/-h text, --port/-p number, --list/-l and -q flags, --long-only number.
struct Seen {
  // What one run leaves behind: the options' targets, the status and the captured output. A target
  // still at its initial value shows that its option was not applied.
  std::string host;
  int port = 0;
  bool list = false, quiet = false;
  long longOnly = 0;
  std::vector<std::string> positional;
  std::optional<int> exit;
  std::string err, out;
};

// Parses one command line with a fresh parser and only the environment given. long-only and
// long-other share a target and a prefix, which is what makes "--long" ambiguous.
Seen run(std::vector<std::string> args, std::vector<std::pair<const char*, const char*>> env = {}) {
  // Values inherited from the shell that runs the tests would otherwise act as defaults.
  for (const char* v : {"CLI_TEST_HOST", "CLI_TEST_PORT"}) ::unsetenv(v);
  for (auto [k, v] : env) ::setenv(k, v, 1);
  Seen s;
  // The usage status is 7 so that it cannot be confused with the 0 and 1 that parse() returns by
  // itself.
  qxcli::Parser p("prog", "usage: prog [-h HOST] [-p PORT]\n", "details\n", 7);
  p.text("host", 'h', s.host)
      .count("port", 'p', s.port, 1, 65535)
      .flag("list", 'l', [&] { s.list = true; })
      .flag("quiet", 'q', [&] { s.quiet = true; })
      .count("long-only", 0, s.longOnly, 0, 100)
      .count("long-other", 0, s.longOnly, 0, 100)
      .fromEnvironment("CLI_TEST_HOST", "host")
      .fromEnvironment("CLI_TEST_PORT", "port");
  // getopt_long starts at argv[1], so the program's name must fill the first place. It goes in
  // before the pointers are taken, since an insertion moves the strings.
  args.insert(args.begin(), "prog");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // Only parse() runs under capture; both captures end before the caller's checks, so failure
  // messages still reach the terminal.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  s.exit = p.parse(static_cast<int>(argv.size()), argv.data());
  s.out = testing::internal::GetCapturedStdout();
  s.err = testing::internal::GetCapturedStderr();
  s.positional = p.positional();
  // The process is shared by all tests, so the variables must not outlive the run.
  for (auto [k, v] : env) ::unsetenv(k);
  return s;
}

// "--po" works because port is the only name that begins so.
TEST(CliParser, EveryFormOfAnOptionGivesTheSameValue) {
  const std::vector<std::vector<std::string>> forms = {{"--port", "5432"}, {"--port=5432"},
                                                       {"-p", "5432"},     {"-p5432"},
                                                       {"--po", "5432"},   {"--po=5432"}};
  for (const auto& f : forms) {
    const Seen s = run(f);
    EXPECT_EQ(s.exit, std::nullopt) << f[0] << s.err;
    EXPECT_EQ(s.port, 5432) << f[0];
  }
}

// The last "--port" follows "--", which ends the options: it is a positional word and not an
// option lacking its value.
TEST(CliParser, FlagsGroupAndPositionalsMayComeAnywhere) {
  const Seen s =
      run({"first", "-lq", "--host", "-dash-host", "second", "--long-only=3", "--", "--port"});
  EXPECT_EQ(s.exit, std::nullopt) << s.err;
  EXPECT_TRUE(s.list);
  EXPECT_TRUE(s.quiet);
  EXPECT_EQ(s.host, "-dash-host");  // a value is taken as it is, dash or not
  EXPECT_EQ(s.longOnly, 3);
  EXPECT_EQ(s.positional, (std::vector<std::string>{"first", "second", "--port"}));
}

TEST(CliParser, EnvironmentIsTheDefaultAndTheLineWins) {
  Seen s = run({}, {{"CLI_TEST_HOST", "envhost"}, {"CLI_TEST_PORT", "7"}});
  EXPECT_EQ(s.exit, std::nullopt) << s.err;
  EXPECT_EQ(s.host, "envhost");
  EXPECT_EQ(s.port, 7);
  // Both variables are set again and both options given, one short and one long, so each default
  // has to be overridden.
  s = run({"-p", "8", "--host=linehost"}, {{"CLI_TEST_HOST", "envhost"}, {"CLI_TEST_PORT", "7"}});
  EXPECT_EQ(s.host, "linehost");
  EXPECT_EQ(s.port, 8);
  s = run({}, {{"CLI_TEST_PORT", ""}});  // empty: unset
  EXPECT_EQ(s.exit, std::nullopt) << s.err;
  EXPECT_EQ(s.port, 0);
}

// The bad variable would be a usage error if it were applied, so status 0 proves that help returns
// before that. "--he" is the shortest abbreviation that fits help alone: "--h" fits host too.
TEST(CliParser, HelpGoesToStdoutEvenWithABadEnvironment) {
  for (const char* form : {"--help", "-?", "--he"}) {
    const Seen s = run({"-p", "1", form}, {{"CLI_TEST_PORT", "bad"}});
    EXPECT_EQ(s.exit, 0) << form;
    // The empty line in the middle comes from help(), which puts a line break between the
    // synopsis, itself ending in one, and the details.
    EXPECT_EQ(s.out, "usage: prog [-h HOST] [-p PORT]\n\ndetails\n") << form;
    EXPECT_EQ(s.err, "") << form;
  }
}

// The message is given without the program's name and the synopsis, which the loop adds for every
// row.
struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::pair<const char*, const char*>> env;
  std::string message;
};

// In the group "-lx" the letter at fault is named, not the word. The number rows show the name an
// option was given under: "-p" for the short form, and the variable's own name for the
// environment.
TEST(CliParser, UsageErrorsNameTheFaultAndShowTheSynopsis) {
  const ErrorCase cases[] = {
      {"unknown long", {"--frobnicate", "1"}, {}, "unknown option --frobnicate"},
      {"unknown long with value", {"--frobnicate=1"}, {}, "unknown option --frobnicate"},
      {"unknown short", {"-x"}, {}, "unknown option -x"},
      {"unknown short in a group", {"-lx"}, {}, "unknown option -x"},
      {"ambiguous abbreviation",
       {"--long", "1"},
       {},
       "ambiguous option --long (could be --long-only, --long-other)"},
      {"missing long value", {"--host"}, {}, "missing value after --host"},
      {"missing short value", {"-l", "-h"}, {}, "missing value after -h"},
      {"flag with a value", {"--list=yes"}, {}, "option --list takes no value"},
      {"help with a value", {"--help=1"}, {}, "option --help takes no value"},
      {"bad number long", {"--port", "0"}, {}, "--port wants a number from 1 to 65535, got '0'"},
      {"bad number equals", {"--port=abc"}, {}, "--port wants a number from 1 to 65535, got 'abc'"},
      {"bad number short", {"-p70000"}, {}, "-p wants a number from 1 to 65535, got '70000'"},
      {"bad environment",
       {},
       {{"CLI_TEST_PORT", "x"}},
       "CLI_TEST_PORT wants a number from 1 to 65535, got 'x'"},
  };
  for (const auto& c : cases) {
    const Seen s = run(c.args, c.env);
    EXPECT_EQ(s.exit, 7) << c.name;
    // Errors go to stderr alone, so a program's piped output stays free of them.
    EXPECT_EQ(s.out, "") << c.name;
    EXPECT_EQ(s.err,
              "prog: " + c.message +
                  "\nusage: prog [-h HOST] [-p PORT]\nTry 'prog --help' for more information.\n")
        << c.name;
  }
}

}  // namespace
