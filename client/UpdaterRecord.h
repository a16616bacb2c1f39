// What the service accepted and what one iteration saw, as two plain values; the update
// request is built from the two, and the commit makes what the service accepted the new
// record. Nothing here touches a file, a socket or a lock.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

// The text of an address that nothing holds, in kivo.cache, kivo.mac and the update's record.
inline constexpr const char *UPDATER_NO_ADDRESS = "none";

// An IPv6 address as a device's record keeps it: its 16 bytes, a fraction of what its text
// costs on the heap. Made from an address text (implicitly, so that a record is written and
// compared with texts); a text that is no IPv6 address makes "::", which no device has.
struct UpdaterIpv6 {
    UpdaterIpv6() = default;
    UpdaterIpv6(const char *text); // NOLINT(google-explicit-constructor)
    UpdaterIpv6(const std::string &text) : UpdaterIpv6(text.c_str()) {} // NOLINT
    std::string Text() const;

    unsigned char bytes[16] = {};
    bool operator==(const UpdaterIpv6 &) const = default;
};

// One listed device as the service last accepted it.
struct PublishedDevice {
    std::string mac;                       // as the device list names it
    std::string ipv6 = UPDATER_NO_ADDRESS; // "none" until the service accepted one
    std::string ipv4 = UPDATER_NO_ADDRESS;
    // The addresses of one /64 that the service accepted for the device, oldest first, at most
    // 101: seeing one of them again is nothing new, as a device's stable and temporary
    // addresses take turns. Kept in memory only.
    std::vector<UpdaterIpv6> accepted;

    bool operator==(const PublishedDevice &) const = default;
};

// The last state the service accepted: loaded from kivo.cache and kivo.mac at start, replaced
// only by the commit.
struct Published {
    std::string hostIpv4 = UPDATER_NO_ADDRESS;
    std::string hostIpv6 = UPDATER_NO_ADDRESS;
    std::vector<PublishedDevice> devices; // the device list, in the service's order

    bool operator==(const Published &) const = default;
};

// Where a device's address was seen.
enum class UpdaterLearned { Nowhere, NeighbourTable, Advertisement };

// What one device showed this iteration.
struct ObservedDevice {
    std::string mac;  // as the list in effect names it
    std::string ipv6; // the merge's choice of an address to publish; empty when it chose none
    UpdaterLearned learned = UpdaterLearned::Nowhere;

    bool operator==(const ObservedDevice &) const = default;
};

// Where this iteration's device list came from.
enum class UpdaterListState {
    Held,    // none was asked for: the published list stands
    Fresh,   // the service answered a whole list: it replaces the published one, which starts
             // over with every address "none"
    Unknown, // the query failed: the published list stands in, and kivo.mac stays away so
             // that the next iteration asks again
};

// One neighbour seen on the LAN: a MAC text in lower case and an IPv6 text.
struct UpdaterNeighbour {
    std::string mac;
    std::string ipv6;

    bool operator==(const UpdaterNeighbour &) const = default;
};

// One IPv6 address of the router and the prefix it is on-link with.
struct UpdaterIfAddress {
    in6_addr address;
    unsigned prefixLength; // 0 to 128
    int ifindex;
    bool lan; // its interface is LAN by the LAN rule
};
using UpdaterRouterAddresses = std::vector<UpdaterIfAddress>;

// What the LAN showed this iteration: the merge's input.
struct UpdaterNeighbours {
    std::vector<UpdaterNeighbour> table; // the kernel's neighbour table: listed devices on the LAN
    std::vector<UpdaterNeighbour> advertised; // the listener's latest advertisement per device
    // The router's addresses; none when they could not be read, and then no device moves.
    std::optional<UpdaterRouterAddresses> router;
};

// This iteration's detection.
struct Observed {
    std::optional<std::string> hostIpv4; // none: no public address was detected
    std::optional<std::string> hostIpv6;
    UpdaterListState list = UpdaterListState::Held;
    // One per device of the list in effect (the fresh one, or else the published one), in its
    // order; empty until the device step has the list.
    std::vector<ObservedDevice> devices;
    UpdaterNeighbours lan; // what the merge chose from
};

// The device list in effect this iteration with what was published for each device: the
// published list, or for a fresh list its MACs with nothing published.
std::vector<PublishedDevice> UpdaterDevicesInEffect(const Published &published,
                                                    const Observed &observed);
