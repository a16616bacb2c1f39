// The advertisement listener's pieces that tests and fuzzers reach directly.
#pragma once

#include "Updater.h"

#include <cstddef>

// Handles one received frame of frameLen bytes as the listener does: checks it, makes the
// target and MAC texts and stores a new or changed address in ctx->naTable under
// ctx->naLock (keys and values heap copies). Only the first 86 bytes are looked at, and
// bytes beyond frameLen read as zero, so a short frame may come from any buffer. Returns 0
// when the frame was an advertisement (stored or deliberately ignored) and 22 when it failed
// a check (logged at DEBUG); nothing in the table changes then. Call from one thread at a
// time: only the listener writes naTable.
int UpdaterHandleNaFrame(UpdaterContext *ctx, const unsigned char *frame, size_t frameLen);
