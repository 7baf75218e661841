// Small ASCII text helpers of the engine (the dialect's names are ASCII and case-insensitive).
// Owned by the dialect engine; pure functions.
#pragma once

#include <string>
#include <string_view>

namespace qxdb::text {

inline char lowerChar(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerChar(c);
  return out;
}

inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerChar(a[i]) != lowerChar(b[i])) return false;
  return true;
}

// A control character (NUL, tab, line breaks, DEL, ...): never part of a name of ours.
inline bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// SQLite keeps its own tables under "sqlite_" (any case); none of them is a table of ours.
inline bool sqliteInternal(std::string_view name) {
  constexpr std::string_view kPrefix = "sqlite_";
  return name.size() >= kPrefix.size() && iequals(name.substr(0, kPrefix.size()), kPrefix);
}

}  // namespace qxdb::text
