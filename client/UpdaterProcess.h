// The process's signals and privileges, as the start-up and the main loop use them.
#pragma once

#include "Updater.h"

#include <csignal>

class UpdaterEventMonitor;

// Signals: the handlers only set lock-free flags; the main loop acts on them and logs.

// Before the loop's handlers exist: SIGUSR1 and SIGUSR2 must not end a starting kivo, nor a
// closed standard output a running one.
void UpdaterIgnoreHarmlessSignals();
// The main loop's handlers; console tells whether SIGHUP stops (the terminal went away).
void UpdaterInstallLoopHandlers(bool console);
// The signal that asked for the stop, or 0.
int UpdaterStopSignal();
// True once after SIGUSR1 asked for an iteration now.
bool UpdaterTakeRunNow();
// Logs the signals that were ignored since the last call (nothing without a log).
void UpdaterReportIgnoredSignals(UpdComLog *log);
// Sleeps until the time is up, a stop is requested, SIGUSR1 asks for an iteration now or an
// event that can change what is published has settled.
void UpdaterSleepFor(UpdaterContext *ctx, unsigned seconds, UpdaterEventMonitor *events);

// Blocks the loop's signals in the calling thread while it lives, so that a thread made
// meanwhile (the listener) never takes them: they are to interrupt the main thread's sleep.
class UpdaterLoopSignalsBlocked {
  public:
    UpdaterLoopSignalsBlocked();
    ~UpdaterLoopSignalsBlocked();
    UpdaterLoopSignalsBlocked(const UpdaterLoopSignalsBlocked &) = delete;
    UpdaterLoopSignalsBlocked &operator=(const UpdaterLoopSignalsBlocked &) = delete;

  private:
    sigset_t saved_;
};

// Privileges.

// For every thread made from here on: no privilege through exec, an empty bounding set, no
// ambient capabilities.
void UpdaterLimitLaterThreads();
// The listener's thread body (an UpdComThreadFunc; data is the UpdaterContext): it keeps only
// what opening its socket needs and gives that up itself once the socket is open.
int UpdaterListenerMain(void *data);
// The main thread keeps no capability once start-up is done; a failure is logged.
void UpdaterDropMainCapabilities(UpdComLog *log);
