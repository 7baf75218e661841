// Test support: a fresh folder under /tmp, removed with everything in it when the object goes.
// Readable by every user, so that a child process that drops root still reaches its files.
// Header only; one test thread each.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace qxtestsupport {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qx-test") {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("TempDir: mkdtemp");
    dir_ = pattern;
    ::chmod(dir_.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return dir_; }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  std::filesystem::path dir_;
};

}  // namespace qxtestsupport
