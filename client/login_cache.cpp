#include "client/login_cache.h"

#include <openssl/crypto.h>

#include "sync/mutex.h"

namespace qxclient {

std::string LoginCache::saltedPassword(const std::string& user, const std::string& password,
                                       const std::string& salt, std::uint32_t iterations) {
  // Deriving under the lock is deliberate: a burst of logins waits for the first derivation
  // instead of running it many times in parallel.
  qxsync::MutexLock l(mu_);
  Key key{user, salt, iterations};
  auto it = entries_.find(key);
  if (it != entries_.end()) return it->second;
  std::string derived = qxproto::scram::saltedPassword(password, salt, iterations);
  entries_.emplace(std::move(key), derived);
  return derived;
}

void LoginCache::clear() {
  qxsync::MutexLock l(mu_);
  for (auto& [key, value] : entries_) OPENSSL_cleanse(value.data(), value.size());
  entries_.clear();
}

}  // namespace qxclient
