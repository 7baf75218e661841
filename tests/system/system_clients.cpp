#include "tests/system/system_clients.h"

#include "families/qxdb/family.h"
#include "protocol/scram.h"

namespace qxsystest {
namespace {

std::string hex(const std::string& s, const char* digits) {
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

ClientChain::ClientChain(std::uint16_t port, const std::string& password, const std::string& user) {
  transport.setConnectionFactory(qxfamilies::qxdb::openConnection);
  transport.setServerName("qxdb@127.0.0.1");
  transport.setPort(port);
  transport.setTimeout(15000);
  transport.setLostConnectionTimeout(15000);
  engine.setTransport(&transport);
  session.setServerEngine(&engine);
  session.setBeepOnLoginError(false);
  session.setUserName(user);
  session.setPassword(password);
  session.setActive(true);
  database.setSession(&session);
  database.setAliasName("Bench");
}

ClientChain::~ClientChain() {
  try {
    database.setActive(false);
    session.setActive(false);
    engine.setActive(false);
    transport.setActive(false);
  } catch (...) {
    // The server may be gone on purpose (killed by the test): nothing to close then.
  }
}

qxproto::ResultSet ClientChain::run(const std::string& sql) {
  qxclient::Query q;
  q.setDatabase(&database);
  q.setSql(sql);
  q.open();
  return q.resultSet();
}

bool containsSecret(const std::string& haystack, const std::string& password) {
  if (haystack.find(password) != std::string::npos) return true;
  if (haystack.find(hex(password, "0123456789abcdef")) != std::string::npos) return true;
  if (haystack.find(hex(password, "0123456789ABCDEF")) != std::string::npos) return true;
  // base64 of the password at each of the three alignments it can have inside a longer text;
  // the characters touched by the neighbouring bytes are cut off.
  for (std::size_t lead = 0; lead < 3; ++lead) {
    const std::string enc = qxproto::scram::base64Encode(std::string(lead, '\0') + password);
    const std::size_t from = (lead * 8 + 5) / 6;
    const std::size_t stable = (password.size() + lead) / 3 * 4;
    if (stable > from + 4 && haystack.find(enc.substr(from, stable - from)) != std::string::npos)
      return true;
  }
  return false;
}

}  // namespace qxsystest
