/*
 * Tests the MD5 hash object, which is created, fed data with any number of update calls, finalised
 * to a 16-byte digest and then destroyed, together with the pool-based hex digest helper,
 * hex-to-bytes decoding and the status code texts. HashInPieces drives the streaming calls in that
 * order, and its results are checked against the RFC 1321 test vectors and against md5sum run on
 * the same bytes in a temporary file. The edge tests cover null arguments, an unknown algorithm
 * id, zero and negative lengths, and repeated destroys.
 */
#include "TestUtil.h"

#include "UpdComHash.h"
#include "UpdComStatus.h"
#include "UpdComUtils.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using kivotest::PoolTest;

// Lower-case hex, high nibble first: byte 0xab becomes "ab".
std::string Hex(const unsigned char *bytes, uint32_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint32_t i = 0; i < length; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xf];
    }
    return out;
}

// Hashes data in the pieces given by cuts (ascending offsets) through the hash object.
std::string HashInPieces(const std::string &data, const std::vector<size_t> &cuts) {
    // On a failed create it returns an empty string, so the caller's digest comparison fails as
    // well.
    UpdComHash *hash = nullptr;
    EXPECT_EQ(UpdComHashCreate(&hash, UPDCOM_HASH_MD5), 0);
    if (hash == nullptr) {
        return {};
    }
    size_t start = 0;
    for (size_t cut : cuts) {
        // Cuts are sorted, so cut - start is never negative; equal cuts, or a cut at 0 or at the
        // end, produce zero-length updates.
        EXPECT_EQ(UpdComHashUpdate(hash, data.data() + start, static_cast<int32_t>(cut - start)),
                  0);
        start = cut;
    }
    EXPECT_EQ(
        UpdComHashUpdate(hash, data.data() + start, static_cast<int32_t>(data.size() - start)), 0);
    unsigned char *digest = nullptr;
    uint32_t length = 0;
    UpdComHashFinal(hash, &digest, &length);
    EXPECT_EQ(length, 16u);
    // The digest is turned into hex before Destroy is called.
    std::string out = digest != nullptr ? Hex(digest, length) : std::string();
    UpdComHashDestroy(&hash);
    return out;
}

class HashTest : public PoolTest {};