// The same without a copy of the published list: the published list itself, or the fresh
// list built in *fresh.
const std::vector<PublishedDevice> &UpdaterDevicesInEffect(const Published &published,
                                                           const Observed &observed,
                                                           std::vector<PublishedDevice> *fresh);

// The settings the request depends on.
struct UpdaterUpdateOptions {
    std::string hostId;   // the account's host identifier: the request's user
    std::string hostName; // the account's host name
    bool aRecord = false; // -a: each device also gets the host's IPv4 address
};

// What one update request names.
struct UpdaterRequest {
    std::string url; // empty: nothing to send
    bool hostIpv4 = false;
    bool hostIpv6 = false;
    struct Device {
        bool ipv6 = false;
        bool ipv4 = false;
        bool operator==(const Device &) const = default;
    };
    std::vector<Device> devices; // per device of the list in effect

    bool operator==(const UpdaterRequest &) const = default;
};

// The update: the request that brings the service from published to what was observed.
// 0 and *request; UPDATER_NOTHING_TO_UPDATE (2) when nothing is to be sent (*request then names
// nothing); 12. An address that was not detected never erases or replaces a published one; a
// device's address already accepted in its /64 is nothing new.
int UpdaterBuildUpdateUrl(const Published &published, const Observed &observed,
                          const UpdaterUpdateOptions &options, UpdaterRequest *request);

// The commit: what the service holds once it accepted request (or once there was nothing to
// send): published with the sent addresses, and the fresh device list when there was one.
Published UpdaterCommitAccepted(Published published, const Observed &observed,
                                const UpdaterRequest &request);

// What accepting ip does to a device's /64 record.
enum class UpdaterMacIpChange {
    Known,       // the record holds ip: nothing new
    First,       // the record was empty: it starts with ip
    OtherPrefix, // ip is in another /64: the record starts over with it
    Full,        // the record held more than 100 addresses: it starts over with ip
    Added,       // ip joins the record
};
UpdaterMacIpChange UpdaterUtilsClassifyMacIp(const PublishedDevice &device, const std::string &ip);
// The /64 rule on one device's record: 1 when the service has not yet accepted ip for it
// (another /64, a full record, or an address it never saw), else 0.
int UpdaterUtilsMacIpIsNew(const PublishedDevice &device, const std::string &ip);
// Starts device's record over with ip alone. 0.
int UpdaterUtilsCreateMacCache(PublishedDevice *device, const std::string &ip);
// Records ip as accepted for device: a first address or one in another /64 starts the record
// over, as does one past 100 addresses. 1 when ip was new (as UpdaterUtilsMacIpIsNew), else 0.
int UpdaterUtilsAddMacIp(PublishedDevice *device, const std::string &ip);

// The -a rule: 1 when aRecord is set, the host's IPv4 was detected and the device's published
// IPv4 is another, else 0.
int UpdaterUtilsIpv4Changed(bool aRecord, const std::string &deviceIpv4,
                            const std::optional<std::string> &hostIpv4);

// What an iteration asks of the world. The daemon's own talks to the service and the kernel;
// a test gives a fake.
class UpdaterSources {
  public:
    virtual ~UpdaterSources() = default;
    // The address endpoints: stores each public address in observed, leaves the other
    // unknown. 0, or 12.
    virtual int HostAddresses(Observed *observed) = 0;
    // The DNS change check: *changed tells whether the service's device list changed. 0 or
    // the lookup's status (*changed then says nothing changed); 501 on a stop.
    virtual int DeviceListChanged(bool *changed) = 0;
    // The device-list query: 0 and the listed MACs in the service's order; a download status
    // or 22 when no whole list came; 12.
    virtual int DeviceList(std::vector<std::string> *macs) = 0;
    // The neighbour table and the router's addresses; the listener's advertisements of the
    // given MACs. 0, or the failed step's errno.
    virtual int Neighbours(const std::vector<std::string> &macs, UpdaterNeighbours *lan) = 0;
    // Sends the update request: 0 when the service accepted it; UPDCOM_ERR_HTTP_401 or 404
    // when it refused the account; another status when it failed.
    virtual int SendUpdate(const std::string &url) = 0;
};
