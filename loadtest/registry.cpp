// FClients. The walks do not stop at the first match: duplicates are accepted, and every record
// with the UID gets the value.
#include "loadtest/registry.h"

#include "loadtest/window_port.h"
#include "logging/codesite.h"
#include "sync/mutex.h"

namespace qxloadtest {

void ClientRegistry::Add(TClient record) {
  qxsync::MutexLock lock(mutex_);
  records_.push_back(std::move(record));
}

void ClientRegistry::OnGetThreadResult(long double aResult, const std::string& UID) {
  {
    qxsync::MutexLock lock(mutex_);
    for (TClient& c : records_) {
      if (c.Host == UID) c.Time = aResult;
    }
  }
  // Sent after the lock is let go: the logger's socket is no place to hold the other workers up.
  qxlog::CodeSite.Send("Result " + UID, aResult, 2);
}

void ClientRegistry::OnThreadError(const std::string& message, const std::string& UID) {
  qxsync::MutexLock lock(mutex_);
  for (TClient& c : records_) {
    if (c.Host == UID) c.Error = message;
  }
}

bool ClientRegistry::CheckErrors(WindowPort& window) {
  bool any = false;
  // No worker runs now, so the copy is the whole outcome; the events handled after each line
  // may read the registry themselves.
  for (const TClient& c : snapshot()) {
    if (c.Error.empty()) continue;
    window.appendError(c.Host + ": " + c.Error);
    any = true;
    window.processEvents();
  }
  return any;
}

std::vector<TClient> ClientRegistry::snapshot() const {
  qxsync::MutexLock lock(mutex_);
  return std::vector<TClient>(records_.begin(), records_.end());
}

std::size_t ClientRegistry::size() const {
  qxsync::MutexLock lock(mutex_);
  return records_.size();
}

}  // namespace qxloadtest
