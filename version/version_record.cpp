/*
 * Finds a version note in a 64-bit ELF file and formats its four numbers as text. The section
 * header table is loaded first, then each note section in turn until one yields a match. The text
 * functions read the running executable unless a replacement path is stored, and they reread the
 * file on every call, so a changed path takes effect at once.
 */
#include "version/version_record.h"

#include <elf.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

namespace qxversion {

namespace {

// The function-local static is built on first use; an empty path means no override.
std::filesystem::path& versionFileOverride() {
  static std::filesystem::path path;
  return path;
}

[[noreturn]] void raise(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

// Reads `size` bytes at `offset`; a short read means a damaged file.
std::vector<char> readAt(std::ifstream& in, std::uint64_t offset, std::uint64_t size,
                         const std::string& name) {
  // Sizes come from the file itself, so the 64 MiB cap is checked before the buffer is allocated.
  if (size > (64u << 20)) raise(EFBIG, name);
  std::vector<char> buf(size);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(buf.data(), static_cast<std::streamsize>(size));
  if (!in) raise(EIO, name);
  return buf;
}

bool findInNotes(const std::vector<char>& notes, FileVersion& out) {
  std::size_t pos = 0;
  auto align4 = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
  while (pos + 12 <= notes.size()) {
    std::uint32_t nameSize, descSize, type;
    std::memcpy(&nameSize, &notes[pos], 4);
    std::memcpy(&descSize, &notes[pos + 4], 4);
    std::memcpy(&type, &notes[pos + 8], 4);
    const std::size_t nameAt = pos + 12;
    // Name and descriptor are each padded to 4 bytes: a 5-byte name takes 8, so the descriptor
    // starts at pos + 20, and a 16-byte one ends at pos + 36.
    const std::size_t descAt = nameAt + align4(nameSize);
    const std::size_t next = descAt + align4(descSize);
    // A note running past the section ends the search here; this check also keeps the reads below
    // in bounds.
    if (next > notes.size()) return false;
    if (type == VersionNote::kType && nameSize == VersionNote::kNameSize &&
        std::memcmp(&notes[nameAt], "QXVR", 5) == 0 && descSize >= 8) {
      std::uint32_t ms, ls;
      std::memcpy(&ms, &notes[descAt], 4);
      std::memcpy(&ls, &notes[descAt + 4], 4);
      out = {static_cast<std::uint16_t>(ms >> 16), static_cast<std::uint16_t>(ms & 0xffff),
             static_cast<std::uint16_t>(ls >> 16), static_cast<std::uint16_t>(ls & 0xffff)};
      return true;
    }
    pos = next;
  }
  return false;
}

}  // namespace

FileVersion readFileVersion(const std::filesystem::path& path) {
  const std::string name = path.string();
  std::ifstream in(path, std::ios::binary);
  if (!in) raise(errno ? errno : ENOENT, name);

  Elf64_Ehdr eh{};
  in.read(reinterpret_cast<char*>(&eh), sizeof eh);
  // The entry size must match because the table is indexed in steps of Elf64_Shdr.
  if (!in || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shentsize != sizeof(Elf64_Shdr))
    raise(ENODATA, name + ": no version information");

  // Every note section is searched: the record's section name is a convention, the note's
  // name and type are what identify it.
  const auto table = readAt(in, eh.e_shoff, std::uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr), name);
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    // Copied out because a char buffer doesn't promise the struct's alignment.
    std::memcpy(&sh, &table[i * sizeof(Elf64_Shdr)], sizeof sh);
    if (sh.sh_type != SHT_NOTE) continue;
    FileVersion v;
    if (findInNotes(readAt(in, sh.sh_offset, sh.sh_size, name), v)) return v;
  }
  raise(ENODATA, name + ": no version information");
}

std::string ownVersionText() {
  const std::filesystem::path& override = versionFileOverride();
  const FileVersion v =
      readFileVersion(override.empty() ? std::filesystem::path("/proc/self/exe") : override);
  return fmt::format("{}.{}.{}.{}", unsigned{v.major}, unsigned{v.minor}, unsigned{v.release},
                     unsigned{v.build});
}

std::string GetAppVersionStr() {
  return " - Version " + ownVersionText();
}

void setVersionFileForTesting(std::filesystem::path path) {
  versionFileOverride() = std::move(path);
}

}  // namespace qxversion
