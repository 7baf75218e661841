// SCRAM-SHA-256 on OpenSSL. The messages follow RFC 5802 without channel binding ("n,,"); the
// password is used as UTF-8 bytes as given (no SASLprep: both ends are ours).
#include "protocol/scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <atomic>
#include <vector>

namespace qxproto::scram {
namespace {

// Runs both ends of a SCRAM-SHA-256 login, so that client and server prove knowledge of one
// password without sending it. The calls interlock: clientFirst feeds serverFirst, its reply feeds
// clientFinal, that feeds serverFinal, and verifyServerFinal checks the last reply. Both sides
// keep the exact text of the earlier messages as members and rebuild from it one string that every
// proof and signature covers, so a single changed byte makes the login fail. The helpers above the
// classes hash, escape names, split messages and convert base64. Malformed input mostly throws
// ScramError, while a failed proof is reported through the return value.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kGs2Header[] = "n,,";
constexpr char kChannelBinding[] = "biws";  // base64("n,,")

// Returns 32 raw bytes, not hex. They may include zero bytes, hence the string built from pointer
// and length.
std::string hmac(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len) == nullptr)
    throw ScramError("HMAC failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string sha256(const std::string& data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// Atomic because logins on several threads may derive at once. Nothing else is ordered by it, so
// relaxed access is enough.
std::atomic<std::uint64_t> derivations{0};

// The result is as long as a, and b must be at least that long. Callers pass two 32-byte values;
// serverFinal checks the proof's size before calling this.
std::string xorBytes(const std::string& a, const std::string& b) {
  std::string out(a.size(), '\0');
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = static_cast<char>(a[i] ^ b[i]);
  return out;
}

// The time taken does not depend on where the bytes first differ. Sizes are compared first because
// CRYPTO_memcmp takes one length for both buffers.
bool equalConstantTime(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Comma separates attributes, so it may not appear raw in a name, and the escape sign itself must
// be escaped too: "a=b,c" becomes "a=3Db=2Cc".
std::string escapeName(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == ',')
      out += "=2C";
    else if (c == '=')
      out += "=3D";
    else
      out += c;
  }
  return out;
}

// Inverse of escapeName. An equals sign that starts neither "=2C" nor "=3D" is refused, also when
// the text ends early.
std::string unescapeName(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '=') {
      out += s[i];
      continue;
    }
    if (s.compare(i, 3, "=2C") == 0)
      out += ',';
    else if (s.compare(i, 3, "=3D") == 0)
      out += '=';
    else
      throw ScramError("malformed user name");
    // Skips the two code characters; the loop's own increment passes the equals sign.
    i += 2;
  }
  return out;
}

// Splits "a=x,b=y" and checks the attribute letters are exactly `keys` in order.
std::vector<std::string> attributes(const std::string& msg, const std::string& keys) {
  // With keys "rsi", "r=abc,s=QQ==,i=4096" gives "abc", "QQ==" and "4096"; equals signs inside a
  // value stay. A value may be empty, as in "r=", so callers check for that where it matters.
  std::vector<std::string> values;
  std::size_t pos = 0;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::size_t end = msg.find(',', pos);
    const std::string part =
        msg.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (part.size() < 2 || part[0] != keys[k] || part[1] != '=')
      throw ScramError("malformed SCRAM message");
    values.push_back(part.substr(2));
    if (k + 1 < keys.size()) {
      if (end == std::string::npos) throw ScramError("malformed SCRAM message");
      pos = end + 1;
    } else if (end != std::string::npos) {
      // Text after the last expected attribute is refused, so optional extensions are not
      // accepted.
      throw ScramError("malformed SCRAM message");
    }
  }
  return values;
}

std::string makeNonce() {
  // 18 bytes fill six base64 groups exactly, giving 24 characters without padding and, as the
  // alphabet has none, without a comma.
  return base64Encode(randomBytes(18));
}

// The server's "i=" value, checked against the cap before anything is derived. The count is
// named as sent, so that a number too large for any integer type still reads right.
std::uint32_t acceptedIterations(const std::string& text) {
  // Refusing a leading zero rules out a count of 0 and also makes the number of digits a true
  // measure of size for the next test.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text[0] == '0')
    throw ScramError("malformed iteration count \"" + text + "\" in the server's challenge");
  // The length test must come first: it keeps std::stoul from throwing out_of_range on a very long
  // number.
  if (text.size() > std::to_string(kMaxIterations).size() || std::stoul(text) > kMaxIterations)
    throw ScramError("the server asks for " + text +
                     " iterations of the password hash; this client allows at most " +
                     std::to_string(kMaxIterations));
  return static_cast<std::uint32_t>(std::stoul(text));
}

}  // namespace

