// The download manager: update sessions over a lazily made libcurl easy handle.
#pragma once

#include "UpdComUtils.h"

#include <apr_pools.h>

#include <cstddef>

constexpr std::size_t UPDCOM_BODY_MAX = 1000;        // bytes of a body that are kept
constexpr std::size_t UPDCOM_DOWNLOAD_BUFFER = 1024; // size callers give (at least 1001)

struct UpdComDownloader;

struct UpdComSession {
    const UpdateData *settings;
    UpdComDownloader *downloader;
    UpdComLogCallback logCallback;
    apr_pool_t *pool;       // unmanaged root pool
    apr_pool_t *parentPool; // child of pool, parent of the channel's pool
};

// 503 library not initialised, 504 null place/settings, 505 out of memory, else 0.
int UpdComSessionCreate(UpdComSession **session, const UpdComLogCallback *logCallback,
                        const UpdateData *settings);
// 503, 504 for an empty place, else 0 and *session = null.
int UpdComSessionDestroy(UpdComSession **session);
// Fetches url; on 0 buffer (>= 1001 bytes) holds the first 1000 body bytes cut at their
// last line feed. On failure the buffer is untouched.
int UpdComSessionDownload(UpdComSession *session, const char *url, char *buffer);
// As UpdComSessionDownload without handing out the body.
int UpdComSessionSend(UpdComSession *session, const char *url);

// A stop of the process (a signal handler may call these: they only touch a lock-free
// atomic flag). Once requested, a transfer in progress is aborted within about a second
// and no further one starts: UpdComSessionDownload and UpdComSessionSend return 501.
void UpdComRequestStop();
bool UpdComStopRequested();
// Clears the request (tests).
void UpdComClearStop();
