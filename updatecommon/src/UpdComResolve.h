// A name lookup that a silent name server cannot hold: the resolver runs on a thread of its
// own, the caller waits a bounded time and gives up at once on a stop.
#pragma once

#include <vector>

struct UpdComResolved {
    int family;                // AF_INET or AF_INET6
    unsigned char address[16]; // network order; the first 4 bytes for AF_INET
};

// Looks name up (family AF_INET, AF_INET6 or AF_UNSPEC) and stores its addresses in
// *addresses. Returns 0; the resolver's status as apr_sockaddr_info_get gives it; APR_TIMEUP
// after timeoutMs; UPDCOM_ERR_TRANSFER when a stop was requested (UpdComStopRequested);
// APR_EBUSY while an earlier, abandoned lookup still runs (threads never pile up behind a
// silent server); or 12 when out of memory. Nothing is stored unless it returns 0.
int UpdComResolve(const char *name, int family, int timeoutMs,
                  std::vector<UpdComResolved> *addresses);

// Lookups whose thread still runs, abandoned ones included.
int UpdComResolvesRunning();
