// The advertisement listener's pieces that tests and fuzzers reach directly.
#pragma once

#include "Updater.h"

#include <cstddef>

// Handles one received Ethernet frame of frameLen bytes as the listener does: validates the
// advertisement (RFC 4861 7.1.2), makes the target and MAC texts (the MAC from the target
// link-layer address option, else from the Ethernet source) and stores a new or changed
// address of a listed MAC in ctx->naTable under ctx->naLock (keys and values heap copies).
// Nothing beyond frameLen is read. Returns 0 when the frame was a valid advertisement (stored
// or deliberately ignored) and 22 when it failed a check (logged at DEBUG); nothing in the
// table changes then. The interface it came from is the caller's to check. Call from one
// thread at a time: only the listener writes naTable.
int UpdaterHandleNaFrame(UpdaterContext *ctx, const unsigned char *frame, size_t frameLen);
