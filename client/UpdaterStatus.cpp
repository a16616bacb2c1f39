// kivo.status: what the last iteration did and what is published, for programs and for
// `kivo -s`.
#include "UpdaterEvents.h"
#include "UpdaterEventsInternal.h"

#include <apr_hash.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <net/if.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ReadSmallFile stops before a read that would take the text past 64 KiB and keeps what it already
// has, so an oversized file yields only its leading chunks and the lines after them are never
// parsed.
constexpr size_t kStatusLimit = 64 * 1024;
constexpr const char *kNone = "none";

// Printable ASCII up to the first byte that is not; a space is kept only where asked.
std::string Clean(std::string_view text, bool spaces) {
    std::string out;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        // Truncates rather than skips: "eth0 x" with spaces false gives "eth0", and a value
        // holding a newline ends there, so each value stays on one line and ParseLines cannot read
        // part of it as another key.
        if (u < 0x20 || u > 0x7E || (!spaces && u == ' ')) {
            break;
        }
        out.push_back(c);
    }
    return out;
}

// Only the value is cleaned; callers clean any key they build from data, as the device keys do
// with the MAC.
void Line(std::string *out, std::string_view key, std::string_view value, bool spaces = false) {
    out->append(key);
    out->push_back('=');
    out->append(Clean(value, spaces));
    out->push_back('\n');
}

std::string IfName(int ifindex) {
    char name[IF_NAMESIZE + 1] = {};
    // An index that no longer names an interface is shown as "#7" for index 7, the same form the
    // LAN rule's WanNames uses.
    if (if_indextoname(static_cast<unsigned>(ifindex), name) == nullptr) {
        return "#" + std::to_string(ifindex);
    }
    return name;
}

const char *LearnedText(UpdaterLearned learned) {
    switch (learned) {
    case UpdaterLearned::Advertisement:
        return "advertisement";
    case UpdaterLearned::NeighbourTable:
        return "neighbour-table";
    case UpdaterLearned::Nowhere:
        break;
    }
    return "unknown";
}

// key=value lines of a status text, in order.
std::vector<std::pair<std::string, std::string>> ParseLines(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c"; lines without '=' are
        // skipped, and a last line without a newline is still read.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        lines.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    return lines;
}

std::string ReadSmallFile(const std::string &path, bool checkOwner) {
    // O_NOFOLLOW refuses a symbolic link and O_NONBLOCK keeps open from waiting on a FIFO; the
    // fstat check then drops anything but a regular file. Every failure returns an empty text,
    // which callers cannot tell from an empty file.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    struct stat st {};
    std::string text;
    // Only root's or our own regular file: the pid directory may be /tmp/kivonet.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        (!checkOwner || st.st_uid == 0 || st.st_uid == geteuid())) {
        char buffer[4096];
        for (;;) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0 || text.size() + static_cast<size_t>(n) > kStatusLimit) {
                break;
            }
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    return text;
}

void LoadPrevious(const UpdaterContext *ctx, UpdaterStatusState *state) {
    // Set before reading, so a missing or unreadable file is tried only once per state, not at
    // every iteration.
    state->loaded = true;
    std::string text = ReadSmallFile(UpdaterStatusPath(ctx), true);
    std::vector<UpdaterStatusDevice> devices;
    for (const auto &[key, value] : ParseLines(text)) {
        if (key == "last-update") {
            time_t t = 0;
            if (UpdaterStatusParseTime(value, &t)) {
                state->lastUpdate = t;
            }
        } else if (key.rfind("device.", 0) == 0) {
            // The MAC is what lies between "device." and the last dot:
            // "device.aa:bb:cc:dd:ee:ff.ipv6" gives mac "aa:bb:cc:dd:ee:ff" and field "ipv6".
            size_t dot = key.rfind('.');
            std::string mac = key.substr(7, dot - 7);
            std::string field = key.substr(dot + 1);
            // A new entry starts whenever the MAC differs from the previous key's, which groups
            // the three lines UpdaterStatusText writes per device; only ipv6 and learned are kept.
            if (devices.empty() || devices.back().mac != mac) {
                devices.push_back({mac, "", "", ""});
            }
            if (field == "ipv6") {
                devices.back().ipv6 = value;
            } else if (field == "learned") {
                devices.back().learned = value;
            }
        }
    }
    state->learned = devices;
}

UpdaterStatusDevice *Learned(UpdaterStatusState *state, const char *mac) {
    for (auto &d : state->learned) {
        if (strcasecmp(d.mac.c_str(), mac) == 0) {
            return &d;
        }
    }
    return nullptr;
}

std::string Reason(const UpdaterRequest &request, int rv) {
    // Values of 500 and above and the two UPDATER_ codes are described by UpdComStatusText, and
    // any other rv is taken as an errno; the text ends with the number, as "... (28)" for rv 28.
    std::string text = rv >= 500 || rv == UPDATER_ENOMEM || rv == UPDATER_EINVAL
                           ? UpdComStatusText(rv)
                           : strerror(rv);
    if (UpdComIsDownloadStatus(rv) && !request.url.empty()) {
        text = "update request: " + text;
    }
    return text + " (" + std::to_string(rv) + ")";
}

} // namespace

