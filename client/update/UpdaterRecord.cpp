// The update as a function of what was published and what was observed, and the commit.
#include "UpdaterRecord.h"

#include "UpdComStatus.h"
#include "Updater.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>

namespace {

// Addresses in one /64 share a record: a device's stable and temporary addresses take turns
// in it, a move to another network starts it over.
constexpr size_t kPrefixBytes = 8;
// A record is started over once it holds more than this many addresses.
constexpr size_t kMaxAcceptedIps = 100;

// Compares only the first kPrefixBytes bytes, the /64: 2001:db8:0:1::a and 2001:db8:0:1::b match,
// while 2001:db8:0:2::a does not.
bool SamePrefix(const UpdaterIpv6 &a, const UpdaterIpv6 &b) {
    return std::memcmp(a.bytes, b.bytes, kPrefixBytes) == 0;
}

// A linear search by equality over every address in the record, which holds at most about
// kMaxAcceptedIps + 1 entries.
bool Holds(const PublishedDevice &device, const UpdaterIpv6 &ip) {
    for (const UpdaterIpv6 &one : device.accepted) {
        if (one == ip) {
            return true;
        }
    }
    return false;
}

// Whether the device's IPv6 address is to be sent, and its IPv4 address.
UpdaterRequest::Device DeviceChange(const PublishedDevice &before, const ObservedDevice *seen,
                                    const Observed &observed, const UpdaterUpdateOptions &options) {
    UpdaterRequest::Device change;
    // The IPv6 address is sent only for an observed device whose non-empty address differs from
    // the one sent last and is not already in the record, so a device going back to an address its
    // record holds is not sent again.
    change.ipv6 = seen != nullptr && !seen->ipv6.empty() && seen->ipv6 != before.ipv6 &&
                  UpdaterUtilsMacIpIsNew(before, seen->ipv6) == 1;
    // The IPv4 address is the host's, sent for a device only under the aRecord option.
    change.ipv4 = UpdaterUtilsIpv4Changed(options.aRecord, before.ipv4, observed.hostIpv4) == 1;
    return change;
}

// The observation of the device at index i of the list in effect, when the merge made one.
const ObservedDevice *SeenAt(const Observed &observed, size_t i, const std::string &mac) {
    // The list in effect may be the published one, which need not line up with the observation by
    // index; the MAC check keeps a mismatched entry from being taken as this device's.
    if (i < observed.devices.size() && observed.devices[i].mac == mac) {
        return &observed.devices[i];
    }
    return nullptr;
}

} // namespace

// The order of the checks decides: an empty record or unparsable text gives First, then the prefix
// is compared with the front entry, then the size. With 100 entries an address is still Added,
// giving 101; from then on the next one gives Full.
UpdaterMacIpChange UpdaterUtilsClassifyMacIp(const PublishedDevice &device, const std::string &ip) {
    in6_addr parsed{};
    if (device.accepted.empty() || inet_pton(AF_INET6, ip.c_str(), &parsed) != 1) {
        return UpdaterMacIpChange::First;
    }
    UpdaterIpv6 address;
    std::memcpy(address.bytes, parsed.s6_addr, sizeof address.bytes);
    if (!SamePrefix(device.accepted.front(), address)) {
        return UpdaterMacIpChange::OtherPrefix;
    }
    // Checked before the search: a full record starts over even for an address it holds.
    if (device.accepted.size() > kMaxAcceptedIps) {
        return UpdaterMacIpChange::Full;
    }
    return Holds(device, address) ? UpdaterMacIpChange::Known : UpdaterMacIpChange::Added;
}

int UpdaterUtilsMacIpIsNew(const PublishedDevice &device, const std::string &ip) {
    // Every outcome but Known counts as new, including a new prefix and a full record.
    return UpdaterUtilsClassifyMacIp(device, ip) == UpdaterMacIpChange::Known ? 0 : 1;
}

// Returns 1 whenever the record changed, either appended to or started over with ip alone.
int UpdaterUtilsAddMacIp(PublishedDevice *device, const std::string &ip) {
    switch (UpdaterUtilsClassifyMacIp(*device, ip)) {
    case UpdaterMacIpChange::Known:
        return 0;
    case UpdaterMacIpChange::Added:
        device->accepted.emplace_back(ip);
        return 1;
    case UpdaterMacIpChange::First:
    case UpdaterMacIpChange::OtherPrefix:
    case UpdaterMacIpChange::Full:
        break;
    }
    UpdaterUtilsCreateMacCache(device, ip);
    return 1;
}

int UpdaterUtilsCreateMacCache(PublishedDevice *device, const std::string &ip) {
    // Replaces the whole record with the single address; the return value is always 0.
    device->accepted.assign(1, UpdaterIpv6(ip));
    return 0;
}

UpdaterIpv6::UpdaterIpv6(const char *text) {
    in6_addr parsed{};
    // Text that does not parse as IPv6 leaves bytes unwritten.
    if (text != nullptr && inet_pton(AF_INET6, text, &parsed) == 1) {
        std::memcpy(bytes, parsed.s6_addr, sizeof bytes);
    }
}

std::string UpdaterIpv6::Text() const {
    in6_addr address{};
    std::memcpy(address.s6_addr, bytes, sizeof bytes);
    char text[INET6_ADDRSTRLEN] = {};
    // Gives an empty string if inet_ntop fails.
    return inet_ntop(AF_INET6, &address, text, sizeof text) != nullptr ? text : "";
}

