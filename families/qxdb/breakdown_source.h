// qxdb's time-breakdown source: reads every session's accounts (ReadTimes) through a session
// lent by the workers' pool before and after each script. Owned by the recorder; driver's
// thread only.
#pragma once

#include <memory>

#include "breakdown/source.h"

namespace qxclient {
class SessionPool;
}

namespace qxfamilies::qxdb {

// `pool` (the workers' pool) must outlive the source.
std::unique_ptr<qxbreakdown::Source> accountsSource(qxclient::SessionPool& pool);

}  // namespace qxfamilies::qxdb
