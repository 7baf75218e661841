// The users file of a qxdb data directory (DIR/users): per user the SCRAM credentials (salt,
// iteration count, StoredKey, ServerKey), never the password. Owned by qxdb; the loaded table is
// read-only after loading and safe to share between session threads.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "protocol/scram.h"

namespace qxdb {

class UsersFile {
 public:
  // Writes a new users file with mode 0600; fails if it exists. Throws std::runtime_error.
  static void create(const std::filesystem::path& file,
                     const std::map<std::string, qxproto::scram::Credentials>& users);
  // Throws std::runtime_error when the file is missing or malformed.
  static UsersFile load(const std::filesystem::path& file);

  std::optional<qxproto::scram::Credentials> find(const std::string& user) const;

 private:
  std::map<std::string, qxproto::scram::Credentials> users_;
};

}  // namespace qxdb
