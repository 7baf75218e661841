// A raw blocking connection to qxdb for the server's tests: handshake, SCRAM login, any request
// one at a time, and the raw frames a well-behaved client never sends (a missing handshake, bad
// bytes, a vanishing client). One WireClient is used by one thread at a time. Programs use the
// client library (client/) instead.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/messages.h"

namespace qxtestsupport {

// An error reply of the server, or a local connection failure (err::kLostConnection).
class WireError : public std::runtime_error {
 public:
  WireError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

class WireClient {
 public:
  // Connects and does the handshake (unless handshake is false: for tests of a raw stream).
  // Throws WireError (the server's refusal, or err::kLostConnection when there is no server).
  WireClient(const std::string& host, std::uint16_t port, bool handshake = true);

  // SCRAM-SHA-256; throws WireError (10036 on a wrong user or password).
  void login(const std::string& user, const std::string& password);

  // Sends a request and returns its reply; an Error reply throws WireError.
  qxproto::Body request(qxproto::Body body);

  std::vector<std::string> listAliases();
  std::uint32_t openDatabase(const std::string& alias);
  qxproto::ResultSet execute(std::uint32_t db, const std::string& sql, std::uint32_t timeoutMs = 0);

  // Raw access for tests: bytes as they are, and the next message (nullopt at end of stream).
  void sendRaw(const std::string& bytes);
  std::optional<qxproto::Message> readMessage();
  // Waits until there is something to read (or the end of the stream); false after timeoutMs.
  bool waitForInput(int timeoutMs);
  // Drops the connection at once (RST), as a vanishing client does.
  void abort();

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::uint32_t nextId_ = 1;
};

}  // namespace qxtestsupport
