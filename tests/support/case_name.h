// Test support: names the rows of a table of cases in words, for INSTANTIATE_TEST_SUITE_P.
// CaseName, its name generator, makes the row's own label (its `name`, else its `label`) a name
// gtest accepts; PrintTo prints that label where gtest shows the parameter ("GetParam() = ..."),
// instead of the row's bytes. Header only; gtest calls both on the main thread, while it
// registers and runs the tests.
//
//   using qxtestsupport::PrintTo;  // in the namespace of the row type, so that gtest finds it
//   INSTANTIATE_TEST_SUITE_P(Cases, Dialect, ::testing::ValuesIn(kCases),
//                            qxtestsupport::CaseName());
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace qxtestsupport {

// A row that carries a short label of its own: a `name`, or else a `label`.
template <class Row>
concept NamedRow = requires(const Row& row) {
  std::string_view(row.name);
};
template <class Row>
concept LabelledRow = requires(const Row& row) {
  std::string_view(row.label);
};
template <class Row>
concept RowWithLabel = NamedRow<Row> || LabelledRow<Row>;

template <RowWithLabel Row>
std::string_view rowLabel(const Row& row) {
  if constexpr (NamedRow<Row>) {
    return row.name;
  } else {
    return row.label;
  }
}

// A row paired with a key, as in ::testing::Values(std::pair{1, Row{...}}): the row's label.
template <class Key, RowWithLabel Row>
std::string_view rowLabel(const std::pair<Key, Row>& keyed) {
  return rowLabel(keyed.second);
}

// The label as a gtest name: letters, digits and '_' only. A run of other characters is dropped
// and the letter after it capitalised ("Disk cache" -> "DiskCache"); between two digits it
// becomes '_', so that "2.5" does not read as 25. The first letter keeps its case: some names
// are used in test filters as they are written.
inline std::string gtestName(std::string_view label) {
  const auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::string out;
  bool gap = false;
  for (char c : label) {
    if (!isLetter(c) && !isDigit(c) && c != '_') {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (isDigit(c) && isDigit(out.back())) out += '_';
    }
    gap = false;
    out += c;
  }
  return out;
}

// The name generator: the row's label as a gtest name; "Row" and the index when nothing of the
// label is left; the index appended when an earlier row of the same instantiation has the name.
struct CaseName {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    std::string name = gtestName(rowLabel(info.param));
    // Appended piece by piece: GCC 12 at -O3 wrongly warns (-Wrestrict) on "text" + std::string.
    if (name.empty()) (name = "Row") += std::to_string(info.index);
    // gtest names the rows of each instantiation in order, from index 0, once for each TEST_P,
    // before any test runs: the names given since the last index 0 are this instantiation's.
    static std::set<std::string> given;
    if (info.index == 0) given.clear();
    while (!given.insert(name).second) (name += '_') += std::to_string(info.index);
    return name;
  }
};

// Prints a row as its label. gtest looks PrintTo up in the namespace of the row type: a
// `using qxtestsupport::PrintTo;` there brings this one in. Constrained, so that it is chosen
// over gtest's own printer of any type and touches nothing without a label.
template <RowWithLabel Row>
void PrintTo(const Row& row, std::ostream* os) {
  *os << rowLabel(row);
}

}  // namespace qxtestsupport
