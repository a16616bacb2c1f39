// Hash object with MD5 (RFC 1321), the only algorithm.
#pragma once

#include <cstdint>

enum { UPDCOM_HASH_MD5 = 0 };

struct UpdComMd5Context {
    uint32_t count[2]; // bits hashed so far, low word first
    uint32_t state[4];
    unsigned char buffer[64];
    unsigned char digest[16];
};

struct UpdComHash {
    void *context;
    int (*update)(void *context, const unsigned char *data, int32_t length);
    void (*final)(void *context, unsigned char **digest, uint32_t *length);
    void (*release)(UpdComHash *hash);
};

// 504 null place, 505 out of memory, 506 unsupported algorithm, else 0.
int UpdComHashCreate(UpdComHash **hash, int algorithm);
// 504 for a missing hash or context, else 0. A length <= 0 changes nothing.
int UpdComHashUpdate(UpdComHash *hash, const void *data, int32_t length);
// Digest stays owned by the hash object until it is destroyed.
void UpdComHashFinal(UpdComHash *hash, unsigned char **digest, uint32_t *length);
void UpdComHashDestroy(UpdComHash **hash);
