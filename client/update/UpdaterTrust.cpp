// What the client believes of the update service's answers, and what it never lets out.
#include "UpdaterUpdate.h"

#include "UpdComPool.h"

#include <apr_strings.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr size_t kShownText = 64;
constexpr size_t kMaxHostId = 64;
constexpr std::string_view kMask = "********";

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// The byte that two hexadecimal digits stand for, or -1.
int HexByte(std::string_view two) {
    if (two.size() < 2) {
        return -1;
    }
    int high = HexValue(two[0]);
    int low = HexValue(two[1]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// The lengths of the forms of c that text starts with, at most four: the character itself
// (letters in either case: a digest may come back in upper case), percent-encoded once
// ("%21") or twice ("%2521", a URL carried inside another URL's query), or escaped as the log
// shows an unprintable byte ("\x21"). Returns how many were stored.
size_t FormsOf(std::string_view text, unsigned char c, size_t lengths[4]) {
    size_t n = 0;
    if (text.empty()) {
        return 0;
    }
    unsigned char first = static_cast<unsigned char>(text[0]);
    if (first == c || (isalpha(c) && tolower(first) == tolower(c))) {
        lengths[n++] = 1;
    }
    if (first == '%' && HexByte(text.substr(1)) == c) {
        lengths[n++] = 3;
    }
    if (text.substr(0, 3) == "%25" && HexByte(text.substr(3)) == c) {
        lengths[n++] = 5;
    }
    if (text.substr(0, 2) == "\\x" && HexByte(text.substr(2)) == c) {
        lengths[n++] = 4;
    }
    return n;
}

// After k characters of the secret a form has used between k and 5k characters of the text,
// so this many distinct ends suffice for secrets of kMaxSecret characters (a digest has 32).
constexpr size_t kMaxSecret = 64;
constexpr size_t kMaxEnds = 4 * kMaxSecret + 1;

// The length of the longest form of secret that text starts with, 0 when none. The forms of
// each character are followed side by side, so a "%" of the secret can be its literal self
// or the start of an encoding without any backtracking. Nothing here allocates.
size_t MatchSecret(std::string_view text, std::string_view secret) {
    size_t ends[kMaxEnds] = {0};
    size_t count = 1;
    size_t next[kMaxEnds];
    for (char ch : secret) {
        size_t nextCount = 0;
        for (size_t i = 0; i < count; ++i) {
            size_t lengths[4];
            size_t forms = FormsOf(text.substr(ends[i]), static_cast<unsigned char>(ch), lengths);
            for (size_t f = 0; f < forms; ++f) {
                size_t end = ends[i] + lengths[f];
                bool seen = false;
                for (size_t e = 0; e < nextCount && !seen; ++e) {
                    seen = next[e] == end;
                }
                if (!seen && nextCount < kMaxEnds) {
                    next[nextCount++] = end;
                }
            }
        }
        if (nextCount == 0) {
            return 0;
        }
        std::copy(next, next + nextCount, ends);
        count = nextCount;
    }
    return *std::max_element(ends, ends + count);
}

bool InPrefix(const unsigned char *addr, const unsigned char *prefix, unsigned bits) {
    unsigned whole = bits / 8;
    if (std::memcmp(addr, prefix, whole) != 0) {
        return false;
    }
    unsigned rest = bits % 8;
    if (rest == 0) {
        return true;
    }
    auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (addr[whole] & mask) == (prefix[whole] & mask);
}

// One entry of IANA's IPv4 or IPv6 Special-Purpose Address Registry, or one range that no
// router or device has for an address of its own.
struct Range {
    unsigned char bytes[16];
    unsigned bits;
    bool usable;
};

// The most specific range that holds an address decides, so an entry the registry marks
// globally reachable can sit inside a larger one that it does not. The documentation networks
// are usable on purpose: the tests and the demonstration set-up publish them. Multicast and
// the reserved class E are no unicast at all.
constexpr Range kIpv4Ranges[] = {
    {{0}, 0, true},              // unicast unless a range below says otherwise
    {{0}, 8, false},             // "this network"
    {{10}, 8, false},            // private
    {{100, 64}, 10, false},      // shared address space
    {{127}, 8, false},           // loopback
    {{169, 254}, 16, false},     // link-local
    {{172, 16}, 12, false},      // private
    {{192, 0, 0}, 24, false},    // IETF protocol assignments, DS-Lite, NAT64 discovery
    {{192, 0, 0, 9}, 32, true},  // port control protocol anycast
    {{192, 0, 0, 10}, 32, true}, // traversal using relays anycast
    {{192, 0, 2}, 24, true},     // documentation
    {{192, 88, 99}, 24, false},  // deprecated 6to4 relay anycast
    {{192, 168}, 16, false},     // private
    {{198, 18}, 15, false},      // benchmarking
    {{198, 51, 100}, 24, true},  // documentation
    {{203, 0, 113}, 24, true},   // documentation
    {{224}, 4, false},           // multicast
    {{240}, 4, false},           // reserved, limited broadcast
};

// Only 2000::/3 is allocated as global unicast; everything outside it (the unspecified,
// loopback, IPv4-mapped and IPv4-compatible forms, the translation prefixes 64:ff9b::/96 and
// 64:ff9b:1::/48, 100::/64, segment routing's 5f00::/16, site-local, unique-local, link-local
// and multicast) is refused by that alone.
constexpr Range kIpv6Ranges[] = {
    {{0x20}, 3, true},                     // global unicast
    {{0x20, 0x01, 0x00, 0x00}, 23, false}, // IETF protocol assignments, Teredo
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, true}, // PCP anycast
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 128, true}, // TURN anycast
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}, 128, true}, // DNS-SD anycast
    {{0x20, 0x01, 0x00, 0x03}, 32, true},                                      // AMT
    {{0x20, 0x01, 0x00, 0x04, 0x01, 0x12}, 48, true},                          // AS112-v6
    {{0x20, 0x01, 0x00, 0x20}, 28, true},                                      // ORCHIDv2
    {{0x20, 0x01, 0x00, 0x30}, 28, true},                                      // drone remote ID
    {{0x20, 0x01, 0x0d, 0xb8}, 32, true},                                      // documentation
    {{0x20, 0x02}, 16, false},                                                 // 6to4
    {{0x3f, 0xff, 0x00}, 20, false}, // documentation, not used here
};

