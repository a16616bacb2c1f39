// The kernel's IPv6 neighbour table over rtnetlink.
#pragma once

#include <apr_tables.h>

// Dumps the IPv6 neighbour table into array (MacEntry, texts in the array's pool).
// Returns 0, or 22 when array is null or its elements are not MacEntry; any netlink failure
// writes its message on stderr and ends the process with status 1.
int UpdaterUtilsGetNeighbours(apr_array_header_t *array);
