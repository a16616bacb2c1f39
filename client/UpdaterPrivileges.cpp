// The process's privileges. Once start-up has opened what needs privilege, nothing needs
// any: the data files and the pid file are root's own (uid 0 without CAP_DAC_OVERRIDE still
// writes them), the neighbour dump and the transfers need none. Capabilities belong to each
// thread, so every thread drops its own: the main thread here, the listener on its own thread.
#include "UpdaterProcess.h"

#include "UpdaterLan.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr uint64_t Cap(int cap) {
    return uint64_t{1} << cap;
}

// The listener needs these only until its socket is open and sized.
constexpr uint64_t kListenerCaps = Cap(CAP_NET_RAW) | Cap(CAP_NET_ADMIN);

// Sets the calling thread's effective and permitted sets to what it has of keep and clears
// its inheritable set. 0 or errno.
int SetThreadCapabilities(uint64_t keep) noexcept {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return errno;
    }
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
        uint32_t part = static_cast<uint32_t>(keep >> (32 * i)) & data[i].permitted;
        data[i].permitted = part;
        data[i].effective = part;
        data[i].inheritable = 0;
    }
    if (syscall(SYS_capset, &header, data) != 0) {
        return errno;
    }
    return 0;
}

} // namespace

// Without CAP_SETPCAP the bounding set stays; that only matters to an exec, which
// no_new_privs already disarms.
void UpdaterLimitLaterThreads() {
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
#ifdef PR_CAP_AMBIENT
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
#endif
    for (int cap = 0; cap < 64; ++cap) {
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL) {
            break;
        }
    }
}

int UpdaterListenerMain(void *data) {
    SetThreadCapabilities(kListenerCaps);
    return UpdaterRecvNA(data);
}

void UpdaterDropMainCapabilities(UpdComLog *log) {
    int rv = SetThreadCapabilities(0);
    if (rv != 0) {
        UpdComLogWrite(log, UPDCOM_LOG_ERROR, "Cannot drop capabilities: %s\n", strerror(rv));
    }
}