// The deliberately slow step: its cost grows with iterations. The result is 32 raw bytes from
// which both the client key and the server key are made.
std::string saltedPassword(const std::string& password, const std::string& salt,
                           std::uint32_t iterations) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  // Counted before the work, so a derivation that fails is included.
  derivations.fetch_add(1, std::memory_order_relaxed);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(out.size()),
                        reinterpret_cast<unsigned char*>(out.data())) != 1)
    throw ScramError("PBKDF2 failed");
  return out;
}

std::uint64_t derivationCount() {
  return derivations.load(std::memory_order_relaxed);
}

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw ScramError("no random bytes");
  return out;
}

// Three bytes become four characters. A remainder is padded: the single byte "A" gives "QQ==", and
// two bytes give three characters and one equals sign.
std::string base64Encode(const std::string& raw) {
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap round for input shorter than two bytes.
  for (; i + 2 < raw.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(raw[i]) << 16) |
                       (static_cast<unsigned char>(raw[i + 1]) << 8) |
                       static_cast<unsigned char>(raw[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i < raw.size()) {
    unsigned v = static_cast<unsigned char>(raw[i]) << 16;
    if (i + 1 < raw.size()) v |= static_cast<unsigned char>(raw[i + 1]) << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < raw.size() ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict decoder: whitespace, missing padding and foreign characters give nullopt. Empty text is
// valid and gives an empty string, so callers that need bytes must test for that.
std::optional<std::string> base64Decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    unsigned v = 0;
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      int d;
      // Padding counts only in the last two places of the last group. Elsewhere the equals sign
      // goes to the alphabet lookup and fails there.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++pad;
        d = 0;
      } else {
        // Once padding has begun, no data may follow: "QQ=A" is refused.
        if (pad > 0) return std::nullopt;
        const char* p = c == '\0' ? nullptr : std::char_traits<char>::find(kB64, 64, c);
        if (p == nullptr) return std::nullopt;
        d = static_cast<int>(p - kB64);
      }
      v = (v << 6) | static_cast<unsigned>(d);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    // Each padding sign drops one output byte: "QQ==" has two, so only the first byte, "A", is
    // kept.
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

// Builds what the server stores for a user. The password itself is not kept: storedKey, a hash of
// the client key, is enough to check a proof, and serverKey signs the server's answer. An empty
// salt asks for 16 random bytes.
Credentials makeCredentials(const std::string& password, std::string salt,
                            std::uint32_t iterations) {
  if (salt.empty()) salt = randomBytes(16);
  const std::string salted = saltedPassword(password, salt, iterations);
  Credentials c;
  c.salt = std::move(salt);
  c.iterations = iterations;
  c.storedKey = sha256(hmac(salted, "Client Key"));
  c.serverKey = hmac(salted, "Server Key");
  return c;
}

Client::Client(std::string user, std::string password, std::string nonce,
               SaltedPasswordSource* source)
    : user_(std::move(user)),
      password_(std::move(password)),
      nonce_(nonce.empty() ? makeNonce() : std::move(nonce)),
      source_(source) {}

// OPENSSL_cleanse is used because a plain memset just before destruction could be optimised away.
Client::~Client() {
  OPENSSL_cleanse(password_.data(), password_.size());
  OPENSSL_cleanse(serverSignature_.data(), serverSignature_.size());
}

// Must run before clientFinal, which signs the text kept here. The "n,," header is left out of
// that text because the signed string does not contain it.
std::string Client::clientFirst() {
  clientFirstBare_ = "n=" + escapeName(user_) + ",r=" + nonce_;
  return kGs2Header + clientFirstBare_;
}

std::string Client::clientFinal(const std::string& serverFirst) {
  const auto v = attributes(serverFirst, "rsi");
  const std::string& nonce = v[0];
  // The nonce must be longer than ours, not merely equal, so that the server has added a part of
  // its own.
  if (nonce.size() <= nonce_.size() || nonce.compare(0, nonce_.size(), nonce_) != 0)
    throw ScramError("server nonce does not extend the client nonce");
  const auto salt = base64Decode(v[1]);
  if (!salt || salt->empty()) throw ScramError("malformed salt");
  const std::uint32_t iterations = acceptedIterations(v[2]);
  // A source, when given, replaces the local derivation and receives the already checked salt and
  // count.
  std::string salted = source_ ? source_->saltedPassword(user_, password_, *salt, iterations)
                               : saltedPassword(password_, *salt, iterations);
  const std::string clientKey = hmac(salted, "Client Key");
  const std::string withoutProof = std::string("c=") + kChannelBinding + ",r=" + nonce;
  const std::string authMessage = clientFirstBare_ + "," + serverFirst + "," + withoutProof;
  const std::string signature = hmac(sha256(clientKey), authMessage);
  // Worked out now, while the salted password is still at hand, so that verifyServerFinal later
  // needs only a comparison.
  serverSignature_ = hmac(hmac(salted, "Server Key"), authMessage);
  OPENSSL_cleanse(salted.data(), salted.size());
  // The client key travels masked by a signature that anyone holding the stored key can compute
  // for this exchange, so the server can unmask it.
  return withoutProof + ",p=" + base64Encode(xorBytes(clientKey, signature));
}

// Returns false, without throwing, for a server error reply, bad base64 or a call before
// clientFinal. The login is not complete for the client until this returns true.
bool Client::verifyServerFinal(const std::string& serverFinal) const {
  if (serverSignature_.empty() || serverFinal.compare(0, 2, "v=") != 0) return false;
  const auto sig = base64Decode(serverFinal.substr(2));
  return sig && equalConstantTime(*sig, serverSignature_);
}

// The made-up salts depend on fakeSeed, so two Server objects give an unknown name the same salt
// only when built with the same seed.
Server::Server(Lookup lookup, std::string fakeSeed)
    : lookup_(std::move(lookup)), fakeSeed_(std::move(fakeSeed)) {}

std::string Server::serverFirst(const std::string& clientFirst) {
  if (started_) throw ScramError("login already started");
  if (clientFirst.compare(0, 3, kGs2Header) != 0) throw ScramError("unsupported SCRAM header");
  clientFirstBare_ = clientFirst.substr(3);
  const auto v = attributes(clientFirstBare_, "nr");
  user_ = unescapeName(v[0]);
  if (v[1].empty() || v[1].find(',') != std::string::npos) throw ScramError("malformed nonce");
  // The made-up credentials are derived for every user, known or not, so that the work done
  // does not tell the two apart. They are stable per user name: repeated probes see one salt.
  Credentials fake;
  // Cut to 16 bytes, the length makeCredentials uses for its random salts.
  fake.salt = hmac(fakeSeed_, "salt:" + user_).substr(0, 16);
  fake.iterations = kDefaultIterations;
  fake.storedKey = hmac(fakeSeed_, "stored:" + user_);
  fake.serverKey = hmac(fakeSeed_, "server:" + user_);
  auto found = lookup_(user_);
  known_ = found.has_value();
  creds_ = known_ ? std::move(*found) : std::move(fake);
  // The client's part comes first because clientFinal checks it as a prefix; the fresh server part
  // makes a recorded final message useless in another login.
  nonce_ = v[1] + makeNonce();
  serverFirst_ =
      "r=" + nonce_ + ",s=" + base64Encode(creds_.salt) + ",i=" + std::to_string(creds_.iterations);
  started_ = true;
  return serverFirst_;
}

std::optional<std::string> Server::serverFinal(const std::string& clientFinal) {
  if (!started_) throw ScramError("login not started");
  const auto v = attributes(clientFinal, "crp");
  if (v[0] != kChannelBinding) throw ScramError("unsupported channel binding");
  const auto proof = base64Decode(v[2]);
  if (!proof || proof->size() != SHA256_DIGEST_LENGTH) throw ScramError("malformed proof");
  // Removes the proof, which cannot cover itself: "c=biws,r=abc,p=XYZ" leaves "c=biws,r=abc".
  // attributes has already made sure that p is the last attribute.
  const std::string withoutProof = clientFinal.substr(0, clientFinal.rfind(",p="));
  const std::string authMessage = clientFirstBare_ + "," + serverFirst_ + "," + withoutProof;
  // Same work whether or not the user exists and whatever the nonce: only the outcome differs.
  const std::string clientKey = xorBytes(*proof, hmac(creds_.storedKey, authMessage));
  // Unmasking gives the client key only if the client knew it. Hashing it must then give
  // storedKey, so the server needs no password here.
  const bool proofOk = equalConstantTime(sha256(clientKey), creds_.storedKey);
  const bool nonceOk = v[1] == nonce_;
  const std::string serverSignature = hmac(creds_.serverKey, authMessage);
  // Cleared on success and failure alike, so another attempt has to start with serverFirst and
  // gets a new nonce.
  started_ = false;
  // known_ is needed as well, so that made-up credentials can never log anyone in. The caller gets
  // the same nullopt for an unknown user, a wrong password and a wrong nonce.
  if (!(known_ && proofOk && nonceOk)) return std::nullopt;
  return "v=" + base64Encode(serverSignature);
}

}  // namespace qxproto::scram
