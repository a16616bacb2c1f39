// The process's signals: the handlers only set lock-free flags; the main loop acts on them
// and logs.
#include "UpdaterProcess.h"

#include "UpdaterEvents.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>

namespace {

std::atomic<int> gStopSignal{0};
std::atomic<int> gRunNow{0};
std::atomic<int> gIgnoredHangUp{0};
std::atomic<int> gIgnoredUser2{0};
std::atomic<bool> gConsole{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the flags are set from signal handlers");

// SIGTERM (a service manager's stop), SIGINT (Ctrl-C) and, in the console, SIGHUP (the
// terminal went away) end the loop and run the shutdown; a transfer in progress is aborted.
// A second one ends the process at once.
void OnStopSignal(int signo) {
    if (gStopSignal.load() != 0) {
        signal(signo, SIG_DFL);
        raise(signo);
        return;
    }
    gStopSignal.store(signo);
    UpdComRequestStop();
}

void OnSignal(int signo) {
    switch (signo) {
    case SIGHUP:
        if (gConsole.load()) {
            OnStopSignal(signo);
        } else {
            gIgnoredHangUp.store(1);
        }
        break;
    case SIGUSR1:
        gRunNow.store(1);
        break;
    case SIGUSR2:
        gIgnoredUser2.store(1);
        break;
    default:
        OnStopSignal(signo);
        break;
    }
}

constexpr int kLoopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2};

bool LoopInterrupted() {
    return gStopSignal.load() != 0 || gRunNow.load() != 0;
}

} // namespace

void UpdaterInstallLoopHandlers(bool console) {
    gConsole.store(console);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // Restarted, so that a signal never fails a system call of an iteration; the sleep and
    // the transfers are ended by the flags instead.
    action.sa_flags = SA_RESTART;
    for (int signo : kLoopSignals) {
        sigaction(signo, &action, nullptr);
    }
}

void UpdaterIgnoreHarmlessSignals() {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGUSR1, SIG_IGN);
    signal(SIGUSR2, SIG_IGN);
}

int UpdaterStopSignal() {
    return gStopSignal.load();
}

bool UpdaterTakeRunNow() {
    return gRunNow.exchange(0) != 0;
}

UpdaterLoopSignalsBlocked::UpdaterLoopSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int signo : kLoopSignals) {
        sigaddset(&set, signo);
    }
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

UpdaterLoopSignalsBlocked::~UpdaterLoopSignalsBlocked() {
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

void UpdaterReportIgnoredSignals(UpdComLog *log) {
    if (log == nullptr) {
        return;
    }
    if (gIgnoredHangUp.exchange(0) != 0) {
        UpdComLogWrite(log, UPDCOM_LOG_INFO, "Ignoring SIGHUP: the daemon goes on\n");
    }
    if (gIgnoredUser2.exchange(0) != 0) {
        UpdComLogWrite(log, UPDCOM_LOG_INFO, "Ignoring SIGUSR2\n");
    }
}

void UpdaterSleepFor(UpdaterContext *ctx, unsigned seconds, UpdaterEventMonitor *events) {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signo : kLoopSignals) {
        sigaddset(&signals, signo);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (events->Wait(ctx, deadline, &signals, LoopInterrupted) == UpdaterWake::Signal &&
           !LoopInterrupted()) {
        UpdaterReportIgnoredSignals(ctx != nullptr ? ctx->log : nullptr);
    }
}

void UpdaterSleep(unsigned seconds) {
    UpdaterEventMonitor none;
    UpdaterSleepFor(nullptr, seconds, &none);
}
