// LoginCache: salted passwords of the challenge-response login, kept so that many logins with
// the same credentials (a pool's sessions) pay the key derivation once. Held in memory only,
// owned by a pool (shared with its sessions); thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace qxclient {

class LoginCache {
 public:
  using Bytes = std::vector<unsigned char>;

  LoginCache() = default;
  ~LoginCache() { clear(); }  // wipes the derived keys
  LoginCache(const LoginCache&) = delete;
  LoginCache& operator=(const LoginCache&) = delete;

  // PBKDF2-HMAC-SHA-256 of `password` with `salt` and `iterations`, derived on the first call
  // for (user, salt, iterations) and returned from memory afterwards. Concurrent first calls
  // derive once. Call clear() when the password changes.
  Bytes saltedPassword(const std::string& user, const std::string& password, const Bytes& salt,
                       std::uint32_t iterations);
  void clear();

  // PBKDF2-HMAC-SHA-256 with a 32-byte output; throws DatabaseError if the library fails.
  static Bytes derive(const std::string& password, const Bytes& salt, std::uint32_t iterations);

 private:
  using Key = std::tuple<std::string, Bytes, std::uint32_t>;
  std::mutex mu_;
  std::map<Key, Bytes> entries_;  // protected by mu_
};

}  // namespace qxclient
