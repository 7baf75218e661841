// EngineError: a failure of the dialect engine that travels to the client as code + message
// (codes in protocol/error_codes.h). Every stage of the engine raises it, the values' arithmetic
// included, so it sits below them all. A plain value: any thread.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace qxdb {

class EngineError : public std::exception {
 public:
  EngineError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  int code() const { return code_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  int code_;
  std::string message_;
};

}  // namespace qxdb
