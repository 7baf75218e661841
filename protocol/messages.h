// The messages of the qxdb wire protocol (grammar in docs/protocol.md) and their codec.
// A client sends requests; the server answers each with exactly one reply carrying the same
// request id, in order. Owned by the protocol layer; plain values and pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/frame.h"
#include "protocol/value.h"

namespace qxproto {

// ---- Requests (client to server) ----
struct Hello {  // first message of a connection
  std::uint32_t magic = kMagic;
  std::uint16_t version = kVersion;
  std::string clientName;
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct LoginStart {  // SCRAM client-first-message
  std::string clientFirst;
  friend bool operator==(const LoginStart&, const LoginStart&) = default;
};
struct LoginFinish {  // SCRAM client-final-message
  std::string clientFinal;
  friend bool operator==(const LoginFinish&, const LoginFinish&) = default;
};
struct ListAliases {
  friend bool operator==(const ListAliases&, const ListAliases&) = default;
};
struct OpenDatabase {
  std::string alias;
  friend bool operator==(const OpenDatabase&, const OpenDatabase&) = default;
};
struct CloseDatabase {
  std::uint32_t db = 0;
  friend bool operator==(const CloseDatabase&, const CloseDatabase&) = default;
};
struct DropTable {
  std::uint32_t db = 0;
  std::string table;
  friend bool operator==(const DropTable&, const DropTable&) = default;
};
struct StartTransaction {
  std::uint32_t db = 0;
  friend bool operator==(const StartTransaction&, const StartTransaction&) = default;
};
struct Commit {
  std::uint32_t db = 0;
  friend bool operator==(const Commit&, const Commit&) = default;
};
struct Rollback {
  std::uint32_t db = 0;
  friend bool operator==(const Rollback&, const Rollback&) = default;
};
struct Execute {
  std::uint32_t db = 0;
  std::string sql;
  std::uint32_t timeoutMs = 0;  // 0: no limit
  friend bool operator==(const Execute&, const Execute&) = default;
};
struct OpenTable {
  std::uint32_t db = 0;
  std::string table;
  bool exclusive = false;
  friend bool operator==(const OpenTable&, const OpenTable&) = default;
};
struct CloseTable {
  std::uint32_t table = 0;
  friend bool operator==(const CloseTable&, const CloseTable&) = default;
};
struct CloseInactive {
  friend bool operator==(const CloseInactive&, const CloseInactive&) = default;
};
struct Ping {  // keep-alive; answered with Ok
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct SetLabel {  // names the session in ReadTimes replies (the load test's worker tag)
  std::string label;
  friend bool operator==(const SetLabel&, const SetLabel&) = default;
};
struct ReadTimes {  // the time accounts of this session, or of every session
  bool every = false;
  friend bool operator==(const ReadTimes&, const ReadTimes&) = default;
};

// ---- Replies (server to client) ----
struct HelloReply {
  std::uint32_t magic = kMagic;
  std::uint16_t version = kVersion;
  std::string serverName;
  friend bool operator==(const HelloReply&, const HelloReply&) = default;
};
struct LoginChallenge {  // SCRAM server-first-message
  std::string serverFirst;
  friend bool operator==(const LoginChallenge&, const LoginChallenge&) = default;
};
struct LoginDone {  // SCRAM server-final-message: the client checks it
  std::string serverFinal;
  friend bool operator==(const LoginDone&, const LoginDone&) = default;
};
struct AliasList {
  std::vector<std::string> names;
  friend bool operator==(const AliasList&, const AliasList&) = default;
};
struct Handle {  // answer to OpenDatabase and OpenTable
  std::uint32_t handle = 0;
  friend bool operator==(const Handle&, const Handle&) = default;
};
struct Ok {
  friend bool operator==(const Ok&, const Ok&) = default;
};
struct Result {  // answer to Execute
  ResultSet rows;
  friend bool operator==(const Result&, const Result&) = default;
};
// Where one session's requests spent their time since it logged in; nanoseconds unless a count.
// busy runs from a request read whole to its reply sent; lock, write and sync lie inside busy
// (the waits for tables' write locks, the storage layer's file writes and syncs); cpu is the
// session thread's processor time, nearly all of it inside busy. queued runs from a request's last
// bytes arriving to the session having read them, client from a reply sent to the next request's
// arrival.
struct SessionTimes {
  std::uint64_t session = 0;
  std::string label;
  std::uint64_t requests = 0;
  std::uint64_t busyNs = 0;
  std::uint64_t cpuNs = 0;
  std::uint64_t lockNs = 0;
  std::uint64_t writeNs = 0;
  std::uint64_t syncNs = 0;
  std::uint64_t writes = 0;
  std::uint64_t syncs = 0;
  std::uint64_t queuedNs = 0;
  std::uint64_t clientNs = 0;
  std::uint64_t readyNs = 0;
  friend bool operator==(const SessionTimes&, const SessionTimes&) = default;
};
struct Times {  // answer to ReadTimes, in order of session
  std::vector<SessionTimes> sessions;
  friend bool operator==(const Times&, const Times&) = default;
};
// Any request can fail with this. Request id 0 is about the connection itself (for example the
// session limit); the server closes the connection after it.
struct Error {
  std::int32_t code = 0;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

using Body = std::variant<Hello, LoginStart, LoginFinish, ListAliases, OpenDatabase, CloseDatabase,
                          DropTable, StartTransaction, Commit, Rollback, Execute, OpenTable,
                          CloseTable, CloseInactive, Ping, SetLabel, ReadTimes, HelloReply,
                          LoginChallenge, LoginDone, AliasList, Handle, Ok, Result, Times, Error>;

struct Message {
  std::uint32_t requestId = 0;
  Body body;
  friend bool operator==(const Message&, const Message&) = default;
};

// Wire code of a message kind (the first payload byte).
std::uint8_t kindOf(const Body& body);
// A short name of the kind, for error texts and logs ("Execute").
const char* kindName(const Body& body);

// The payload (without frame header). Throws ProtocolError when it would exceed kMaxFrameSize.
std::string encode(const Message& m);
// Header + payload, ready to send.
std::string encodeFrame(const Message& m);
// Parses one payload. Throws ProtocolError (err::kProtocol) on anything malformed: unknown kind,
// truncated or trailing bytes, a bad value type, a row of the wrong width. Never reads past the
// input.
Message decode(std::string_view payload);

}  // namespace qxproto
