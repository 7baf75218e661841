// LoginCache: salted passwords of the challenge-response login, kept so that many logins with
// the same credentials (a pool's sessions) pay the key derivation once. The SCRAM client of the
// protocol layer takes its keys from it. Held in memory only, owned by a pool (shared with its
// sessions); thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "protocol/scram.h"
#include "sync/mutex.h"

namespace qxclient {

class LoginCache : public qxproto::scram::SaltedPasswordSource {
 public:
  LoginCache() = default;
  ~LoginCache() override { clear(); }  // wipes the derived keys
  LoginCache(const LoginCache&) = delete;
  LoginCache& operator=(const LoginCache&) = delete;

  // PBKDF2-HMAC-SHA-256 of `password` with `salt` and `iterations`, derived on the first call
  // for (user, salt, iterations) and returned from memory afterwards. Concurrent first calls
  // derive once. Call clear() when the password changes. The SCRAM client has checked the
  // iteration count against its cap before it asks.
  std::string saltedPassword(const std::string& user, const std::string& password,
                             const std::string& salt, std::uint32_t iterations) override;
  void clear();

 private:
  using Key = std::tuple<std::string, std::string, std::uint32_t>;
  qxsync::Mutex mu_;
  std::map<Key, std::string> entries_ GUARDED_BY(mu_);
};

}  // namespace qxclient
