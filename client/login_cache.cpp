#include "client/login_cache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "client/database_error.h"
#include "protocol/error_codes.h"

namespace qxclient {

LoginCache::Bytes LoginCache::derive(const std::string& password, const Bytes& salt,
                                     std::uint32_t iterations) {
  Bytes out(32);
  if (iterations == 0 || iterations > 100'000'000 ||
      PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(out.size()), out.data()) != 1) {
    throw DatabaseError(qxproto::err::kProtocol, "Password key derivation failed.");
  }
  return out;
}

LoginCache::Bytes LoginCache::saltedPassword(const std::string& user, const std::string& password,
                                             const Bytes& salt, std::uint32_t iterations) {
  // Deriving under the lock is deliberate: a burst of logins waits for the first derivation
  // instead of running it many times in parallel.
  std::lock_guard l(mu_);
  Key key{user, salt, iterations};
  auto it = entries_.find(key);
  if (it != entries_.end()) return it->second;
  Bytes derived = derive(password, salt, iterations);
  entries_.emplace(std::move(key), derived);
  return derived;
}

void LoginCache::clear() {
  std::lock_guard l(mu_);
  for (auto& [key, value] : entries_) OPENSSL_cleanse(value.data(), value.size());
  entries_.clear();
}

}  // namespace qxclient
