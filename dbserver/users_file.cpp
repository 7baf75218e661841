// One line per user: name:iterations:salt:storedKey:serverKey (the last three base64), after a
// version line. Created with O_EXCL and mode 0600 so that it never exists with wider access.
#include "dbserver/users_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qxdb {
namespace {
// Turns a map of SCRAM credentials into a text file and back, and answers lookups from memory.
// create builds the whole text before it opens the file; load parses the file line by line into a
// new UsersFile, whose map find then queries without touching the disk. Both sides share this
// header, and load compares it exactly, so changing it makes load refuse existing files.
constexpr char kHeader[] = "# qxdb users v1";
}

void UsersFile::create(const std::filesystem::path& file,
                       const std::map<std::string, qxproto::scram::Credentials>& users) {
  std::string text = std::string(kHeader) + "\n";
  for (const auto& [name, c] : users) {
    // A colon would shift the fields and a newline would split the record. The check runs before
    // the file is opened, so a refused name leaves no file behind.
    if (name.empty() || name.find_first_of(":\n") != std::string::npos)
      throw std::runtime_error("invalid user name");
    text += name + ":" + std::to_string(c.iterations) + ":" + qxproto::scram::base64Encode(c.salt) +
            ":" + qxproto::scram::base64Encode(c.storedKey) + ":" +
            qxproto::scram::base64Encode(c.serverKey) + "\n";
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    throw std::runtime_error("cannot create " + file.string() + ": " + std::strerror(errno));
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close may overwrite errno, so the write's error is kept for the message.
      const int e = errno;
      ::close(fd);
      throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(e));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0)
    throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(errno));
}

UsersFile UsersFile::load(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::string line;
  if (!std::getline(in, line) || line != kHeader)
    throw std::runtime_error(file.string() + " is not a qxdb users file");
  UsersFile uf;
  int lineNo = 1;
  while (std::getline(in, line)) {
    ++lineNo;
    if (line.empty()) continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string part; std::getline(ss, part, ':');) f.push_back(part);
    const auto bad = [&] {
      return std::runtime_error(file.string() + ": malformed line " + std::to_string(lineNo));
    };
    // getline yields no part after a trailing colon, so an empty last field fails here: "u:1:a:b:"
    // gives 4 parts.
    if (f.size() != 5) throw bad();
    qxproto::scram::Credentials c;
    try {
      c.iterations = static_cast<std::uint32_t>(std::stoul(f[1]));
    } catch (const std::logic_error&) {
      throw bad();
    }
    auto salt = qxproto::scram::base64Decode(f[2]);
    auto stored = qxproto::scram::base64Decode(f[3]);
    auto server = qxproto::scram::base64Decode(f[4]);
    if (!salt || !stored || !server || c.iterations == 0) throw bad();
    c.salt = *salt;
    c.storedKey = *stored;
    c.serverKey = *server;
    // A name that occurs twice keeps the credentials of its later line.
    uf.users_[f[0]] = std::move(c);
  }
  return uf;
}

std::optional<qxproto::scram::Credentials> UsersFile::find(const std::string& user) const {
  const auto it = users_.find(user);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qxdb
