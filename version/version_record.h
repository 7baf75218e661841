// The programs' version record: an ELF note written into each executable at build time from
// the project version, and the reader that finds it in a program file. The window's caption
// and every command-line program's --version read it. Stateless apart from a test override of
// the file to read; call from the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace qxversion {

// Layout of the note (the ELF note header followed by name and descriptor). The version
// words follow the usual fixed-file-information layout: the most significant word holds
// major (high half) and minor (low half), the least significant word release and build.
struct VersionNote {
  static constexpr std::uint32_t kNameSize = 5;  // "QXVR" and its terminator
  static constexpr std::uint32_t kDescSize = 16;
  static constexpr std::uint32_t kType = 0x51580001;
  std::uint32_t nameSize;
  std::uint32_t descSize;
  std::uint32_t type;
  char name[8];  // padded to 4-byte alignment
  std::uint32_t fileVersionMS;
  std::uint32_t fileVersionLS;
  std::uint32_t productVersionMS;
  std::uint32_t productVersionLS;
};

struct FileVersion {
  std::uint16_t major = 0, minor = 0, release = 0, build = 0;
};

// Reads the file version from the version record of the ELF file at `path`. Throws
// std::system_error with the operating system's error when the file cannot be read, and with
// ENODATA when it holds no version record.
FileVersion readFileVersion(const std::filesystem::path& path);

// "major.minor.release.build" of the running program's own file (/proc/self/exe, or the file
// set by setVersionFileForTesting), as a command-line program's --version prints it. Throws as
// readFileVersion.
std::string ownVersionText();

// " - Version %d.%d.%d.%d" from the running program's own file (/proc/self/exe, or the file
// set by setVersionFileForTesting). Throws as readFileVersion.
std::string GetAppVersionStr();

// Lets a test read another file in place of the running program; an empty path restores it.
void setVersionFileForTesting(std::filesystem::path path);

}  // namespace qxversion