std::string UpdaterStatusTime(time_t t) {
    struct tm parts {};
    char text[32] = "";
    if (gmtime_r(&t, &parts) != nullptr) {
        // UTC with a trailing Z, 20 characters, well inside the 32-byte buffer; if gmtime_r fails,
        // the empty string is returned.
        strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    }
    return text;
}

bool UpdaterStatusParseTime(const std::string &text, time_t *t) {
    struct tm parts {};
    const char *end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
    // Anything after the seconds and Z, or text such as "none", gives false and leaves *t
    // untouched; timegm reads the fields as UTC, the inverse of UpdaterStatusTime.
    if (end == nullptr || *end != '\0') {
        return false;
    }
    *t = timegm(&parts);
    return true;
}

std::string UpdaterStatusText(const UpdaterStatusInput &in) {
    std::string out;
    // pid must stay the first line, because UpdaterShowStatusFile prints nothing unless line one
    // is "pid" with its pid; the device keys' order ipv6, ipv4, learned also drives that display.
    Line(&out, "pid", std::to_string(in.pid));
    Line(&out, "last-iteration", in.iteration != 0 ? UpdaterStatusTime(in.iteration) : kNone);
    Line(&out, "last-iteration-cause", in.cause);
    Line(&out, "last-iteration-outcome", in.outcome);
    if (!in.reason.empty()) {
        Line(&out, "last-iteration-reason", in.reason, true);
    }
    Line(&out, "last-update", in.lastUpdate != 0 ? UpdaterStatusTime(in.lastUpdate) : kNone);
    Line(&out, "ipv4", in.ipv4);
    Line(&out, "ipv6", in.ipv6);
    for (const UpdaterStatusDevice &d : in.devices) {
        std::string mac = Clean(d.mac, false);
        Line(&out, "device." + mac + ".ipv6", d.ipv6);
        Line(&out, "device." + mac + ".ipv4", d.ipv4);
        Line(&out, "device." + mac + ".learned", d.learned);
    }
    std::string wan;
    for (const std::string &name : in.wan) {
        std::string clean = Clean(name, false);
        // Names that clean to nothing are dropped, and the rest are joined by single spaces; the
        // wan line is written even when empty.
        if (!clean.empty()) {
            wan += (wan.empty() ? "" : " ") + clean;
        }
    }
    Line(&out, "wan", wan, true);
    Line(&out, "next-iteration", in.next != 0 ? UpdaterStatusTime(in.next) : kNone);
    return out;
}

std::string UpdaterStatusPath(const UpdaterContext *ctx) {
    // The status file sits next to the pid file: "/a/b.pid" gives "/a/kivo.status"; with no pid
    // file path, or one without a slash, it is "kivo.status" in the working directory.
    std::string path = ctx->pidFilePath != nullptr ? ctx->pidFilePath : "";
    size_t slash = path.rfind('/');
    path = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    return path + "kivo.status";
}

