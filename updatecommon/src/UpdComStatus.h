// Status codes shared by the common library and the client.
//
// APR passes errno values through unchanged, so an APR status of 2 (ENOENT)
// has the same number as UPDATER_NOTHING_TO_UPDATE: test APR results with
// APR_STATUS_IS_*, never compare them with the codes below.
#pragma once

enum : int {
    UPDATER_OK = 0,
    UPDATER_NOTHING_TO_UPDATE = 2, // update cycle: nothing changed
    UPDATER_ENOMEM = 12,           // client: out of memory
    UPDATER_EINVAL = 22,           // client: missing argument, bad input, below log threshold

    UPDCOM_ERR_INIT = 500,     // dependency / libcurl handle cannot be initialised
    UPDCOM_ERR_TRANSFER = 501, // transfer failed
    UPDCOM_ERR_CONNECT = 502,  // name not resolved or connection failed
    UPDCOM_ERR_NOT_INIT = 503, // common library not initialised
    UPDCOM_ERR_ARG = 504,      // required argument missing
    UPDCOM_ERR_NOMEM = 505,    // out of memory
    UPDCOM_ERR_HASH = 506,     // unsupported hash algorithm
    UPDCOM_ERR_HEX = 507,      // malformed hexadecimal text
    UPDCOM_ERR_HTTP_401 = 508, // server answered HTTP 401
    UPDCOM_ERR_HTTP_404 = 509, // server answered HTTP 404
};

// Short English text of one of the codes above; "unknown status" otherwise.
// The returned text is static.
const char *UpdComStatusText(int status);

// True for the download manager's transfer outcomes 500-509.
inline bool UpdComIsDownloadStatus(int status) {
    return status >= 500 && status <= 509;
}