int UpdaterUtilsIpv4Changed(bool aRecord, const std::string &deviceIpv4,
                            const std::optional<std::string> &hostIpv4) {
    return aRecord && hostIpv4 && *hostIpv4 != deviceIpv4 ? 1 : 0;
}

std::vector<PublishedDevice> UpdaterDevicesInEffect(const Published &published,
                                                    const Observed &observed) {
    std::vector<PublishedDevice> fresh;
    // The returned reference may point into fresh, so it is copied into the result before fresh
    // goes out of scope.
    return UpdaterDevicesInEffect(published, observed, &fresh);
}

const std::vector<PublishedDevice> &UpdaterDevicesInEffect(const Published &published,
                                                           const Observed &observed,
                                                           std::vector<PublishedDevice> *fresh) {
    // A fresh list gives each observed MAC a blank record in observation order, so every one of
    // its addresses looks unsent.
    if (observed.list != UpdaterListState::Fresh) {
        return published.devices;
    }
    fresh->clear();
    fresh->reserve(observed.devices.size());
    for (const ObservedDevice &seen : observed.devices) {
        PublishedDevice device;
        device.mac = seen.mac;
        fresh->push_back(std::move(device));
    }
    return *fresh;
}

int UpdaterBuildUpdateUrl(const Published &published, const Observed &observed,
                          const UpdaterUpdateOptions &options, UpdaterRequest *request) {
    try {
        UpdaterRequest out;
        // A family that was not observed is never sent; only a change from the published address
        // counts.
        out.hostIpv4 = observed.hostIpv4 && *observed.hostIpv4 != published.hostIpv4;
        out.hostIpv6 = observed.hostIpv6 && *observed.hostIpv6 != published.hostIpv6;
        std::vector<PublishedDevice> fresh;
        const std::vector<PublishedDevice> &devices =
            UpdaterDevicesInEffect(published, observed, &fresh);
        bool anyDevice = false;
        for (size_t i = 0; i < devices.size(); ++i) {
            out.devices.push_back(
                DeviceChange(devices[i], SeenAt(observed, i, devices[i].mac), observed, options));
            anyDevice = anyDevice || out.devices.back().ipv6 || out.devices.back().ipv4;
        }
        const bool host = out.hostIpv4 || out.hostIpv6;
        if (!host && !anyDevice) {
            *request = UpdaterRequest{};
            // Sized to the list in effect with every flag false, so the commit's index loop still
            // lines up.
            request->devices.resize(devices.size());
            return UPDATER_NOTHING_TO_UPDATE;
        }
        std::string &url = out.url;
        url = std::string(KIVO_IPV4_URL) + "/" + options.hostId + ":user@example.com?";
        if (host) {
            url += options.hostName + "=";
            if (out.hostIpv4 && out.hostIpv6) {
                url += *observed.hostIpv4 + ";[" + *observed.hostIpv6 + "]";
            } else if (out.hostIpv4) {
                url += *observed.hostIpv4;
            } else {
                url += "[" + *observed.hostIpv6 + "]";
            }
        }
        // Once the host part is written, each device is joined with "&("; without it the first
        // device opens with "(" alone.
        bool first = !host;
        for (size_t i = 0; i < devices.size(); ++i) {
            const UpdaterRequest::Device &change = out.devices[i];
            if (!change.ipv6 && !change.ipv4) {
                continue;
            }
            url += first ? "(" : "&(";
            first = false;
            url += devices[i].mac + ")=";
            // Only a device whose address is sent has been observed: one named for the host's
            // IPv4 alone may not have been.
            if (change.ipv6 && change.ipv4) {
                // Indexing observed.devices by i holds because change.ipv6 was only set when
                // SeenAt matched at i.
                url += "[" + observed.devices[i].ipv6 + "];" + *observed.hostIpv4;
            } else if (change.ipv6) {
                url += "[" + observed.devices[i].ipv6 + "]";
            } else {
                url += *observed.hostIpv4;
            }
        }
        *request = std::move(out);
        return 0;
    } catch (const std::bad_alloc &) {
        return UPDATER_ENOMEM;
    }
}

// Takes published by value and returns it with only the request's accepted changes applied; with a
// fresh list the devices are first replaced by blank records in observed order.
Published UpdaterCommitAccepted(Published published, const Observed &observed,
                                const UpdaterRequest &request) {
    if (request.hostIpv4) {
        published.hostIpv4 = *observed.hostIpv4;
    }
    if (request.hostIpv6) {
        published.hostIpv6 = *observed.hostIpv6;
    }
    if (observed.list == UpdaterListState::Fresh) {
        std::vector<PublishedDevice> fresh;
        UpdaterDevicesInEffect(published, observed, &fresh);
        published.devices.swap(fresh);
    }
    // Bounded by both sizes, since a request built from another list may differ in length.
    for (size_t i = 0; i < published.devices.size() && i < request.devices.size(); ++i) {
        PublishedDevice &device = published.devices[i];
        if (request.devices[i].ipv6) {
            device.ipv6 = observed.devices[i].ipv6;
            // Entered in the record so that a later classification finds it Known.
            UpdaterUtilsAddMacIp(&device, device.ipv6);
        }
        if (request.devices[i].ipv4) {
            device.ipv4 = *observed.hostIpv4;
        }
    }
    return published;
}
