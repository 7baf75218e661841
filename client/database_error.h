// DatabaseError: the exception every database failure of the client library raises (stands for
// the platform's database error class). Carries the server's code and message, or one of the
// client-side codes of protocol/error_codes.h. Immutable: safe to share between threads.
#pragma once

#include <stdexcept>
#include <string>

namespace qxclient {

class DatabaseError : public std::runtime_error {
 public:
  // what() returns `message` unchanged: the server's own text for server errors.
  DatabaseError(int code, const std::string& message);

  int errorCode() const noexcept { return code_; }

 private:
  int code_;
};

}  // namespace qxclient
