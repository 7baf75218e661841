// Test helper of the client library's suites: the code of the DatabaseError a call raises.
// Header-only; no state.
#pragma once

#include "client/database_error.h"

namespace qxclient::testing {

// Runs `f`; returns the error code of the DatabaseError it raises, or 0 when it raises none.
template <class F>
int errorCodeOf(F&& f) {
  try {
    f();
  } catch (const DatabaseError& e) {
    return e.errorCode();
  }
  return 0;
}

}  // namespace qxclient::testing
