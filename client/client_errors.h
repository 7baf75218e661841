// Error codes that only the client library raises (misuse of a component in its current state,
// a missing field), beside the wire codes of protocol/error_codes.h. Constants only.
#pragma once

namespace qxclient::err {

inline constexpr int kInvalidState = 11110;  // a setting or call refused in the current state
inline constexpr int kNoSuchField = 11111;   // fieldByName: no column of that name
inline constexpr int kBadValue = 11112;      // a value that cannot be converted as asked
// The TLS the settings ask for cannot be had: a server without TLS under require, a certificate
// not trusted or for another host under the verify modes, an unreadable CA file, a server type
// without TLS.
inline constexpr int kTls = 11113;
// A node list that is not ready nodes of one cluster (client/cluster_node.h, clusterProblem).
inline constexpr int kClusterNotReady = 11114;
// A server error with no code of ours; its text carries the server's own code (an SQLSTATE, an
// error number).
inline constexpr int kServerError = 11120;

}  // namespace qxclient::err
