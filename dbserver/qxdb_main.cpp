// qxdb: `init` prepares a data directory, `serve` runs the database server on it.
//   qxdb init -D DIR [--alias NAME]...
//   qxdb serve -D DIR [--listen HOST:PORT] [--max-sessions N] [--max-waiting-logins N]
//              [--login-timeout-ms N] [--failed-login-delay-ms N] [--login-attempts-per-sec N]
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "cli/options.h"
#include "dbserver/engine/engine.h"
#include "dbserver/server.h"
#include "dbserver/users_file.h"
#include "protocol/scram.h"

namespace {

// Bad usage keeps the code qxdb has always had; 1 is a failure at run time.
constexpr int kUsageStatus = 2;

constexpr char kSynopsis[] =
    "usage: qxdb init -D DIR [--alias NAME]...\n"
    "       qxdb serve -D DIR [--listen HOST:PORT] [--max-sessions N]\n"
    "                  [--max-waiting-logins N] [--login-timeout-ms N]\n"
    "                  [--failed-login-delay-ms N] [--login-attempts-per-sec N]\n";
// The defaults quoted here are plain text, not derived from the options. The waiting-login,
// timeout, delay and attempt figures (1024, 5000, 500, 5) repeat the initialisers in LoginLimits,
// so a change there has to be made here too.
constexpr char kDetails[] =
    "init creates a data directory with the user Administrator and the aliases named;\n"
    "serve runs the server on it until SIGINT or SIGTERM.\n"
    "\n"
    "Options:\n"
    "  -D, --data=DIR              the data directory (both commands)\n"
    "  --alias=NAME                (init) an alias to create; may be repeated\n"
    "  --listen=HOST:PORT          (serve) the address to listen on (default 127.0.0.1:16000);\n"
    "                              qxdb speaks plain TCP, and warns on an address that is\n"
    "                              not loopback\n"
    "  --max-sessions=N            logged-in sessions at once (default 256); one more is\n"
    "                              refused with error 11003 as soon as it connects\n"
    "  --max-waiting-logins=N      connections not yet logged in (default 1024); when full,\n"
    "                              the oldest from the busiest address is closed\n"
    "  --login-timeout-ms=N        time from connect to login (default 5000)\n"
    "  --failed-login-delay-ms=N   delay before a failed login's reply, after which the\n"
    "                              connection is closed (default 500)\n"
    "  --login-attempts-per-sec=N  password checks per client address and second, after a\n"
    "                              burst of as many (default 5)\n"
    "  -V, --version               print the version and exit\n"
    "  -?, --help                  print this help and exit\n"
    "Long options take their value after a blank or after '='.\n"
    "\n"
    "Environment:\n"
    "  QXDB_ADMIN_PASSWORD         (init) the Administrator's password; required\n"
    "\n"
    "Exit status:\n"
    "  0  done (serve: stopped by a signal)\n"
    "  1  a failure at run time: the data directory, the port, an alias name\n"
    "  2  bad usage, or init without QXDB_ADMIN_PASSWORD\n";

// Gives each caller a fresh parser with the same texts and usage status. main() uses one when no
// command word comes first and another for the options of a command, so help and usage errors read
// alike in both.
qxcli::Parser newParser() {
  return qxcli::Parser("qxdb", kSynopsis, kDetails, kUsageStatus);
}

// Returns the process's exit status. The users file is written last and its presence is what marks
// a directory as initialised, so a failure before that point does not block another attempt.
int init(const std::filesystem::path& dir, const std::vector<std::string>& aliases) {
  const char* pw = std::getenv("QXDB_ADMIN_PASSWORD");
  // An empty password counts as a missing one. The test comes before anything touches the disk, so
  // a refusal leaves no directory behind.
  if (pw == nullptr || *pw == '\0') {
    std::cerr << "qxdb: QXDB_ADMIN_PASSWORD is not set or empty; refusing to create the "
                 "Administrator without a password\n";
    return kUsageStatus;
  }
  try {
    // A directory that exists already is accepted here; only a users file inside it stops the run.
    std::filesystem::create_directories(dir);
    const auto usersPath = dir / "users";
    if (std::filesystem::exists(usersPath)) {
      std::cerr << "qxdb: " << dir.string() << " is initialised already\n";
      return 1;
    }
    std::map<std::string, qxproto::scram::Credentials> users;
    users["Administrator"] = qxproto::scram::makeCredentials(pw);
    // Aliases first: a bad alias name leaves no users file behind, so init can be run again.
    std::vector<std::filesystem::path> aliasFiles;
    for (const auto& a : aliases) aliasFiles.push_back(qxdb::Catalog::createAlias(dir, a));
    qxdb::UsersFile::create(usersPath, users);
    // Makes the printed paths independent of the current directory: with /srv as the current
    // directory, "./x/../data" prints as /srv/data. The clean-up works on the text alone and does
    // not resolve symbolic links.
    const auto where = [](const std::filesystem::path& p) {
      return std::filesystem::absolute(p).lexically_normal().string();
    };
    std::cout << "Made the data directory " << where(dir) << ":\n"
              << "  " << where(usersPath)
              << "  the users file, with the user Administrator (password from "
                 "QXDB_ADMIN_PASSWORD)\n";
    // aliasFiles got one path per alias in the same order, so one index serves both lists.
    for (std::size_t i = 0; i < aliases.size(); ++i)
      std::cout << "  " << where(aliasFiles[i]) << "  the alias " << aliases[i] << "\n";
    std::cout << "Serve it with: qxdb serve -D " << where(dir) << std::endl;
  } catch (const qxdb::EngineError& e) {
    std::cerr << "qxdb: " << e.message() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "qxdb: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

// The first argument picks the command, the command picks which options exist, and the values land
// in locals that go to init() or qxdb::serve(), whose result becomes the exit status.
int main(int argc, char** argv) {
  // Before a command only --help and --version are known.
  if (argc < 2 || argv[1][0] == '-') {
    qxcli::Parser top = newParser();
    if (const auto status = top.parse(argc, argv)) return *status;
    return top.usageError("missing command");
  }
  const std::string command = argv[1];
  if (command != "init" && command != "serve")
    return newParser().usageError("unknown command '" + command + "'");

  // The parser's options write into these variables by reference, so they have to outlive the
  // parse() call.
  std::string dataDir;
  std::vector<std::string> aliases;
  qxdb::ServeOptions opts;
  qxcli::Parser cli = newParser();
  cli.text("data", 'D', dataDir);
  // Options are registered per command, so the parser for init knows nothing of --listen and the
  // one for serve nothing of --alias.
  if (command == "init") {
    cli.option("alias", 0,
               [&](const std::string& value, const std::string&) { aliases.push_back(value); });
  } else {
    cli.option("listen", 0,
               [&](const std::string& value, const std::string& what) {
                 const auto colon = value.rfind(':');
                 const auto port = colon == std::string::npos
                                       ? std::nullopt
                                       : qxcli::parseNumber(value.substr(colon + 1), 0, 65535);
                 // A colon at index 0 means an empty host, so ":16000" is refused rather than
                 // taken as every interface.
                 if (colon == 0 || !port)
                   throw qxcli::UsageError(what + " wants HOST:PORT, got '" + value + "'");
                 opts.host = value.substr(0, colon);
                 // The cast loses nothing, because parseNumber was given the range 0 to 65535.
                 opts.port = static_cast<std::uint16_t>(*port);
               })
        .count("max-sessions", 0, opts.maxSessions, 1, 65535)
        .option("login-timeout-ms", 0,
                [&](const std::string& value, const std::string& what) {
                  // The upper bound is one day, 86,400,000 ms; zero is excluded, since it would
                  // leave no time to log in.
                  opts.login.timeout =
                      std::chrono::milliseconds(qxcli::number(what, value, 1, 24ll * 3600 * 1000));
                })
        .count("max-waiting-logins", 0, opts.login.maxWaiting, 1, 1'000'000)
        .option("failed-login-delay-ms", 0,
                [&](const std::string& value, const std::string& what) {
                  // Zero is allowed here, unlike for the timeout, and means that a failed login is
                  // answered without a deliberate wait.
                  opts.login.failureDelay =
                      std::chrono::milliseconds(qxcli::number(what, value, 0, 60'000));
                })
        .count("login-attempts-per-sec", 0, opts.login.attemptsPerSecond, 1, 1'000'000);
  }
  // The command word stands where getopt_long expects the program's name.
  if (const auto status = cli.parse(argc - 1, argv + 1)) return *status;
  // The command word was consumed as the program name, so whatever is left here is surplus, as in
  // "qxdb serve -D data extra".
  if (!cli.positional().empty())
    return cli.usageError("unexpected argument '" + cli.positional().front() + "'");
  // Catches an explicitly empty value as well as an option that was never given.
  if (dataDir.empty()) return cli.usageError("--data DIR is required");
  if (command == "init") return init(dataDir, aliases);
  opts.dataDir = dataDir;
  return qxdb::serve(opts);
}
