// Script preparation: the placeholder pass mirrors a printf-style formatter with exactly four
// string arguments, so "%%" collapses to "%" only in texts that hold "%s".
#include "scripts/prepare.h"

#include <algorithm>
#include <cctype>

namespace qxscripts {
namespace {

constexpr int kTableArguments = 4;

// Copies the text one character at a time and acts only on "%". Three outcomes are errors: a "%"
// with nothing after it, a fifth "%s", and a directive of another kind.
std::string substitute(const std::string& text, const std::string& table) {
  std::string out;
  // At most four placeholders each add one table name, so this bound is never exceeded and the
  // appends need no reallocation.
  out.reserve(text.size() + kTableArguments * table.size());
  int used = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= text.size()) throw PrepareError("Script text ends with a lone '%'.");
    // Stepping over the second character here keeps it from being read again: "%%s" gives "%s",
    // not "%" and a table name.
    const char next = text[++i];
    if (next == '%') {
      out.push_back('%');
    } else if (next == 's') {
      if (++used > kTableArguments) {
        throw PrepareError("Script text holds more than four '%s' placeholders.");
      }
      out.append(table);
    } else {
      throw PrepareError(std::string("Script text holds the unsupported directive '%") + next +
                         "'.");
    }
  }
  return out;
}

}  // namespace

std::string workerTableName(int level, int client) {
  return "speedtest" + std::to_string(level) + "_" + std::to_string(client);
}

bool isWorkerTableName(std::string_view name) {
  constexpr std::string_view kStem = "speedtest";
  if (name.size() <= kStem.size()) return false;
  for (std::size_t i = 0; i < kStem.size(); ++i) {
    // The cast matters because tolower is undefined for negative char values, which bytes above
    // 127 can be.
    if (std::tolower(static_cast<unsigned char>(name[i])) != kStem[i]) return false;
  }
  name.remove_prefix(kStem.size());
  // One number of 1..100 at the front of `rest`, consumed; 0 when there is none.
  auto number = [](std::string_view& rest) {
    std::size_t digits = 0;
    // Four digits are enough to tell a number above 100, and the cap keeps value from overflowing:
    // "12345" is read as 1234 and refused.
    while (digits < rest.size() && digits < 4 && rest[digits] >= '0' && rest[digits] <= '9')
      ++digits;
    if (digits == 0 || rest[0] == '0') return 0;
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) value = value * 10 + (rest[i] - '0');
    rest.remove_prefix(digits);
    return value <= 100 ? value : 0;
  };
  const int level = number(name);
  if (level == 0 || name.empty() || name.front() != '_') return false;
  name.remove_prefix(1);
  const int client = number(name);
  // Text left after the client number, as in "speedtest3_1_old", makes the name someone else's.
  return client != 0 && client <= level && name.empty();
}

PreparedScript prepareScript(const std::string& text, int level, int client) {
  // This test comes before the pass so that a text such as "a %d" is returned as it is instead of
  // throwing.
  if (text.find("%s") == std::string::npos) return {text, std::nullopt};
  std::string table = workerTableName(level, client);
  return {substitute(text, table), table};
}

void addTableToDelete(std::vector<std::string>& tablesToDelete, const std::string& table) {
  if (std::find(tablesToDelete.begin(), tablesToDelete.end(), table) == tablesToDelete.end()) {
    tablesToDelete.push_back(table);
  }
}

bool startsWorkers(const Script& script) {
  // An empty name counts as one that starts workers.
  return script.name.empty() || script.name[0] != '-';
}

int passesFor(int scriptNumber) {
  return scriptNumber == 4 ? 100 : 1;
}

}  // namespace qxscripts
