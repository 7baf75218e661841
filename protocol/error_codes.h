// Numeric error codes that travel in error replies and surface in the client as the
// database error's code. Codes and texts are those the load-test tool counts on.
#pragma once

namespace qxproto::err {

inline constexpr int kNoSuchTable = 10024;          // "Table does not exist."
inline constexpr int kInvalidUserPassword = 10036;  // wrong user name or password
inline constexpr int kRecordLocked = 10241;         // "Record locked by another user."
inline constexpr int kLockTimeout = 10249;          // "Lock time out."
inline constexpr int kDeadlock =
    10255;  // "A deadlock was detected. You need to rollback this transaction."
inline constexpr int kTimeout =
    15461;  // "The operation could not be completed in the allotted time."

// Codes of our own (not fixed by the tool): grouped by where they arise.
inline constexpr int kProtocol = 11001;         // malformed message, bad handshake
inline constexpr int kFrameTooLarge = 11002;    // frame over the size limit
inline constexpr int kTooManySessions = 11003;  // server's session limit reached
inline constexpr int kNotLoggedIn = 11004;      // request before a successful login
inline constexpr int kUnknownAlias = 11005;     // alias not served by this server
inline constexpr int kBadHandle = 11006;        // database or table handle not open
inline constexpr int kLoginTimeout = 11007;     // no login within the server's login time-out
inline constexpr int kLostConnection = 11101;   // client side: connection lost or refused
inline constexpr int kConnectTimeout = 11102;   // client side: no connection within Timeout
inline constexpr int kSqlSyntax = 12001;        // syntax error (message names line and column)
inline constexpr int kSqlUnknownName = 12002;   // unknown table, column or variable
inline constexpr int kSqlType = 12003;          // type error
inline constexpr int kSqlDivisionByZero = 12004;
inline constexpr int kSqlTableExists = 12005;
inline constexpr int kSqlConstraint = 12006;
inline constexpr int kSqlTransaction = 12007;  // commit/rollback without a transaction, nesting
inline constexpr int kInternal = 19999;        // unexpected failure inside the server

}  // namespace qxproto::err
