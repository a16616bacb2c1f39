// The download manager's body handling, reachable by tests and fuzzers only.
#pragma once

#include "UpdComSession.h"

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

// Transfer limits: no fetch may hang the main loop or follow redirects for ever.
constexpr long UPDCOM_CONNECT_TIMEOUT = 15;  // seconds
constexpr long UPDCOM_TRANSFER_TIMEOUT = 30; // seconds, the whole transfer
constexpr long UPDCOM_MAX_REDIRECTS = 10;

// The first UPDCOM_BODY_MAX bytes of a response body, always NUL-terminated.
struct UpdComBody {
    char text[UPDCOM_BODY_MAX + 1];
    uint32_t count;
    bool cut; // bytes beyond the first UPDCOM_BODY_MAX came and were dropped
};

// libcurl's write callback: keeps what fits in body (a UpdComBody) and drops the rest.
// Always returns size * count, so a long body never aborts the transfer.
size_t UpdComBodySink(char *data, size_t size, size_t count, void *body) noexcept;

// Cuts body's text at its last line feed and copies it with its NUL into buffer, which
// holds at least UPDCOM_BODY_MAX + 1 bytes.
void UpdComBodyHandOut(UpdComBody *body, char *buffer);

// Frees the easy handle kept between sessions (and with it its connections); at library
// termination, before the share and libcurl go.
void UpdComSessionTerminate();

// The process's libcurl share (TLS sessions), made by UpdComInit and ended by
// UpdComTerminate; null before, after, or when it could not be made.
CURLSH *UpdComCurlShare();
