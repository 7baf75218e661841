/*
 * Keeps the one list of server families and answers lookups from it. The default, both searches
 * and the joined names all go through all(), so its order decides the default and the order of the
 * names.
 */
#include "families/registry.h"

#include <algorithm>
#include <cctype>

#include "families/mariadb/family.h"
#include "families/postgresql/family.h"
#include "families/qxdb/family.h"

namespace qxfamilies {

// Built on the first call, so it is ready even during static initialisation elsewhere.
const std::vector<const ServerFamily*>& all() {
  // The list: one line per family. qxdb first, the default.
  static const std::vector<const ServerFamily*> families{
      &qxdb::family(),
      &postgresql::family(),
      &mariadb::family(),
  };
  return families;
}

const ServerFamily& defaultFamily() {
  return *all().front();
}

// Ignores case but compares whole names; null when none matches.
const ServerFamily* byCommandLineName(std::string_view name) {
  const auto sameLetters = [](std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      // The cast matters: tolower is undefined for negative char values.
      return std::tolower(static_cast<unsigned char>(x)) ==
             std::tolower(static_cast<unsigned char>(y));
    });
  };
  for (const ServerFamily* f : all())
    if (sameLetters(f->commandLineName(), name)) return f;
  return nullptr;
}

// Case counts here, unlike on the command line.
const ServerFamily* byStoredName(std::string_view name) {
  for (const ServerFamily* f : all())
    if (f->storedName() == name) return f;
  return nullptr;
}

std::string commandLineNames(std::string_view separator) {
  std::string out;
  for (const ServerFamily* f : all()) {
    if (!out.empty()) out += separator;
    out += f->commandLineName();
  }
  return out;
}

}  // namespace qxfamilies
