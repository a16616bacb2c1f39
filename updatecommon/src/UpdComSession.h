// The download manager: update sessions over a lazily made libcurl easy handle.
#pragma once

#include "UpdComUtils.h"

#include <apr_pools.h>

#include <cstddef>

constexpr std::size_t UPDCOM_BODY_MAX = 1000;        // bytes of a body that are kept
constexpr std::size_t UPDCOM_DOWNLOAD_BUFFER = 1024; // size callers give (at least 1001)
constexpr std::size_t UPDCOM_ORIGIN_MAX = 320;       // "scheme://host:port" and its NUL

// Who gave a fetch's final answer, after every redirect it followed.
struct UpdComAnswer {
    long status;                    // HTTP status of the final answer; 0 when none came
    char origin[UPDCOM_ORIGIN_MAX]; // origin of the final URL (UpdComUrlOrigin); "" when unknown
    bool bodyCut;                   // the body was longer than UPDCOM_BODY_MAX: its tail is lost
};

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
// The answer of the session's latest fetch; all zero before the first one and after a fetch
// that never got to a transfer. 503, 504 for a null argument, else 0.
int UpdComSessionLastAnswer(const UpdComSession *session, UpdComAnswer *answer);
// The origin of url: "scheme://host:port" in lower case, the scheme's port filled in when the
// URL names none ("http://Example.ORG/x" -> "http://example.org:80"). 0; 504 for a null
// argument; 501 when url does not parse or its origin does not fit in size bytes.
int UpdComUrlOrigin(const char *url, char *origin, std::size_t size);

// A stop of the process (a signal handler may call these: they only touch a lock-free
// atomic flag). Once requested, a transfer in progress is aborted within about a second
// and no further one starts: UpdComSessionDownload and UpdComSessionSend return 501.
void UpdComRequestStop();
bool UpdComStopRequested();
// Clears the request (tests).
void UpdComClearStop();
