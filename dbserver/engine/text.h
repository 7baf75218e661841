// Small ASCII text helpers of the engine (the dialect's names are ASCII and case-insensitive).
// Owned by the dialect engine; pure functions.
#pragma once

#include <string>
#include <string_view>

namespace qxdb::text {

inline char lowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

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

}  // namespace qxdb::text
