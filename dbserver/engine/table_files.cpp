// Table file names: a reversible escape of the lower-cased name, safe on any file system.
#include "dbserver/engine/table_files.h"

#include <fmt/format.h>

#include "dbserver/engine/text.h"

namespace qxdb::tablefile {

namespace {

constexpr std::string_view kExtension = ".sqlite";

bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string fileName(std::string_view table) {
  std::string out;
  for (char c : text::lower(table)) {
    if (plain(c))
      out += c;
    else
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  out += kExtension;
  return out;
}

std::optional<std::string> tableOf(std::string_view name) {
  if (!name.ends_with(kExtension) || name.size() == kExtension.size()) return std::nullopt;
  name.remove_suffix(kExtension.size());
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (plain(name[i])) {
      out += name[i];
      continue;
    }
    if (name[i] != '%' || i + 2 >= name.size()) return std::nullopt;
    int hi = hexDigit(name[i + 1]), lo = hexDigit(name[i + 2]);
    char c = static_cast<char>(hi * 16 + lo);
    // Only the escapes fileName() writes: a plain byte or an upper-case letter escaped is
    // another file's name.
    if (hi < 0 || lo < 0 || plain(c) || (c >= 'A' && c <= 'Z')) return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

std::string schema(std::string_view table) {
  return std::string(kSchemaPrefix) + text::lower(table);
}

}  // namespace qxdb::tablefile
