// qxsql and qxbench without QX_PASSWORD, at a terminal (a pseudo-terminal of the test's own):
// both ask "Password: ", never show what is typed, and log in with it. One table of [program,
// arguments, typed password, exit status, a line the screen shows], against a real qxdb.
#include <gtest/gtest.h>

#include <memory>

#include "tests/support/case_name.h"
#include "tests/support/qxbench_process.h"
#include "tests/support/qxdb_server.h"
#include "tests/support/terminal.h"

namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

struct PromptCase {
  const char* name;
  bool bench;                     // qxbench, else qxsql
  std::vector<std::string> args;  // "{port}" is filled in
  bool rightPassword;             // types the server's password, else a wrong one
  int exitStatus;
  std::string shown;  // a text the screen holds after the prompt
};

class PasswordPrompt : public testing::TestWithParam<PromptCase> {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<qxtestsupport::QxdbServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  static inline std::unique_ptr<qxtestsupport::QxdbServer> server_;
};

TEST_P(PasswordPrompt, AsksWithoutEchoAndLogsIn) {
  const PromptCase& c = GetParam();
  std::vector<std::string> argv{c.bench ? qxbenchtest::qxbenchBinary()
                                        : qxtestsupport::qxsqlBinary()};
  for (std::string a : c.args) {
    if (a == "{port}") a = std::to_string(server_->port());
    argv.push_back(a);
  }
  const std::string typed = c.rightPassword ? server_->adminPassword() : "Wrong-Typed-Pw-5";
  const auto r = qxtestsupport::runOnTerminal(argv,
                                              {{"QX_PASSWORD", std::nullopt},
                                               {"QX_HOST", std::nullopt},
                                               {"QX_PORT", std::nullopt},
                                               {"QX_USER", std::nullopt}},
                                              "Password: ", typed);
  ASSERT_TRUE(r.promptSeen) << r.screen;
  EXPECT_EQ(r.exitStatus, c.exitStatus) << r.screen;
  EXPECT_EQ(r.screen.find(typed), std::string::npos) << "the password was shown: " << r.screen;
  EXPECT_NE(r.screen.find(c.shown, r.screen.find("Password: ")), std::string::npos) << r.screen;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PasswordPrompt,
    testing::Values(
        PromptCase{
            "QxsqlLogsIn", false, {"-p", "{port}", "-U", "Administrator", "-l"}, true, 0, "Bench"},
        PromptCase{"QxsqlWrongPassword",
                   false,
                   {"-p", "{port}", "-U", "Administrator", "-l"},
                   false,
                   2,
                   "error 10036"},
        PromptCase{"QxbenchWrongPassword",
                   true,
                   {"-p", "{port}", "-U", "Administrator", "-c", "1", "Bench"},
                   false,
                   2,
                   "Unable to connect"},
        // Past the login: the alias is opened with the typed password.
        PromptCase{"QxbenchLogsIn",
                   true,
                   {"-p", "{port}", "-U", "Administrator", "-c", "1", "NoSuchAlias"},
                   true,
                   2,
                   "Unable to get exclusive access"}),
    qxtestsupport::CaseName());

}  // namespace