void UpdaterStatusAfterIteration(UpdaterHandle *handle, UpdaterStatusState *state, int rv,
                                 unsigned intervalSeconds, const std::vector<int> &wan,
                                 const char *cause) {
    UpdaterContext *ctx = &handle->context;
    const Published &published = handle->published;
    const Observed &observed = handle->observed;
    const UpdaterRequest &request = handle->request;
    // The first call reads the previous status file, so last-update and each device's learned
    // source survive a restart.
    if (!state->loaded) {
        LoadPrevious(ctx, state);
    }
    UpdaterStatusInput in;
    in.pid = static_cast<long>(getpid());
    in.iteration = time(nullptr);
    in.cause = cause;
    // Checked in order: success first, then no public address detected at all (whatever rv says),
    // then nothing to update, else failure; only success moves lastUpdate.
    if (rv == 0) {
        in.outcome = "published";
        state->lastUpdate = in.iteration;
    } else if (!observed.hostIpv4 && !observed.hostIpv6) {
        in.outcome = "not-detected";
        in.reason = "no address endpoint answered a public address";
    } else if (rv == UPDATER_NOTHING_TO_UPDATE) {
        in.outcome = "nothing-to-do";
    } else {
        in.outcome = "failed";
        in.reason = Reason(request, rv);
    }
    in.lastUpdate = state->lastUpdate;
    in.ipv4 = published.hostIpv4;
    in.ipv6 = published.hostIpv6;

    std::vector<UpdaterStatusDevice> learned;
    for (size_t i = 0; i < published.devices.size(); ++i) {
        const PublishedDevice &e = published.devices[i];
        UpdaterStatusDevice d{e.mac, e.ipv6, e.ipv4, kNone};
        if (d.ipv6 != kNone) {
            const UpdaterStatusDevice *before = Learned(state, e.mac.c_str());
            // The three lists are indexed by the same i; the source comes from this iteration's
            // observation only when the update succeeded and request.devices[i].ipv6 is set.
            const bool sent = rv == 0 && i < request.devices.size() && request.devices[i].ipv6 &&
                              i < observed.devices.size();
            if (sent) {
                d.learned = LearnedText(observed.devices[i].learned);
            } else if (before != nullptr && before->ipv6 == d.ipv6 && !before->learned.empty()) {
                d.learned = before->learned;
            } else {
                d.learned = "kivo.mac";
            }
        }
        learned.push_back(d);
        in.devices.push_back(d);
    }
    // Replaced, not merged: devices no longer published drop out of the state.
    state->learned.swap(learned);
    for (int ifindex : wan) {
        in.wan.push_back(IfName(ifindex));
    }
    // An interval of 0 leaves next at 0, shown as "none"; otherwise an interval of 300 after an
    // iteration at t gives t + 300.
    if (intervalSeconds > 0) {
        in.next = in.iteration + static_cast<time_t>(intervalSeconds);
    }

    std::string text = UpdaterStatusText(in);
    apr_pool_t *pool = nullptr;
    // The write's allocations go to a child pool destroyed right after; if that pool cannot be
    // created, the status is silently not written.
    if (apr_pool_create(&pool, ctx->pool) != APR_SUCCESS) {
        return;
    }
    std::string path = UpdaterStatusPath(ctx);
    int wrv = UpdaterWriteFile(path.c_str(), text.data(), text.size(), pool);
    apr_pool_destroy(pool);
    if (wrv != 0 && ctx->log != nullptr) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR, "Cannot write %s: %s\n", path.c_str(),
                       strerror(wrv));
    }
}

void UpdaterShowStatusFile(const UpdaterContext *ctx, int pid) {
    std::string text = ReadSmallFile(UpdaterStatusPath(ctx), true);
    auto lines = ParseLines(text);
    // A file from another process, or one not starting with pid, prints nothing.
    if (lines.empty() || lines[0].first != "pid" || lines[0].second != std::to_string(pid)) {
        return;
    }
    const time_t now = time(nullptr);
    auto when = [now](const std::string &value) {
        time_t t = 0;
        if (!UpdaterStatusParseTime(value, &t)) {
            return Clean(value, true);
        }
        // Times print relative to now: one 300 s ahead gets " (in 300 s)", one 42 s past gets "
        // (42 s ago)"; text that does not parse, such as "none", is printed cleaned.
        long d = static_cast<long>(t - now);
        return value + (d >= 0 ? " (in " + std::to_string(d) + " s)"
                               : " (" + std::to_string(-d) + " s ago)");
    };
    std::string cause;
    std::string outcome;
    std::string reason;
    // The first pass gathers cause, outcome and reason, so the last-iteration line can show them
    // though they come after it in the file.
    for (const auto &[key, raw] : lines) {
        std::string value = Clean(raw, true);
        if (key == "last-iteration-cause") {
            cause = value;
        } else if (key == "last-iteration-outcome") {
            outcome = value;
        } else if (key == "last-iteration-reason") {
            reason = value;
        }
    }
    for (const auto &[key, raw] : lines) {
        std::string value = Clean(raw, true);
        if (key == "last-iteration") {
            fprintf(stdout, "Last iteration:       %s, started by %s: %s%s%s\n",
                    when(value).c_str(), cause.c_str(), outcome.c_str(), reason.empty() ? "" : ": ",
                    reason.c_str());
        } else if (key == "last-update") {
            fprintf(stdout, "Last update accepted: %s\n", when(value).c_str());
        } else if (key == "ipv4") {
            fprintf(stdout, "Published IPv4:       %s\n", value.c_str());
        } else if (key == "ipv6") {
            fprintf(stdout, "Published IPv6:       %s\n", value.c_str());
        } else if (key.rfind("device.", 0) == 0) {
            // A device's line is printed in three pieces, ipv6 opening it and learned ending it
            // with a newline, which relies on UpdaterStatusText's key order.
            size_t dot = key.rfind('.');
            std::string mac = Clean(key.substr(7, dot - 7), false);
            std::string field = key.substr(dot + 1);
            if (field == "ipv6") {
                fprintf(stdout, "Device %s: IPv6 %s", mac.c_str(), value.c_str());
            } else if (field == "ipv4") {
                fprintf(stdout, ", IPv4 %s", value.c_str());
            } else if (field == "learned") {
                fprintf(stdout, ", learned from %s\n", value.c_str());
            }
        } else if (key == "wan") {
            fprintf(stdout, "WAN interfaces:       %s\n", value.empty() ? kNone : value.c_str());
        } else if (key == "next-iteration") {
            fprintf(stdout, "Next iteration:       %s\n", when(value).c_str());
        }
    }
    fflush(stdout);
}
