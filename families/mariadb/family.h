// The MariaDB family: an existing MariaDB server (10.11), reached through Connector/C. Its family
// object for the list (families/registry.h). Immutable: any thread.
#pragma once

#include "families/server_family.h"

namespace qxfamilies::mariadb {

const ServerFamily& family();

}  // namespace qxfamilies::mariadb
