// Owning handle for an APR pool, for the library's own sources.
#pragma once

#include <apr_pools.h>

#include <memory>

struct UpdComPoolDeleter {
    void operator()(apr_pool_t *pool) const { apr_pool_destroy(pool); }
};
using UpdComPoolPtr = std::unique_ptr<apr_pool_t, UpdComPoolDeleter>;
