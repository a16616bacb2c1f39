// Address detection, kivo.cache, the device-list query, the DNS change check,
// the update cycle and the update request.
#pragma once

#include "Updater.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

enum UpdaterQueryMode { UPDATER_QUERY_CHECK = 0, UPDATER_QUERY_CYCLE = 1 };

// The address endpoints: stores each public address that an endpoint answered in observed.
// 0, or 12.
int UpdaterUtilsGetHostAddresses(UpdaterContext *ctx, UpdComSession *session, Observed *observed,
                                 apr_pool_t *pool);
// The iteration's address step: asks sources for the addresses (kivo.cache is removed when
// that fails); 22 when none was detected and kivo.cache is missing, so that there is nothing
// to compare with.
int UpdaterUtilsCheckHostAddresses(UpdaterContext *ctx, UpdaterSources *sources, Observed *observed,
                                   apr_pool_t *pool);
// The iteration's last word when neither address endpoint gave a public address (NOTICE).
void UpdaterLogNoAddress(UpdaterContext *ctx);
// Loads kivo.cache into published's host addresses and its text into *text (empty when the
// file is missing or unreadable).
void UpdaterUtilsLoadUpdateCache(UpdaterContext *ctx, Published *published, std::string *text,
                                 apr_pool_t *pool);
// kivo.cache's text for published: "IPv4;IPv6", "none" where nothing was published; empty
// when nothing was published at all.
std::string UpdaterUpdateCacheText(const Published &published);
// Writes kivo.cache from published when its text differs from *written or the file is
// missing; *written follows a successful write. 0 or the write's status.
int UpdaterUtilsCommitHostAddresses(UpdaterContext *ctx, const Published &published,
                                    std::string *written, apr_pool_t *pool);
// The device-list query. Check mode stores the host identifier in ctx->hostId (macs may be
// null); cycle mode stores the listed MACs in *macs. 0; the download manager's status when
// the transfer failed; 22 when the answer is no device list, or in cycle mode one longer than
// the download buffer; 12. Nothing is stored on failure.
int UpdaterUtilsGetModKivoMacArray(UpdaterContext *ctx, UpdComSession *session,
                                   UpdaterQueryMode mode, std::vector<std::string> *macs,
                                   apr_pool_t *pool);
int UpdaterUtilsCheckIfModKivoMacArrayChanged(UpdaterContext *ctx, apr_pool_t *pool,
                                              unsigned char *changed);

// The iteration's device step: the DNS change check, the device list (kivo.mac removed when
// it changed, the list asked for when kivo.mac is missing), the neighbours and the merge,
// into observed. 0 or the failed step's status.
int UpdaterUpdateMacs(UpdaterContext *ctx, UpdaterSources *sources, const Published &published,
                      Observed *observed, apr_pool_t *pool);
// Sends request through sources and logs the outcome. 0 when the service accepted it;
// UPDCOM_ERR_HTTP_401 or 404 when it refused the account (kivo.cfg and kivo.cache are removed
// then, and the caller ends the process); another status when it failed.
int UpdaterSendUpdate(UpdaterContext *ctx, UpdaterSources *sources, const UpdaterRequest &request);
// The update options of ctx's account.
UpdaterUpdateOptions UpdaterOptionsOf(const UpdaterContext *ctx);

// The daemon's own sources: the service through session, the kernel's neighbour table and
// the listener's naTable. Texts of an iteration in pool.
std::unique_ptr<UpdaterSources> UpdaterMakeLiveSources(UpdaterContext *ctx, UpdComSession *session,
                                                       apr_pool_t *pool);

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
