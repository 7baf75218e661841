#include "runstore/printable.h"

#include <fmt/format.h>

namespace qxruns {

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto u = static_cast<unsigned char>(ch);
    // C1 controls too (U+0080..U+009F, and such a byte outside a UTF-8 sequence): a terminal may
    // take U+009B as the start of an escape sequence.
    const bool c1Char = u == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    const bool c1Byte =
        u >= 0x80 && u <= 0x9F && (i == 0 || static_cast<unsigned char>(text[i - 1]) < 0x80);
    if (c1Char) {
      out += fmt::format("\\x{:02x}\\x{:02x}", u, static_cast<unsigned char>(text[++i]));
    } else if (u < 0x20 || u == 0x7f || c1Byte) {
      out += fmt::format("\\x{:02x}", u);
    } else if (ch == '\\') {
      out += "\\\\";
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace qxruns
