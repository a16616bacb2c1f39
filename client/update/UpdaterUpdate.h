// Address detection, kivo.cache, the device-list query, the DNS change check,
// the update cycle and the update request.
#pragma once

#include "Updater.h"

#include <string>
#include <string_view>

enum UpdaterQueryMode { UPDATER_QUERY_CHECK = 0, UPDATER_QUERY_CYCLE = 1 };

int UpdaterUtilsGetHostAddresses(UpdaterContext *ctx, UpdComSession *session, apr_pool_t *pool);
int UpdaterUtilsCheckHostAddresses(UpdaterContext *ctx, UpdComSession *session, apr_pool_t *pool);
// The iteration's last word when neither address endpoint gave a public address (NOTICE).
void UpdaterLogNoAddress(UpdaterContext *ctx);
void UpdaterUtilsLoadUpdateCache(UpdaterContext *ctx, apr_pool_t *pool);
// Records the iteration's detected addresses as published: prevHostIpv4/6 and kivo.cache.
int UpdaterUtilsCommitHostAddresses(UpdaterContext *ctx, apr_pool_t *pool);
// The device-list query into modMacArray (UpdaterFetchDeviceList).
int UpdaterUtilsGetModKivoMacArray(UpdaterContext *ctx, UpdComSession *session,
                                   UpdaterQueryMode mode, apr_pool_t *pool);
// The device-list query. Check mode stores the host identifier in ctx->hostId; cycle mode
// appends a MacEntry (heap texts, addresses "none") per listed MAC to list. 0; the download
// manager's status when the transfer failed; 22 when the answer is no device list, or in cycle
// mode one longer than the download buffer (nothing appended then); 12 when out of memory
// (the entries appended so far stay).
int UpdaterFetchDeviceList(UpdaterContext *ctx, UpdComSession *session, UpdaterQueryMode mode,
                           apr_array_header_t *list, apr_pool_t *pool);
int UpdaterUtilsCheckIfModKivoMacArrayChanged(UpdaterContext *ctx, apr_pool_t *pool,
                                              unsigned char *changed);

int UpdaterUpdateMacs(UpdaterContext *ctx, UpdComSession *session, apr_pool_t *pool);
int UpdaterBuildUpdateUrl(UpdaterContext *ctx, char **url, apr_pool_t *pool);
// Sends the update request. 0 when the service accepted it; UPDCOM_ERR_HTTP_401 or 404 when
// it refused the account (kivo.cfg and kivo.cache are removed then, and the caller ends the
// process); another status when it failed.
int UpdaterSendUpdate(UpdaterContext *ctx, UpdComSession *session, apr_pool_t *pool);

// Address endpoint answer check: trims trailing CR/white space in place and returns true
// when what is left is a public address of family (AF_INET or AF_INET6).
bool UpdaterUtilsAcceptAddress(char *text, int family);

// What the service's answers are checked against.
// True when addr (an in_addr or in6_addr) can be a router's public address or a LAN device's
// published one: global unicast (2000::/3 for IPv6) and in no entry of IANA's Special-Purpose
// Address Registries that is not globally reachable, the documentation networks 192.0.2.0/24,
// 198.51.100.0/24, 203.0.113.0/24 and 2001:db8::/32 excepted.
bool UpdaterIsPublicAddress(const void *addr, int family);
// True when id can be a host identifier: 1 to 64 printable ASCII characters, none of them
// white space or one that a URL, kivo.cfg or a DNS name would take for syntax.
bool UpdaterIsValidHostId(const char *id);
// True when token is a MAC text: six two-digit hexadecimal groups joined by ":".
bool UpdaterIsMacText(const char *token);

// text as a log line may show it: at most 64 characters followed by "..." when longer,
// unprintable bytes as \xNN, "\" and a double quote escaped.
std::string UpdaterPrintable(std::string_view text);
// text with every form of secret (as it stands, in any case, percent-encoded once or twice,
// or escaped as \xNN) replaced by "********": text itself when it holds none, else a copy in
// pool (null when that fails).
const char *UpdaterMaskSecret(apr_pool_t *pool, const char *text, const char *secret);
// Writes a message to the log, or before the log exists an ERROR or worse to standard
// error, with the password digest masked in every form.
void UpdaterReport(UpdaterContext *ctx, unsigned level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Fetches url (into buffer, or without its body when buffer is null) and believes the
// answer only when it came from base's scheme, host and port (or its https upgrade): an answer from
// any other host (after a redirect) is reported and answers 501, whatever its status. An HTTP error
// status from base's host is reported with the URL when reportStatus is true. Otherwise the
// download manager's result.
int UpdaterServiceFetch(UpdaterContext *ctx, UpdComSession *session, const char *url,
                        const char *base, char *buffer, bool reportStatus);
// Whether an answer from origin came from the service whose own origin is own (both as
// UpdComUrlOrigin writes them): the same origin, or the same host moved from http on port 80
// to https on port 443.
bool UpdaterSameService(const char *own, const char *origin);
