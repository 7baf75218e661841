/*
 * Computes the client's messages of a SCRAM-SHA-256 login and checks the server's closing proof.
 * The calls must come in the order clientFirst(), clientFinal(), verifyServerFinal(), since each
 * uses what the one before stored: the nonce and the bare first message, then the signature
 * expected from the server. The password itself is never put in a message; only a proof derived
 * from it is. A failed check throws a protocol DatabaseError.
 */
#include "client/scram_login.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "client/database_error.h"
#include "client/login_cache.h"
#include "protocol/error_codes.h"
#include "protocol/scram.h"

namespace qxclient {
namespace {

using Bytes = LoginCache::Bytes;

[[noreturn]] void fail(const std::string& what) {
  throw DatabaseError(qxproto::err::kProtocol, "Login failed: " + what);
}

Bytes hmac(const Bytes& key, const std::string& data) {
  // Sized for the largest digest and then cut to the length written, 32 bytes for SHA-256.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &n)) {
    fail("HMAC failed");
  }
  out.resize(n);
  return out;
}

std::string asString(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// Commas separate attributes and '=' starts an escape, so both are replaced: "a=b,c" becomes
// "a=3Db=2Cc".
std::string escapeName(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '=')
      out += "=3D";
    else if (c == ',')
      out += "=2C";
    else
      out += c;
  }
  return out;
}

// The value of attribute `key` ("r", "s", "i", "v", "e") in a comma-separated SCRAM message.
std::string attribute(const std::string& message, char key) {
  // Only the first two characters of each part are tested, so '=' padding inside a base64 value
  // does no harm. A missing attribute and an empty one both give "".
  std::size_t pos = 0;
  while (pos <= message.size()) {
    std::size_t end = message.find(',', pos);
    if (end == std::string::npos) end = message.size();
    if (end - pos >= 2 && message[pos] == key && message[pos + 1] == '=') {
      return message.substr(pos + 2, end - pos - 2);
    }
    pos = end + 1;
  }
  return {};
}

}  // namespace

ScramLogin::ScramLogin(std::string user, std::string password, LoginCache* cache)
    : user_(std::move(user)), password_(std::move(password)), cache_(cache) {}

ScramLogin::~ScramLogin() {
  // OPENSSL_cleanse() is used because the compiler may drop a plain memset() on memory about to be
  // freed.
  OPENSSL_cleanse(password_.data(), password_.size());
  OPENSSL_cleanse(expectedServerSignature_.data(), expectedServerSignature_.size());
}

std::string ScramLogin::clientFirst() {
  // 18 bytes encode to 24 base64 characters without padding, and base64 contains no comma that
  // would split the message.
  nonce_ = qxproto::scram::base64Encode(qxproto::scram::randomBytes(18));
  clientFirstBare_ = "n=" + escapeName(user_) + ",r=" + nonce_;
  // The "n,," prefix is sent but not stored, because the signed text in clientFinal() starts with
  // the bare message.
  return "n,," + clientFirstBare_;
}

std::string ScramLogin::clientFinal(const std::string& serverFirst) {
  const std::string nonce = attribute(serverFirst, 'r');
  const std::string saltText = attribute(serverFirst, 's');
  const std::string iterText = attribute(serverFirst, 'i');
  // The server must append at least one character; our nonce returned unchanged is refused too.
  if (nonce.size() <= nonce_.size() || nonce.compare(0, nonce_.size(), nonce_) != 0) {
    fail("the server's nonce does not extend ours");
  }
  auto salt = qxproto::scram::base64Decode(saltText);
  if (!salt || salt->empty()) fail("malformed salt");
  // Nine digits at most, so the value stays below 2^32 and std::stoul() cannot throw for range.
  if (iterText.empty() || iterText.size() > 9 ||
      iterText.find_first_not_of("0123456789") != std::string::npos) {
    fail("malformed iteration count");
  }
  const auto iterations = static_cast<std::uint32_t>(std::stoul(iterText));
  const Bytes saltBytes(salt->begin(), salt->end());

  Bytes salted = cache_ ? cache_->saltedPassword(user_, password_, saltBytes, iterations)
                        : LoginCache::derive(password_, saltBytes, iterations);
  const Bytes clientKey = hmac(salted, "Client Key");
  Bytes storedKey(SHA256_DIGEST_LENGTH);
  SHA256(clientKey.data(), clientKey.size(), storedKey.data());

  const std::string withoutProof = "c=biws,r=" + nonce;
  // Both sides sign this exact text, so `serverFirst` goes in as received, not rebuilt from its
  // attributes.
  const std::string authMessage = clientFirstBare_ + "," + serverFirst + "," + withoutProof;
  const Bytes signature = hmac(storedKey, authMessage);
  Bytes proof(clientKey.size());
  // The server, holding the stored key, computes the same signature, XORs it out of the proof to
  // get the client key, and checks that its hash is the stored key.
  for (std::size_t i = 0; i < proof.size(); ++i) proof[i] = clientKey[i] ^ signature[i];

  // Must precede the wipe of `salted`, from which the server key is derived.
  expectedServerSignature_ = asString(hmac(hmac(salted, "Server Key"), authMessage));
  OPENSSL_cleanse(salted.data(), salted.size());
  return withoutProof + ",p=" + qxproto::scram::base64Encode(asString(proof));
}

void ScramLogin::verifyServerFinal(const std::string& serverFinal) const {
  auto sig = qxproto::scram::base64Decode(attribute(serverFinal, 'v'));
  // The empty check makes verification fail when clientFinal() has not completed.
  if (expectedServerSignature_.empty() || !sig || *sig != expectedServerSignature_) {
    fail("the server did not prove that it knows the credentials");
  }
}

}  // namespace qxclient
