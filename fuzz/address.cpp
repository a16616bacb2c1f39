// The address endpoints' answers: whatever passes goes into kivo.cache and the update URL.
#include "FuzzSupport.h"
#include "UpdaterUpdate.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

using namespace kivofuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Cut to UPDCOM_BODY_MAX, the most a download hands on, before the copy into the zeroed
    // buffer.
    size = std::min(size, UPDCOM_BODY_MAX);
    for (int family : {AF_INET, AF_INET6}) {
        // A fresh zeroed buffer for each family, because the acceptance trims its text in place.
        char buffer[UPDCOM_DOWNLOAD_BUFFER] = {};
        std::memcpy(buffer, data, size);
        if (!UpdaterUtilsAcceptAddress(buffer, family)) {
            continue;
        }
        size_t n = strlen(buffer);
        // The longest address text, with its NUL, fits INET6_ADDRSTRLEN (46).
        Check(n > 0 && n < 46, "accepted text of impossible length");
        Check(strspn(buffer, "0123456789abcdefABCDEF:.") == n,
              "accepted text carries a byte no address has");
        Check(family == AF_INET6 || strchr(buffer, ':') == nullptr, "IPv4 with a colon");
        unsigned char addr[16] = {};
        // inet_pton must read the accepted text in the same family, and the parsed bytes must pass
        // the public test too.
        Check(inet_pton(family, buffer, addr) == 1 && UpdaterIsPublicAddress(addr, family),
              "accepted an address that is not public");
    }
    return 0;
}