template <size_t N> bool UsableIn(const unsigned char *addr, const Range (&ranges)[N]) {
    const Range *best = nullptr;
    for (const Range &r : ranges) {
        if (InPrefix(addr, r.bytes, r.bits) && (best == nullptr || r.bits > best->bits)) {
            best = &r;
        }
    }
    return best != nullptr && best->usable;
}

} // namespace

bool UpdaterIsPublicAddress(const void *addr, int family) {
    const auto *bytes = static_cast<const unsigned char *>(addr);
    if (family == AF_INET) {
        return UsableIn(bytes, kIpv4Ranges);
    }
    if (family == AF_INET6) {
        return UsableIn(bytes, kIpv6Ranges);
    }
    return false;
}

bool UpdaterIsValidHostId(const char *id) {
    static constexpr std::string_view kRefused = ";/?#&%@:=[]()+\\\"'<>";
    size_t n = strlen(id);
    if (n == 0 || n > kMaxHostId) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(id[i]);
        if (c <= 0x20 || c >= 0x7f ||
            kRefused.find(static_cast<char>(c)) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

bool UpdaterIsMacText(const char *token) {
    // "xx:xx:xx:xx:xx:xx": 17 characters, hexadecimal pairs, ":" at every third place.
    if (strlen(token) != 17) {
        return false;
    }
    for (size_t i = 0; i < 17; ++i) {
        bool colon = i % 3 == 2;
        if (colon ? token[i] != ':' : !isxdigit(static_cast<unsigned char>(token[i]))) {
            return false;
        }
    }
    return true;
}

std::string UpdaterPrintable(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size() && i < kShownText; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\' || c == '"') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        }
    }
    if (text.size() > kShownText) {
        out += "...";
    }
    return out;
}

const char *UpdaterMaskSecret(apr_pool_t *pool, const char *text, const char *secret) {
    if (text == nullptr || secret == nullptr || secret[0] == '\0') {
        return text;
    }
    const std::string_view needle(secret);
    const std::string_view all(text);
    // Only a possible start is looked at closely: a form begins with the secret's first
    // character, with "%" or with "\".
    auto mayStart = [&](char c) {
        return c == '%' || c == '\\' ||
               tolower(static_cast<unsigned char>(c)) ==
                   tolower(static_cast<unsigned char>(needle[0]));
    };
    size_t at = 0;
    size_t length = 0;
    for (; at < all.size(); ++at) {
        if (mayStart(all[at])) {
            length = MatchSecret(all.substr(at), needle);
            if (length > 0) {
                break;
            }
        }
    }
    if (length == 0) {
        return text;
    }
    // The rare case: build the masked copy with the allocation in the caller's pool only.
    auto *out = static_cast<char *>(apr_palloc(pool, all.size() + 1));
    if (out == nullptr) {
        return nullptr;
    }
    size_t w = 0;
    size_t from = 0;
    while (length > 0) {
        std::memcpy(out + w, all.data() + from, at - from);
        w += at - from;
        // Never longer than what it replaces, so out needs no more room than the text.
        size_t mask = length < kMask.size() ? length : kMask.size();
        std::memcpy(out + w, kMask.data(), mask);
        w += mask;
        from = at + length;
        length = 0;
        for (at = from; at < all.size(); ++at) {
            if (mayStart(all[at])) {
                length = MatchSecret(all.substr(at), needle);
                if (length > 0) {
                    break;
                }
            }
        }
    }
    std::memcpy(out + w, all.data() + from, all.size() - from);
    w += all.size() - from;
    out[w] = '\0';
    return out;
}

void UpdaterReport(UpdaterContext *ctx, unsigned level, const char *format, ...) {
    apr_pool_t *rawPool = nullptr;
    if (apr_pool_create(&rawPool, ctx->pool) != APR_SUCCESS) {
        return;
    }
    UpdComPoolPtr pool(rawPool);
    va_list ap;
    va_start(ap, format);
    char *text = apr_pvsprintf(rawPool, format, ap);
    va_end(ap);
    if (text == nullptr) {
        return;
    }
    const char *masked = UpdaterMaskSecret(rawPool, text, ctx->passwordDigest);
    if (masked == nullptr) {
        return;
    }
    if (ctx->log != nullptr) {
        UpdComLogWrite(ctx->log, level, "%s", masked);
    } else if (level >= UPDCOM_LOG_ERROR) {
        // Before the log exists (the first start's account check) the console is the log.
        fputs(masked, stderr);
        fflush(stderr);
    }
}

bool UpdaterSameService(const char *own, const char *origin) {
    if (std::strcmp(own, origin) == 0) {
        return true;
    }
    // An http service that moves its clients to https on its own host and default port is
    // still the service: the redirect only made the line safer.
    std::string_view o(own);
    std::string_view a(origin);
    constexpr std::string_view kHttp = "http://";
    constexpr std::string_view kHttps = "https://";
    if (!o.starts_with(kHttp) || !o.ends_with(":80") || !a.starts_with(kHttps) ||
        !a.ends_with(":443")) {
        return false;
    }
    std::string_view ownHost = o.substr(kHttp.size(), o.size() - kHttp.size() - 3);
    std::string_view answerHost = a.substr(kHttps.size(), a.size() - kHttps.size() - 4);
    return ownHost == answerHost;
}

int UpdaterServiceFetch(UpdaterContext *ctx, UpdComSession *session, const char *url,
                        const char *base, char *buffer, bool reportStatus) {
    int rv = buffer != nullptr ? UpdComSessionDownload(session, url, buffer)
                               : UpdComSessionSend(session, url);
    UpdComAnswer answer{};
    if (UpdComSessionLastAnswer(session, &answer) != 0) {
        return rv == 0 ? UPDCOM_ERR_TRANSFER : rv;
    }
    // Only an answer is judged; a transfer that got none was reported by the download manager.
    bool answered = rv == 0 || rv == UPDCOM_ERR_HTTP_401 || rv == UPDCOM_ERR_HTTP_404 ||
                    (rv == UPDCOM_ERR_TRANSFER && answer.status >= 400);
    if (!answered) {
        return rv;
    }
    char own[UPDCOM_ORIGIN_MAX];
    bool fromService = answer.origin[0] != '\0' && UpdComUrlOrigin(base, own, sizeof own) == 0 &&
                       UpdaterSameService(own, answer.origin);
    if (!fromService) {
        // A captive portal, a walled garden or a maintenance page: whatever it said, the
        // service said nothing.
        UpdaterReport(ctx, UPDCOM_LOG_ERROR, "%s was answered by another host: %s (HTTP %ld)\n",
                      url, answer.origin[0] != '\0' ? answer.origin : "unknown", answer.status);
        return UPDCOM_ERR_TRANSFER;
    }
    if (rv != 0 && reportStatus) {
        UpdaterReport(ctx, UPDCOM_LOG_ERROR, "%s answered HTTP status %ld\n", url, answer.status);
    }
    return rv;
}
