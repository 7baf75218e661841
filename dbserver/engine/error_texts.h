// The error codes and texts the engine reports; the conflict texts are the ones the load-test
// tool's clients know. Owned by the dialect engine; plain functions, safe from any thread.
#pragma once

#include <string>

#include "dbserver/engine/engine.h"
#include "protocol/error_codes.h"

namespace qxdb::msg {

namespace err = qxproto::err;

inline EngineError noSuchTable() {
  return {err::kNoSuchTable, "Table does not exist."};
}
inline EngineError lockTimeout() {
  return {err::kLockTimeout, "Lock time out."};
}
inline EngineError deadlock() {
  return {err::kDeadlock, "A deadlock was detected. You need to rollback this transaction."};
}
inline EngineError timeout() {
  return {err::kTimeout, "The operation could not be completed in the allotted time."};
}
inline EngineError cancelled() {
  return {err::kTimeout, "The operation was cancelled."};
}
inline EngineError unknownAlias(const std::string& alias) {
  return {err::kUnknownAlias, "Alias '" + alias + "' does not exist."};
}
inline EngineError badHandle() {
  return {err::kBadHandle, "Invalid database or table handle."};
}

}  // namespace qxdb::msg
