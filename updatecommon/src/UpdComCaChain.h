// The router flavour's trusted CA chain: the bundle parsed once and kept for the process, so
// that a TLS connection costs a handshake instead of a parse of the whole bundle.
#pragma once

#ifdef KIVO_ROUTER_CA_CHAIN

#include <apr_pools.h>
#include <curl/curl.h>

#include <cstddef>

struct UpdComCaUse; // the bundles one easy handle has handed to its connections

// Makes handle trust the chain parsed from bundle (KIVO_CA_FILE, or else libcurl's built-in
// bundle) instead of a file libcurl would parse per connection. uses is where the handle's
// references are kept (in pool, which outlives the handle); why receives, when a connection
// fails because the bundle cannot be read, a line that names the file. Returns CURLE_OK, or
// what libcurl said when an option could not be set.
CURLcode UpdComCaChainUse(CURL *handle, const char *bundle, UpdComCaUse **uses, apr_pool_t *pool,
                          char *why, std::size_t whySize);

// Drops the references taken for a handle; after curl_easy_cleanup of that handle.
void UpdComCaChainRelease(UpdComCaUse *uses);

// Frees the chain kept for the process; at library termination.
void UpdComCaChainClear();

#endif
