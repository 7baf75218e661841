// The thread's pointer to its session's time account.
#include "dbserver/engine/time_account.h"

namespace qxdb {
namespace {
thread_local TimeAccount* tAccount = nullptr;
}  // namespace

TimeAccount* currentAccount() {
  return tAccount;
}

AccountScope::AccountScope(TimeAccount* account) : previous_(tAccount) {
  tAccount = account;
}
AccountScope::~AccountScope() {
  tAccount = previous_;
}

}  // namespace qxdb
