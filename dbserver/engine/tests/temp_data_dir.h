// A data directory in /tmp with one or more aliases, removed at the end of the test.
// Test helper of the dialect engine; one per test, not shared between threads.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dbserver/engine/engine.h"

namespace qxdb::enginetest {

class TempDataDir {
 public:
  explicit TempDataDir(const std::vector<std::string>& aliases = {"Bench"}) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qxdb-engine-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    for (const auto& a : aliases) Catalog::createAlias(dir_, a);
  }
  ~TempDataDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempDataDir(const TempDataDir&) = delete;
  TempDataDir& operator=(const TempDataDir&) = delete;

  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace qxdb::enginetest
