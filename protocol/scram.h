// SCRAM-SHA-256 (RFC 5802 / 7677, no channel binding) for the qxdb login: the client side, the
// server side and the stored credentials. Owned by the protocol layer (target qx_scram, OpenSSL).
// Pure computation over messages: the caller carries them over its own connection (the client
// library and qxsql both drive Client). Plain objects: one login exchange per object, used by one
// thread; derivationCount() is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace qxproto::scram {

inline constexpr std::uint32_t kDefaultIterations = 4096;
// The most iterations a client derives for a server. A server that asks for more is refused
// before any work: otherwise a hostile server could make every login burn seconds of CPU.
inline constexpr std::uint32_t kMaxIterations = 1'000'000;

// What a server stores per user instead of the password.
struct Credentials {
  std::string salt;  // raw bytes
  std::uint32_t iterations = kDefaultIterations;
  std::string storedKey;  // H(ClientKey), raw 32 bytes
  std::string serverKey;  // HMAC(SaltedPassword, "Server Key"), raw 32 bytes
};

// Malformed SCRAM message or failed verification.
class ScramError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Derives credentials from a password (PBKDF2-HMAC-SHA-256). Empty salt: 16 random bytes.
Credentials makeCredentials(const std::string& password, std::string salt = {},
                            std::uint32_t iterations = kDefaultIterations);

// PBKDF2-HMAC-SHA-256 of `password` (32 raw bytes): the SaltedPassword of the RFC. Throws
// ScramError if OpenSSL fails.
std::string saltedPassword(const std::string& password, const std::string& salt,
                           std::uint32_t iterations);
// How many salted passwords this process has derived so far (every saltedPassword() call, also
// through makeCredentials): lets tests prove that a refused login did no key derivation.
std::uint64_t derivationCount();

// Where a Client takes its salted password from. A cache shared by many logins with the same
// credentials (a session pool's) returns the key it derived before. Called only with an
// iteration count the client accepted; may be called from several threads at once.
class SaltedPasswordSource {
 public:
  virtual ~SaltedPasswordSource() = default;
  // Must return saltedPassword(password, salt, iterations), derived now or kept from before.
  virtual std::string saltedPassword(const std::string& user, const std::string& password,
                                     const std::string& salt, std::uint32_t iterations) = 0;
};

std::string base64Encode(const std::string& raw);
std::optional<std::string> base64Decode(const std::string& text);  // nullopt when malformed
std::string randomBytes(std::size_t n);

// Client half: clientFirst() -> [server-first] -> clientFinal() -> [server-final] ->
// verifyServerFinal().
class Client {
 public:
  // Empty nonce: a random one. `source` may be null (the key is derived for this login alone);
  // it must outlive the Client.
  Client(std::string user, std::string password, std::string nonce = {},
         SaltedPasswordSource* source = nullptr);
  ~Client();                   // wipes the password and the expected server signature
  Client(Client&&) = default;  // not copied: one secret, one owner
  Client& operator=(Client&&) = default;

  std::string clientFirst();
  // Throws ScramError on a malformed server-first message, a nonce that does not extend ours, or
  // an iteration count above kMaxIterations (refused before any key derivation; the message
  // names the count asked for and the cap).
  std::string clientFinal(const std::string& serverFirst);
  // True when the server proved it knows the credentials.
  bool verifyServerFinal(const std::string& serverFinal) const;

 private:
  std::string user_, password_, nonce_, clientFirstBare_;
  SaltedPasswordSource* source_;
  std::string serverSignature_;
};

// Server half. The lookup returns nullopt for an unknown user; the server then goes through the
// same steps with made-up credentials so that neither the reply nor the work tells the two apart.
class Server {
 public:
  using Lookup = std::function<std::optional<Credentials>(const std::string& user)>;
  Server(Lookup lookup, std::string fakeSeed);  // fakeSeed: a per-server secret for made-up salts

  // Throws ScramError on a malformed message.
  std::string serverFirst(const std::string& clientFirst);
  // nullopt when the user is unknown or the proof is wrong (indistinguishable); else server-final.
  // Throws ScramError on a malformed message.
  std::optional<std::string> serverFinal(const std::string& clientFinal);
  const std::string& user() const { return user_; }

 private:
  Lookup lookup_;
  std::string fakeSeed_;
  std::string user_, clientFirstBare_, serverFirst_, nonce_;
  Credentials creds_;
  bool known_ = false;
  bool started_ = false;
};

}  // namespace qxproto::scram