// The test suite of RFC 1321, appendix A.5.
TEST_F(HashTest, Rfc1321Suite) {
    struct Case {
        const char *name;
        const char *text;
        const char *digest;
    };
    const Case cases[] = {
        {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"alphanumeric", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"digits",
         "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char *hex = nullptr;
        ASSERT_EQ(UpdcomUtilsGetHexDigest(c.text, &hex, UPDCOM_HASH_MD5, pool_), 0);
        ASSERT_NE(hex, nullptr);
        EXPECT_STREQ(hex, c.digest);
        // Each vector is checked both through the pool helper and through the streaming calls with
        // one update.
        EXPECT_EQ(HashInPieces(c.text, {}), c.digest);
    }
}

// Random inputs of lengths around the block and padding boundaries, fed in random pieces at
// unaligned addresses, against md5sum.
TEST_F(HashTest, MatchesMd5sumInRandomPieces) {
    kivotest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // A fixed seed makes every round the same on every run, so a failing round number can be
    // reproduced.
    std::mt19937 rng(12345);
    const std::string file = dir.file("input");
    for (int round = 0; round < 50; ++round) {
        size_t length = 0;
        if (round < 20) {
            length = static_cast<size_t>(round * 4 + 50); // 50..126 crosses 55, 56, 64, 119, 120
        } else {
            length = std::uniform_int_distribution<size_t>(0, 5000)(rng);
        }
        std::string data(length, '\0');
        for (char &ch : data) {
            ch = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
        }
        std::vector<size_t> cuts;
        // From 0 to 8 cut points, repeats allowed, so pieces may be empty or hold the whole input.
        size_t pieces = std::uniform_int_distribution<size_t>(0, 8)(rng);
        for (size_t i = 0; i < pieces && length > 0; ++i) {
            cuts.push_back(std::uniform_int_distribution<size_t>(0, length)(rng));
        }
        std::sort(cuts.begin(), cuts.end());
        SCOPED_TRACE("round " + std::to_string(round) + " length " + std::to_string(length));

        kivotest::WriteAll(file, data);
        // md5sum prints 32 hex digits and then the file name; only the digits are kept.
        std::string expected = kivotest::ShOut("md5sum '" + file + "'").substr(0, 32);
        ASSERT_EQ(expected.size(), 32u);

        // An unaligned copy: the input may start at any byte address.
        std::vector<char> shifted(length + 1);
        std::memcpy(shifted.data() + 1, data.data(), length);
        EXPECT_EQ(HashInPieces(std::string(shifted.data() + 1, length), cuts), expected);

        // The hex digest stops at the terminator, so only text without zero bytes goes there.
        std::string text = data;
        // Zero bytes would end the C string early, so they are swapped for 'z', and the file is
        // rewritten so md5sum sees the same text.
        for (char &ch : text) {
            if (ch == '\0') {
                ch = 'z';
            }
        }
        kivotest::WriteAll(file, text);
        std::string textExpected = kivotest::ShOut("md5sum '" + file + "'").substr(0, 32);
        char *hex = nullptr;
        ASSERT_EQ(UpdcomUtilsGetHexDigest(text.c_str(), &hex, UPDCOM_HASH_MD5, pool_), 0);
        EXPECT_EQ(std::string(hex), textExpected);
    }
}

TEST_F(HashTest, ObjectEdges) {
    // A null output pointer and an unknown algorithm id give different errors, and the failed
    // create leaves hash null.
    EXPECT_EQ(UpdComHashCreate(nullptr, UPDCOM_HASH_MD5), UPDCOM_ERR_ARG);

    UpdComHash *hash = nullptr;
    EXPECT_EQ(UpdComHashCreate(&hash, 1), UPDCOM_ERR_HASH);
    EXPECT_EQ(hash, nullptr);

    EXPECT_EQ(UpdComHashUpdate(nullptr, "abc", 3), UPDCOM_ERR_ARG);
    // Null arguments to Final and Destroy must return without crashing.
    UpdComHashFinal(nullptr, nullptr, nullptr);
    UpdComHashDestroy(nullptr);
    UpdComHashDestroy(&hash);

    // Zero and negative lengths change nothing.
    ASSERT_EQ(UpdComHashCreate(&hash, UPDCOM_HASH_MD5), 0);
    ASSERT_NE(hash, nullptr);
    EXPECT_EQ(UpdComHashUpdate(hash, "abc", 0), 0);
    EXPECT_EQ(UpdComHashUpdate(hash, "abc", -5), 0);
    EXPECT_EQ(UpdComHashUpdate(hash, "abc", 3), 0);
    unsigned char *digest = nullptr;
    uint32_t length = 0;
    UpdComHashFinal(hash, &digest, &length);
    ASSERT_NE(digest, nullptr);
    EXPECT_EQ(Hex(digest, length), "900150983cd24fb0d6963f7d28e17f72");

    // Destroy sets the caller's pointer to null, so a second Destroy on it does nothing.
    UpdComHashDestroy(&hash);
    EXPECT_EQ(hash, nullptr);
    UpdComHashDestroy(&hash);
    EXPECT_EQ(hash, nullptr);
}

TEST_F(HashTest, HexDigestErrors) {
    char *hex = nullptr;
    EXPECT_EQ(UpdcomUtilsGetHexDigest("abc", &hex, 1, pool_), UPDCOM_ERR_HASH);
    // A failed call leaves the output pointer null.
    EXPECT_EQ(hex, nullptr);
    EXPECT_EQ(UpdcomUtilsGetHexDigest(nullptr, &hex, UPDCOM_HASH_MD5, pool_), UPDCOM_ERR_ARG);
    EXPECT_EQ(UpdcomUtilsGetHexDigest("abc", nullptr, UPDCOM_HASH_MD5, pool_), UPDCOM_ERR_ARG);
    EXPECT_EQ(hex, nullptr);
}

TEST_F(HashTest, HexToBytes) {
    struct Case {
        const char *name;
        const char *hex;
        int status;
        int written; // leading bytes that must match expected
    };
    const unsigned char expected[16] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff,
                                        0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    const Case cases[] = {
        {"lower case", "00017f80abcdefff123456789abcdef0", 0, 16},
        {"upper case", "00017F80ABCDEFFF123456789ABCDEF0", 0, 16},
        {"longer text reads 16 bytes", "00017f80abcdefff123456789abcdef0ffff", 0, 16},
        {"bad digit after four bytes", "00017f80zbcdefff123456789abcdef0", UPDCOM_ERR_HEX, 4},
        {"too short", "00017f80abcdef", UPDCOM_ERR_HEX, 7},
        {"odd length", "00017f80abcdefff123456789abcdef", UPDCOM_ERR_HEX, 15},
        {"empty", "", UPDCOM_ERR_HEX, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char out[16];
        // 0xee marks bytes never written, so out[written] shows that decoding stopped exactly
        // there: 'z' at digit 8 stops after 4 bytes, 14 digits give 7 bytes, and 31 digits give 15
        // bytes before the lone digit fails.
        std::memset(out, 0xee, sizeof out);
        EXPECT_EQ(UpdcomUtilsHexToBytes(c.hex, out), c.status);
        EXPECT_EQ(std::memcmp(out, expected, c.written), 0);
        if (c.written < 16) {
            EXPECT_EQ(out[c.written], 0xee);
        }
    }
    unsigned char out[16];
    EXPECT_EQ(UpdcomUtilsHexToBytes(nullptr, out), UPDCOM_ERR_ARG);
    EXPECT_EQ(UpdcomUtilsHexToBytes("00", nullptr), UPDCOM_ERR_ARG);

    char *hex = nullptr;
    // Hex text decodes back to the same 16 bytes that Hex encodes to it.
    ASSERT_EQ(UpdcomUtilsGetHexDigest("round trip", &hex, UPDCOM_HASH_MD5, pool_), 0);
    ASSERT_EQ(UpdcomUtilsHexToBytes(hex, out), 0);
    EXPECT_EQ(Hex(out, 16), hex);
}

TEST(StatusText, EveryCodeHasText) {
    const int codes[] = {0, 2, 12, 22, 500, 501, 502, 503, 504, 505, 506, 507, 508, 509};
    for (int code : codes) {
        SCOPED_TRACE(code);
        // Each listed code must map to its own text rather than the fallback, which 510 and -1
        // get.
        EXPECT_STRNE(UpdComStatusText(code), "unknown status");
    }
    EXPECT_STREQ(UpdComStatusText(510), "unknown status");
    EXPECT_STREQ(UpdComStatusText(-1), "unknown status");
}

} // namespace
