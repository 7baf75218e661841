/*
 * Holds the transport that requests travel over and an on/off flag, and lets the transport be
 * exchanged only while the flag is off.
 */
#include "client/remote_server_engine.h"

#include "client/client_errors.h"
#include "client/database_error.h"
#include "client/transport.h"

namespace qxclient {

void RemoteServerEngine::setTransport(Transport* transport) {
  if (transport == transport_) return;
  if (active()) {
    throw DatabaseError(err::kInvalidState,
                        "Cannot change the transport while the server engine is active.");
  }
  transport_ = transport;
}

void RemoteServerEngine::setActive(bool on) {
  if (on) {
    if (!transport_) throw DatabaseError(err::kInvalidState, "The server engine has no transport.");
    // The transport starts before the flag is set, so an exception from it leaves the flag
    // unchanged.
    if (!transport_->active()) transport_->setActive(true);
  }
  active_.store(on);
}

}  // namespace qxclient
