// The PostgreSQL family: an existing PostgreSQL server, reached through libpq. Its family object
// for the list (families/registry.h). Immutable: any thread.
#pragma once

#include "families/server_family.h"

namespace qxfamilies::postgresql {

const ServerFamily& family();

}  // namespace qxfamilies::postgresql
