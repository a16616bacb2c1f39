// What starts an iteration besides the timer and SIGUSR1: the kernel's rtnetlink
// notifications and the advertisement listener's wake-ups. And the main loop's wait, which
// watches them together with the signals.
#pragma once

#include "Updater.h"

#include <chrono>
#include <csignal>
#include <memory>

enum class UpdaterWake {
    Timer,  // the deadline passed
    Event,  // an event that can change what is published has settled
    Signal, // a signal arrived, or interrupted() was already true
};

struct UpdaterEventMonitorImpl;

class UpdaterEventMonitor {
  public:
    UpdaterEventMonitor();
    ~UpdaterEventMonitor();
    UpdaterEventMonitor(const UpdaterEventMonitor &) = delete;
    UpdaterEventMonitor &operator=(const UpdaterEventMonitor &) = delete;

    // Subscribes to link, address, route and neighbour notifications and reads the WAN set.
    // A failure is logged; the timer, the signals and the listener still start iterations.
    // Main thread, after UpdaterInit.
    void Open(UpdaterContext *ctx);

    // After each iteration (rv its result): learns what is published now, so that events
    // that cannot change it start nothing, and replaces kivo.status. intervalSeconds is the
    // time to the next timed iteration (0: none).
    void AfterIteration(UpdaterHandle *handle, int rv, unsigned intervalSeconds);

    // Waits until deadline, until an event that can change what is published has settled,
    // or until a signal arrives. signals are blocked while interrupted() is asked, and
    // unblocked atomically for the wait, so that none is lost between the two. An
    // unopened monitor (ctx may then be null) waits for the deadline and the signals only.
    UpdaterWake Wait(UpdaterContext *ctx, std::chrono::steady_clock::time_point deadline,
                     const sigset_t *signals, bool (*interrupted)());

  private:
    std::unique_ptr<UpdaterEventMonitorImpl> impl_;
};

// Makes the eventfd through which the listener says that a listed device's advertised
// address changed (ctx->listener.naEventFd). Before the listener thread exists. 0 or errno; on
// failure the field stays -1 and advertisements wait for the timer.
int UpdaterEventsCreateNaEventFd(UpdaterContext *ctx);

// Listener side: a listed device's entry in naTable took a new address.
void UpdaterEventsNaChanged(const UpdaterContext *ctx);

// Status file: prints kivo.status below `kivo -s`'s line when it belongs to the instance
// with pid; prints nothing when it is missing or another's.
void UpdaterShowStatusFile(const UpdaterContext *ctx, int pid);
