// The client half of the SCRAM-SHA-256 login (RFC 5802/7677, no channel binding), with the
// salted password taken from a LoginCache when one is given. Internal to the client library;
// one object per login exchange, used by one thread.
#pragma once

#include <string>

namespace qxclient {

class LoginCache;

class ScramLogin {
 public:
  // `cache` may be null: the key is then derived for this login alone.
  ScramLogin(std::string user, std::string password, LoginCache* cache);
  ~ScramLogin();  // wipes the keys it kept

  std::string clientFirst();
  // Throws DatabaseError (protocol) on a malformed server-first message or a foreign nonce.
  std::string clientFinal(const std::string& serverFirst);
  // Throws DatabaseError (protocol) unless the server proved it knows the credentials.
  void verifyServerFinal(const std::string& serverFinal) const;

 private:
  std::string user_, password_, nonce_, clientFirstBare_;
  LoginCache* cache_;
  std::string expectedServerSignature_;
};

}  // namespace qxclient
