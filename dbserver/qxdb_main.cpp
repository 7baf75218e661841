// qxdb: `init` prepares a data directory, `serve` runs the database server on it.
//   qxdb init --data DIR [--alias NAME]...
//   qxdb serve --data DIR [--listen HOST:PORT] [--max-sessions N] [--max-waiting-logins N]
//              [--login-timeout-ms N] [--failed-login-delay-ms N] [--login-attempts-per-sec N]
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "dbserver/engine/engine.h"
#include "dbserver/server.h"
#include "dbserver/users_file.h"
#include "protocol/scram.h"

namespace {

constexpr char kUsage[] =
    "usage: qxdb init --data DIR [--alias NAME]...\n"
    "       qxdb serve --data DIR [--listen HOST:PORT] [--max-sessions N]\n"
    "                  [--max-waiting-logins N] [--login-timeout-ms N]\n"
    "                  [--failed-login-delay-ms N] [--login-attempts-per-sec N]\n"
    "  --max-sessions N            logged-in sessions at once (default 256); one more is\n"
    "                              refused with error 11003 as soon as it connects\n"
    "  --max-waiting-logins N      connections not yet logged in (default 1024); when full,\n"
    "                              the oldest from the busiest address is closed\n"
    "  --login-timeout-ms N        time from connect to login (default 5000)\n"
    "  --failed-login-delay-ms N   delay before a failed login's reply, after which the\n"
    "                              connection is closed (default 500)\n"
    "  --login-attempts-per-sec N  password checks per client address and second, after a\n"
    "                              burst of as many (default 5)\n";

int usage(const std::string& problem) {
  std::cerr << "qxdb: " << problem << "\n" << kUsage;
  return 2;
}

bool parsePort(const std::string& text, std::uint16_t& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long n = std::stoul(text);
  if (n > 65535) return false;
  port = static_cast<std::uint16_t>(n);
  return true;
}

// A whole number from `low` to `high`, digits only.
bool parseCount(const std::string& text, unsigned long low, unsigned long high, unsigned long& out) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoul(text);
  return out >= low && out <= high;
}

int init(const std::filesystem::path& dir, const std::vector<std::string>& aliases) {
  const char* pw = std::getenv("QXDB_ADMIN_PASSWORD");
  if (pw == nullptr || *pw == '\0') {
    std::cerr << "qxdb: QXDB_ADMIN_PASSWORD is not set or empty; refusing to create the Administrator without a password\n";
    return 2;
  }
  try {
    std::filesystem::create_directories(dir);
    const auto usersPath = dir / "users";
    if (std::filesystem::exists(usersPath)) {
      std::cerr << "qxdb: " << dir.string() << " is initialised already\n";
      return 1;
    }
    std::map<std::string, qxproto::scram::Credentials> users;
    users["Administrator"] = qxproto::scram::makeCredentials(pw);
    // Aliases first: a bad alias name leaves no users file behind, so init can be run again.
    for (const auto& a : aliases) qxdb::Catalog::createAlias(dir, a);
    qxdb::UsersFile::create(usersPath, users);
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

int main(int argc, char** argv) {
  if (argc < 2) return usage("missing command");
  const std::string command = argv[1];
  if (command != "init" && command != "serve") return usage("unknown command '" + command + "'");

  std::filesystem::path dataDir;
  std::vector<std::string> aliases;
  qxdb::ServeOptions opts;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage("missing value after " + arg);
    const std::string value = argv[++i];
    if (arg == "--data") {
      dataDir = value;
    } else if (arg == "--alias" && command == "init") {
      aliases.push_back(value);
    } else if (arg == "--listen" && command == "serve") {
      const auto colon = value.rfind(':');
      if (colon == std::string::npos || colon == 0 || !parsePort(value.substr(colon + 1), opts.port))
        return usage("--listen wants HOST:PORT, got '" + value + "'");
      opts.host = value.substr(0, colon);
    } else if (arg == "--max-sessions" && command == "serve") {
      std::uint16_t n = 0;
      if (!parsePort(value, n) || n == 0) return usage("--max-sessions wants a number from 1 to 65535");
      opts.maxSessions = n;
    } else if (arg == "--login-timeout-ms" && command == "serve") {
      constexpr unsigned long kMaxMs = 24ul * 3600 * 1000;
      unsigned long ms = 0;
      if (!parseCount(value, 1, kMaxMs, ms))
        return usage("--login-timeout-ms wants a number of milliseconds from 1 to " + std::to_string(kMaxMs));
      opts.login.timeout = std::chrono::milliseconds(ms);
    } else if (arg == "--max-waiting-logins" && command == "serve") {
      unsigned long n = 0;
      if (!parseCount(value, 1, 1'000'000, n)) return usage("--max-waiting-logins wants a number from 1 to 1000000");
      opts.login.maxWaiting = static_cast<int>(n);
    } else if (arg == "--failed-login-delay-ms" && command == "serve") {
      unsigned long ms = 0;
      if (!parseCount(value, 0, 60'000, ms))
        return usage("--failed-login-delay-ms wants a number of milliseconds from 0 to 60000");
      opts.login.failureDelay = std::chrono::milliseconds(ms);
    } else if (arg == "--login-attempts-per-sec" && command == "serve") {
      unsigned long n = 0;
      if (!parseCount(value, 1, 1'000'000, n))
        return usage("--login-attempts-per-sec wants a number from 1 to 1000000");
      opts.login.attemptsPerSecond = static_cast<int>(n);
    } else {
      return usage("unknown option " + arg);
    }
  }
  if (dataDir.empty()) return usage("--data DIR is required");
  if (command == "init") return init(dataDir, aliases);
  opts.dataDir = dataDir;
  return qxdb::serve(opts);
}
