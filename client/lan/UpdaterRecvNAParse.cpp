// The listener's parser: what RFC 4861 (7.1.2) asks of a Neighbor Advertisement before
// anything in it is believed, over the ICMPv6 message an ICMPv6 raw socket delivers.
#include "UpdaterRecvNAInternal.h"
#include "UpdaterRecvNAParts.h"

#include <arpa/inet.h>
#include <netinet/icmp6.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kMacLength = 6;
constexpr size_t kOptionUnit = 8; // option lengths count 8-byte units
constexpr int kNdHopLimit = 255;
constexpr size_t kMacTextSize = 20;

static_assert(sizeof(nd_neighbor_advert) == 24);
static_assert(offsetof(nd_neighbor_advert, nd_na_target) == 8);
static_assert(sizeof(nd_opt_hdr) == 2);
// On Ethernet the target link-layer address option is one unit: type, length, MAC.
static_assert(sizeof(nd_opt_hdr) + kMacLength == kOptionUnit);

uint64_t MacValue(const std::array<unsigned char, kMacLength> &bytes) {
    uint64_t value = 0;
    for (unsigned char b : bytes) {
        value = (value << 8) | b;
    }
    return value;
}

// "xx:xx:xx:xx:xx:xx" in lower case; printf's version of this was a third of a frame's cost.
void MakeMacText(const std::array<unsigned char, kMacLength> &bytes, char (&text)[kMacTextSize]) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char *out = text;
    for (size_t i = 0; i < kMacLength; ++i) {
        if (i != 0) {
            *out++ = ':';
        }
        *out++ = kDigits[bytes[i] >> 4];
        *out++ = kDigits[bytes[i] & 0xf];
    }
    *out = '\0';
}

NaParsed Refused(NaRefusal refusal) {
    NaParsed result;
    result.refusal = refusal;
    return result;
}

} // namespace

const char *UpdaterNaRefusalText(NaRefusal refusal) {
    switch (refusal) {
    case NaRefusal::None:
        return "accepted";
    case NaRefusal::TooShort:
        return "shorter than an advertisement";
    case NaRefusal::NotAdvertisement:
        return "not an advertisement";
    case NaRefusal::Code:
        return "icmp code is not 0";
    case NaRefusal::HopLimit:
        return "hop limit is not 255";
    case NaRefusal::MulticastTarget:
        return "multicast target";
    case NaRefusal::SolicitedMulticast:
        return "solicited flag on a multicast advertisement";
    case NaRefusal::OptionTruncated:
        return "option cut short";
    case NaRefusal::OptionZeroLength:
        return "option of length 0";
    case NaRefusal::OptionOverrun:
        return "option runs past the end";
    case NaRefusal::NoLinkLayerAddress:
        return "no target link-layer address";
    }
    return "unknown";
}

NaParsed UpdaterParseNa(std::span<const unsigned char> message, int hopLimit,
                        const in6_addr &destination) noexcept {
    nd_neighbor_advert na{};
    if (message.size() < sizeof na) {
        return Refused(NaRefusal::TooShort);
    }
    std::memcpy(&na, message.data(), sizeof na);
    if (na.nd_na_type != ND_NEIGHBOR_ADVERT) {
        return Refused(NaRefusal::NotAdvertisement);
    }
    if (na.nd_na_code != 0) {
        return Refused(NaRefusal::Code);
    }
    // The hop limit of 255 proves that no router forwarded it: it was sent on this link.
    if (hopLimit != kNdHopLimit) {
        return Refused(NaRefusal::HopLimit);
    }
    if (IN6_IS_ADDR_MULTICAST(&na.nd_na_target)) {
        return Refused(NaRefusal::MulticastTarget);
    }
    if (IN6_IS_ADDR_MULTICAST(&destination) &&
        (na.nd_na_flags_reserved & ND_NA_FLAG_SOLICITED) != 0) {
        return Refused(NaRefusal::SolicitedMulticast);
    }

    NaParsed result;
    bool found = false;
    for (size_t at = sizeof na; at < message.size();) {
        nd_opt_hdr option{};
        if (message.size() - at < sizeof option) {
            return Refused(NaRefusal::OptionTruncated);
        }
        std::memcpy(&option, message.data() + at, sizeof option);
        const size_t length = option.nd_opt_len * kOptionUnit;
        if (length == 0) {
            return Refused(NaRefusal::OptionZeroLength);
        }
        if (length > message.size() - at) {
            return Refused(NaRefusal::OptionOverrun);
        }
        // Without an Ethernet header there is no other source of the MAC; an option of
        // another size belongs to a link whose addresses are no MACs.
        if (option.nd_opt_type == ND_OPT_TARGET_LINKADDR && length == kOptionUnit && !found) {
            std::memcpy(result.advertisement.mac.data(), message.data() + at + sizeof option,
                        kMacLength);
            found = true;
        }
        at += length;
    }
    // An answer to a unicast solicitation may leave the option out (RFC 4861 7.2.4), as
    // Linux does for its reachability probes; the neighbour table has that device, with
    // the MAC the kernel took from the frame.
    if (!found) {
        return Refused(NaRefusal::NoLinkLayerAddress);
    }
    result.advertisement.target = na.nd_na_target;
    return result;
}

int UpdaterHandleNa(UpdaterContext *ctx, std::span<const unsigned char> message, int hopLimit,
                    const in6_addr &destination) {
    const NaParsed parsed = UpdaterParseNa(message, hopLimit, destination);
    if (parsed.refusal != NaRefusal::None) {
        // At DEBUG: messages from the LAN are expected to fail sometimes.
        UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG, "%s: advertisement refused: %s (%zu bytes)\n",
                       kNaThreadName, UpdaterNaRefusalText(parsed.refusal), message.size());
        return UPDATER_EINVAL;
    }
    const NaAdvertisement &na = parsed.advertisement;
    char target[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET6, &na.target, target, sizeof target) == nullptr) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG, "%s: inet_ntop() failed: %d\n", kNaThreadName,
                       errno);
        return UPDATER_EINVAL;
    }
    char mac[kMacTextSize] = {};
    MakeMacText(na.mac, mac);
    UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG, "%s: Target address of neighbor advertisement: %s\n",
                   kNaThreadName, target);
    UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG, "%s: Neighbor advertisement MAC address: %s\n",
                   kNaThreadName, mac);

    // Link-local, unique-local and multicast targets all print with a leading "f"; the
    // unspecified and loopback addresses are nobody's address on the LAN.
    const uint64_t macValue = MacValue(na.mac);
    if (macValue == 0 || target[0] == 'f' || IN6_IS_ADDR_UNSPECIFIED(&na.target) ||
        IN6_IS_ADDR_LOOPBACK(&na.target)) {
        return 0;
    }
    UpdaterNaStore(ctx, macValue, mac, target);
    return 0;
}
