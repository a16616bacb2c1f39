// Address detection, kivo.cache, the device-list query, the DNS change check,
// the update cycle and the update request.
#pragma once

#include "Updater.h"

enum UpdaterQueryMode { UPDATER_QUERY_CHECK = 0, UPDATER_QUERY_CYCLE = 1 };

int UpdaterUtilsGetHostAddresses(UpdaterContext *ctx, UpdComSession *session, apr_pool_t *pool);
int UpdaterUtilsCheckHostAddresses(UpdaterContext *ctx, UpdComSession *session, apr_pool_t *pool);
void UpdaterUtilsLoadUpdateCache(UpdaterContext *ctx, apr_pool_t *pool);
// Records the iteration's detected addresses as published: prevHostIpv4/6 and kivo.cache.
int UpdaterUtilsCommitHostAddresses(UpdaterContext *ctx, apr_pool_t *pool);
int UpdaterUtilsGetModKivoMacArray(UpdaterContext *ctx, UpdComSession *session,
                                   UpdaterQueryMode mode, apr_pool_t *pool);
int UpdaterUtilsCheckIfModKivoMacArrayChanged(UpdaterContext *ctx, apr_pool_t *pool,
                                              unsigned char *changed);

int UpdaterUpdateMacs(UpdaterContext *ctx, UpdComSession *session, apr_pool_t *pool);
int UpdaterBuildUpdateUrl(UpdaterContext *ctx, char **url, apr_pool_t *pool);
int UpdaterSendUpdate(UpdaterContext *ctx, UpdComSession *session, apr_pool_t *pool);

// Address endpoint answer check: trims trailing CR/white space in place and returns true
// when what is left is a valid address of family (AF_INET or AF_INET6).
bool UpdaterUtilsAcceptAddress(char *text, int family);
