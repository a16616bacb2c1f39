// The advertisement listener's pieces that tests and fuzzers reach directly.
#pragma once

#include "Updater.h"

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// Why a received ICMPv6 message was not believed as a Neighbor Advertisement.
enum class NaRefusal : uint8_t {
    None = 0,
    TooShort,           // fewer bytes than the fixed part of an advertisement
    NotAdvertisement,   // another ICMPv6 type
    Code,               // ICMPv6 code is not 0
    HopLimit,           // not 255, or not known: a router forwarded it, or it is not from the link
    MulticastTarget,    // the target is a multicast address
    SolicitedMulticast, // the S flag on an advertisement to a multicast destination
    OptionTruncated,    // fewer than 2 bytes left for an option's type and length
    OptionZeroLength,   // an option of length 0
    OptionOverrun,      // an option longer than what is left of the message
    NoLinkLayerAddress, // no target link-layer address option of an Ethernet address's size
};

// The text a refusal is logged with.
const char *UpdaterNaRefusalText(NaRefusal refusal);

// A Neighbor Advertisement that passed every check of RFC 4861 7.1.2 that its own bytes allow.
struct NaAdvertisement {
    in6_addr target;
    std::array<unsigned char, 6> mac; // from the target link-layer address option
};

struct NaParsed {
    NaRefusal refusal = NaRefusal::None; // None: advertisement holds the result
    NaAdvertisement advertisement{};
};

// Judges one ICMPv6 message as an ICMPv6 raw socket hands it over (it starts at the ICMPv6
// header; the kernel has verified its checksum and removed the IPv6 header and any
// extension headers). hopLimit is the IPv6 hop limit it arrived with (-1 when the kernel did
// not say) and destination its IPv6 destination. Reads nothing outside message. Pure.
NaParsed UpdaterParseNa(std::span<const unsigned char> message, int hopLimit,
                        const in6_addr &destination) noexcept;

// Handles one received message as the listener does: judges it with UpdaterParseNa (a
// refusal is logged at DEBUG), makes the target and MAC texts and stores a new or changed
// address of a listed MAC in ctx->listener.naTable under ctx->listener.naLock (keys and values heap
// copies). Returns 0 when the message was a valid advertisement (stored or deliberately ignored)
// and 22 when it was refused; nothing in the table changes then. The interface it came from is the
// caller's to check. Call from one thread at a time: only the listener writes naTable.
int UpdaterHandleNa(UpdaterContext *ctx, std::span<const unsigned char> message, int hopLimit,
                    const in6_addr &destination);

// Sets the calling thread's effective, permitted and inheritable capabilities to none (the
// raw capset with pid 0 touches only the calling thread). 0 or errno. UpdaterRecvNA calls it
// as soon as its socket is open, so it runs only on a thread of its own.
int UpdaterDropThreadCapabilities() noexcept;
