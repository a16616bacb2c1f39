/*
 * In-place helpers for NUL-terminated text, hexadecimal decoding, and hashing text into a
 * lowercase hex digest. The character helpers scan or edit the caller's buffer, return pointers
 * into it and treat null input as a no-op. UpdcomUtilsGetHexDigest hashes in chunks, formats the
 * digest in a scratch child pool and copies only the finished text into the caller's pool.
 */
#include "UpdComHash.h"
#include "UpdComPool.h"
#include "UpdComStatus.h"
#include "UpdComUtils.h"

#include <apr_strings.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Adapts the pointer-to-pointer destroy call so that HashPtr releases the handle on every early
// return.
struct HashDeleter {
    void operator()(UpdComHash *hash) const { UpdComHashDestroy(&hash); }
};
using HashPtr = std::unique_ptr<UpdComHash, HashDeleter>;

// strchr matches the set's own terminator when given '\0', hence the first test.
bool InSet(char c, const char *set) {
    return c != '\0' && std::strchr(set, c) != nullptr;
}

} // namespace

// Cuts at the last c, so "a/b/c" with '/' becomes "a/b". An empty text, a text that is exactly c,
// or one without c is left unchanged, and 0 is always returned.
int UpdcomUtilsCutAtLastChar(char *text, char c) {
    if (text == nullptr || text[0] == '\0' || (text[0] == c && text[1] == '\0')) {
        return 0;
    }
    char *last = std::strrchr(text, c);
    if (last != nullptr) {
        *last = '\0';
    }
    return 0;
}

void UpdcomUtilsReplaceChar(char *text, char c, char replacement) {
    if (text == nullptr || c == '\0') {
        return;
    }
    for (char *p = text; *p != '\0'; ++p) {
        if (*p == c) {
            *p = replacement;
        }
    }
}

void UpdcomUtilsUnifySeparators(char *text, char separator) {
    if (separator == '\\') {
        UpdcomUtilsReplaceChar(text, '/', '\\');
    } else if (separator == '/') {
        UpdcomUtilsReplaceChar(text, '\\', '/');
    }
}

char *UpdcomUtilsSkipUntilAny(char *text, const char *set) {
    if (text == nullptr || set == nullptr) {
        return text;
    }
    return text + std::strcspn(text, set);
}

char *UpdcomUtilsSkipWhileAny(char *text, const char *set) {
    if (text == nullptr || set == nullptr) {
        return text;
    }
    return text + std::strspn(text, set);
}

char *UpdcomUtilsFindLastOfAny(char *text, const char *set) {
    if (text == nullptr || set == nullptr) {
        return nullptr;
    }
    for (char *p = text + std::strlen(text); p != text;) {
        --p;
        if (InSet(*p, set)) {
            return p;
        }
    }
    return nullptr;
}

// 'B' gives 11; any non-digit, the terminator included, gives -1.
int UpdcomUtilsHexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Exactly two hexadecimal digits per byte; the text is never read past its terminator.
int UpdcomUtilsHexToBytes(const char *hex, unsigned char out[16]) {
    if (hex == nullptr || out == nullptr) {
        return UPDCOM_ERR_ARG;
    }
    // Needs 32 digits: "0aff..." yields out[0] = 10 and out[1] = 255. A shorter text stops with
    // UPDCOM_ERR_HEX, possibly after filling some of out.
    for (int i = 0; i < 16; ++i) {
        int high = UpdcomUtilsHexValue(hex[2 * i]);
        if (high < 0) {
            return UPDCOM_ERR_HEX;
        }
        int low = UpdcomUtilsHexValue(hex[2 * i + 1]);
        if (low < 0) {
            return UPDCOM_ERR_HEX;
        }
        out[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return 0;
}

int UpdcomUtilsGetHexDigest(const char *text, char **result, int algorithm, apr_pool_t *pool) {
    if (text == nullptr || result == nullptr || pool == nullptr) {
        return UPDCOM_ERR_ARG;
    }
    apr_pool_t *rawPool = nullptr;
    if (apr_pool_create(&rawPool, pool) != APR_SUCCESS) {
        return UPDCOM_ERR_NOMEM;
    }
    UpdComPoolPtr scratchPool(rawPool);

    UpdComHash *rawHash = nullptr;
    int rv = UpdComHashCreate(&rawHash, algorithm);
    if (rv != 0) {
        return rv;
    }
    HashPtr hash(rawHash);

    // The update takes a signed 32-bit length, so a longer text goes in pieces.
    const char *rest = text;
    std::size_t remaining = std::strlen(text);
    while (remaining > 0) {
        // Pieces never exceed INT32_MAX, so the cast cannot overflow; an empty text hashes
        // nothing.
        std::size_t piece = remaining < INT32_MAX ? remaining : INT32_MAX;
        rv = UpdComHashUpdate(hash.get(), rest, static_cast<int32_t>(piece));
        if (rv != 0) {
            return rv;
        }
        rest += piece;
        remaining -= piece;
    }

    unsigned char *digest = nullptr;
    uint32_t length = 0;
    UpdComHashFinal(hash.get(), &digest, &length);
    if (digest == nullptr) {
        return UPDCOM_ERR_ARG;
    }
    // Two characters per byte plus the terminator: a 16-byte digest needs 33 bytes.
    std::size_t size = 2 * std::size_t{length} + 1;
    auto *hex = static_cast<char *>(apr_palloc(scratchPool.get(), size));
    if (hex == nullptr) {
        return UPDCOM_ERR_NOMEM;
    }
    for (uint32_t i = 0; i < length; ++i) {
        // Each call writes two digits and a terminator that the next call overwrites.
        std::snprintf(hex + 2 * i, 3, "%02x", static_cast<unsigned>(digest[i]));
    }
    hex[2 * length] = '\0';

    char *copy = apr_pstrmemdup(pool, hex, 2 * std::size_t{length});
    if (copy == nullptr) {
        return UPDCOM_ERR_NOMEM;
    }
    *result = copy;
    return 0;
}
