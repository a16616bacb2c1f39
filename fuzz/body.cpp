// A response body as libcurl delivers it, in pieces, through the sink to the hand-out with
// its cut at the last line feed. Byte 0 sets the piece size.
#include "FuzzSupport.h"
#include "UpdComSessionInternal.h"

#include <cstring>
#include <string>

using namespace kivofuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    size_t piece = data[0] + 1u;
    const char *rest = reinterpret_cast<const char *>(data + 1);
    size_t left = size - 1;

    UpdComBody body{};
    std::string whole(rest, left);
    while (left > 0) {
        size_t n = std::min(piece, left);
        // libcurl may hand over count items of size bytes; both shapes must count alike.
        size_t taken = (n % 2 == 0) ? UpdComBodySink(const_cast<char *>(rest), 2, n / 2, &body)
                                    : UpdComBodySink(const_cast<char *>(rest), 1, n, &body);
        Check(taken == n, "sink refused bytes");
        rest += n;
        left -= n;
    }
    Check(body.count <= UPDCOM_BODY_MAX, "kept more than the limit");

    char buffer[UPDCOM_DOWNLOAD_BUFFER];
    std::memset(buffer, 0x55, sizeof buffer);
    UpdComBodyHandOut(&body, buffer);
    Check(memchr(buffer, '\0', UPDCOM_BODY_MAX + 1) != nullptr, "hand-out not terminated");

    // The first 1000 bytes as a C text, cut before its last line feed unless it is "\n".
    std::string expected = whole.substr(0, UPDCOM_BODY_MAX);
    expected = expected.substr(0, strlen(expected.c_str()));
    if (!expected.empty() && expected != "\n") {
        size_t lf = expected.rfind('\n');
        if (lf != std::string::npos) {
            expected.resize(lf);
        }
    }
    Check(expected == buffer, "hand-out differs from the body's first line-cut bytes");
    return 0;
}
