/*
 * Computes MD5 digests through a small hash object whose function pointers are bound when it is
 * created. UpdComHashCreate allocates the object and a zeroed context, then seeds the context with
 * the initial state. UpdComHashUpdate passes bytes through Md5Update to Md5Feed, which buffers
 * partial blocks and runs Transform on each full 64-byte block. UpdComHashFinal pads the input,
 * appends the bit count and writes the digest into the context. UpdComHashDestroy wipes and frees
 * both allocations, so the calls must come in that order and the digest pointer is valid only
 * until destroy.
 */
#include "UpdComHash.h"

#include "UpdComStatus.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kInitialState[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// Per-round shift amounts and the sine-derived constants of RFC 1321, section 3.4.
constexpr uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// This is valid only for n from 1 to 31, because shifting a 32-bit value by 32 is undefined. Every
// kShift entry lies between 4 and 23.
constexpr uint32_t RotateLeft(uint32_t x, uint32_t n) {
    return (x << n) | (x >> (32 - n));
}

// Bytes are taken one by one: the block may sit at any address and the words are
// little-endian whatever the host's order.
uint32_t LoadLittleEndian(const unsigned char *p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void StoreLittleEndian(unsigned char *p, uint32_t value) {
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
    p[2] = static_cast<unsigned char>(value >> 16);
    p[3] = static_cast<unsigned char>(value >> 24);
}

// Mixes one 64-byte block into state. It runs 64 steps in four rounds of 16, and each round has
// its own boolean function and word order. The result is then added to the previous state.
void Transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        x[i] = LoadLittleEndian(block + 4 * i);
    }
    uint32_t a = state[0];
    uint32_t b = state[1];
    uint32_t c = state[2];
    uint32_t d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f = 0;
        int k = 0;
        if (i < 16) {
            f = (b & c) | (~b & d);
            k = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            // Round two starts at word 1 and steps by 5: i=16 gives k=81%16=1, and i=17 gives
            // k=86%16=6.
            k = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            k = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            k = (7 * i) % 16;
        }
        uint32_t rotated = b + RotateLeft(a + f + kSine[i] + x[k], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = rotated;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void Md5Feed(UpdComMd5Context *ctx, const unsigned char *data, uint32_t length) {
    // count holds bits, so shifting its low word right by 3 and masking to 63 gives the number of
    // bytes already waiting in buffer.
    uint32_t used = (ctx->count[0] >> 3) & 0x3f;
    uint32_t low = ctx->count[0] + (length << 3);
    // A wrapped low word carries into the high word. length>>29 then adds the bits of length*8
    // that did not fit: 0x20000000 bytes add 0 to the low word and 1 to the high word.
    if (low < ctx->count[0]) {
        ++ctx->count[1];
    }
    ctx->count[0] = low;
    ctx->count[1] += length >> 29;

    // A partly filled buffer is topped up first. With 10 bytes waiting and 100 given, 54 complete
    // the block, one full block follows, and the last 46 bytes are kept.
    if (used != 0) {
        uint32_t room = 64 - used;
        if (length < room) {
            std::memcpy(ctx->buffer + used, data, length);
            return;
        }
        std::memcpy(ctx->buffer + used, data, room);
        Transform(ctx->state, ctx->buffer);
        data += room;
        length -= room;
    }
    while (length >= 64) {
        Transform(ctx->state, data);
        data += 64;
        length -= 64;
    }
    std::memcpy(ctx->buffer, data, length);
}

int Md5Update(void *context, const unsigned char *data, int32_t length) {
    if (context == nullptr) {
        return UPDCOM_ERR_ARG;
    }
    // Nonpositive lengths return before the data check, so a null data pointer with length 0 is
    // accepted.
    if (length <= 0) {
        return 0;
    }
    if (data == nullptr) {
        return UPDCOM_ERR_ARG;
    }
    Md5Feed(static_cast<UpdComMd5Context *>(context), data, static_cast<uint32_t>(length));
    return 0;
}

void Md5Final(void *context, unsigned char **digest, uint32_t *length) {
    auto *ctx = static_cast<UpdComMd5Context *>(context);
    unsigned char bits[8];
    // The bit count is saved before padding, because feeding the padding changes count.
    StoreLittleEndian(bits, ctx->count[0]);
    StoreLittleEndian(bits + 4, ctx->count[1]);

    // Pad with 0x80 and zeros to 56 bytes modulo 64, then append the bit count.
    static constexpr unsigned char kPadding[64] = {0x80};
    uint32_t used = (ctx->count[0] >> 3) & 0x3f;
    // With 10 bytes used, 46 pad bytes reach 56 and the 8-byte count fills the block. With 60
    // used, 60 pad bytes reach 120 and the count ends a second block.
    uint32_t padLength = used < 56 ? 56 - used : 120 - used;
    Md5Feed(ctx, kPadding, padLength);
    Md5Feed(ctx, bits, sizeof bits);

    for (int i = 0; i < 4; ++i) {
        StoreLittleEndian(ctx->digest + 4 * i, ctx->state[i]);
    }
    if (digest != nullptr) {
        *digest = ctx->digest;
    }
    if (length != nullptr) {
        *length = sizeof ctx->digest;
    }
}

void Md5Release(UpdComHash *hash) {
    if (hash->context == nullptr) {
        return;
    }
    // The context is wiped before it is freed, so buffered input and state are not left in freed
    // memory.
    explicit_bzero(hash->context, sizeof(UpdComMd5Context));
    std::free(hash->context);
    hash->context = nullptr;
}

} // namespace

int UpdComHashCreate(UpdComHash **hash, int algorithm) {
    if (hash == nullptr) {
        return UPDCOM_ERR_ARG;
    }
    if (algorithm != UPDCOM_HASH_MD5) {
        return UPDCOM_ERR_HASH;
    }
    auto *made = static_cast<UpdComHash *>(std::calloc(1, sizeof(UpdComHash)));
    if (made == nullptr) {
        return UPDCOM_ERR_NOMEM;
    }
    auto *ctx = static_cast<UpdComMd5Context *>(std::calloc(1, sizeof(UpdComMd5Context)));
    if (ctx == nullptr) {
        std::free(made);
        return UPDCOM_ERR_NOMEM;
    }
    // calloc has already zeroed count and buffer, so only the chaining state needs its initial
    // words.
    std::memcpy(ctx->state, kInitialState, sizeof ctx->state);
    made->context = ctx;
    made->update = Md5Update;
    made->final = Md5Final;
    made->release = Md5Release;
    *hash = made;
    return 0;
}

int UpdComHashUpdate(UpdComHash *hash, const void *data, int32_t length) {
    if (hash == nullptr) {
        return UPDCOM_ERR_ARG;
    }
    return hash->update(hash->context, static_cast<const unsigned char *>(data), length);
}

void UpdComHashFinal(UpdComHash *hash, unsigned char **digest, uint32_t *length) {
    if (hash == nullptr || hash->context == nullptr) {
        return;
    }
    hash->final(hash->context, digest, length);
}

void UpdComHashDestroy(UpdComHash **hash) {
    if (hash == nullptr || *hash == nullptr || (*hash)->context == nullptr) {
        return;
    }
    (*hash)->release(*hash);
    // release has already freed the context; the object itself is freed here and the caller's
    // pointer is cleared.
    std::free(*hash);
    *hash = nullptr;
}
