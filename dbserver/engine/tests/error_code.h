// The code of the EngineError a call throws, for tests that expect one.
// Test helper of the dialect engine; pure function.
#pragma once

#include <string>

#include "dbserver/engine/engine.h"

namespace qxdb::enginetest {

// Runs f and returns the code of the EngineError it throws (0 when it throws none); its message
// goes to *message when given.
template <class F>
int errorCode(F&& f, std::string* message = nullptr) {
  try {
    f();
  } catch (const EngineError& e) {
    if (message) *message = e.message();
    return e.code();
  }
  return 0;
}

}  // namespace qxdb::enginetest
