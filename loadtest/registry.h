// FClients: the thread-safe list of TClient records of a test run, with the two worker callbacks
// and the error check. Owned by the driver (the window's field). Every operation on the records
// holds the one lock for its whole duration; the workers' callbacks run in their own threads.
// Readers get a copy: the window is never called with the lock held (it may handle an event
// that reads the registry while it is being called).
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "scoring/tclient.h"
#include "sync/mutex.h"

namespace qxloadtest {

// The load test names the record and its key as its own: the workers and the driver fill them in.
using qxscoring::TClient;
using qxscoring::workerUid;

class WindowPort;

class ClientRegistry {
 public:
  ClientRegistry() = default;
  ClientRegistry(const ClientRegistry&) = delete;
  ClientRegistry& operator=(const ClientRegistry&) = delete;

  // Appends one record (duplicates accepted, nothing searched). Records are never removed.
  void Add(TClient record);

  // Result callback: sets Time of every record whose Host equals UID (exact), then, still under
  // the lock, logs "Result " + UID with the result (two decimals). Runs in a worker's thread.
  void OnGetThreadResult(long double aResult, const std::string& UID);

  // Error callback: sets Error of every record whose Host equals UID. Logs nothing.
  void OnThreadError(const std::string& message, const std::string& UID);

  // Appends "<Host>: <Error>" to the Errors page for every record with an error, letting the
  // window process its events after each line; true when there was at least one. Walks a copy
  // taken under the lock and calls the window with no lock held. Main thread.
  bool CheckErrors(WindowPort& window);

  // A copy of every record, in order (what the chart builder and every other reader walk).
  std::vector<TClient> snapshot() const;
  std::size_t size() const;

 private:
  mutable qxsync::Mutex mutex_;
  std::deque<TClient> records_ GUARDED_BY(mutex_);  // deque: appends never move records
};

}  // namespace qxloadtest
