/*
 * Turns a status code into a short English text by a linear scan of the table below. Any code not
 * listed yields "unknown status", and every text returned is a string literal that callers must
 * not free.
 */
#include "UpdComStatus.h"

namespace {

struct StatusText {
    int status;
    const char *text;
};

// The first match wins; for example 507 gives "malformed hexadecimal text", while 12 and 505 share
// the text "out of memory".
constexpr StatusText kStatusTexts[] = {
    {UPDATER_OK, "success"},
    {UPDATER_NOTHING_TO_UPDATE, "nothing to update"},
    {UPDATER_ENOMEM, "out of memory"},
    {UPDATER_EINVAL, "missing argument or invalid input"},
    {UPDCOM_ERR_INIT, "a dependency or the transfer handle cannot be initialised"},
    {UPDCOM_ERR_TRANSFER, "the transfer failed"},
    {UPDCOM_ERR_CONNECT, "host or proxy not resolved, or connection failed"},
    {UPDCOM_ERR_NOT_INIT, "the common library is not initialised"},
    {UPDCOM_ERR_ARG, "a required argument is missing"},
    {UPDCOM_ERR_NOMEM, "out of memory"},
    {UPDCOM_ERR_HASH, "unsupported hash algorithm"},
    {UPDCOM_ERR_HEX, "malformed hexadecimal text"},
    {UPDCOM_ERR_HTTP_401, "the server answered HTTP 401"},
    {UPDCOM_ERR_HTTP_404, "the server answered HTTP 404"},
};

} // namespace

const char *UpdComStatusText(int status) {
    for (const StatusText &entry : kStatusTexts) {
        if (entry.status == status) {
            return entry.text;
        }
    }
    return "unknown status";
}
