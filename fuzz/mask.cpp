// The masking of the password digest in what goes to the log: any text, any secret.
#include "FuzzSupport.h"
#include "UpdaterUpdate.h"

#include <string>
#include <string_view>

using namespace kivofuzz;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    StartApr();
    return 0;
}

// The input's first byte gives the secret's length (1 to 32), the secret follows, the rest
// is the text; both stop at a NUL as C texts do.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    size_t length = 1 + data[0] % 32;
    if (size < 1 + length) {
        return 0;
    }
    PoolPtr pool = MakePool();
    const char *secret = PoolText(pool.get(), data + 1, length);
    const char *text = PoolText(pool.get(), data + 1 + length, size - 1 - length);
    const char *masked = UpdaterMaskSecret(pool.get(), text, secret);
    Check(masked != nullptr, "no result");
    std::string_view out(masked);
    Check(out.size() <= std::string_view(text).size(), "masked text grew");
    // Only a secret of asterisks could be rebuilt from the mask itself.
    if (secret[0] != '\0' && std::string_view(secret).find('*') == std::string_view::npos) {
        Check(out.find(secret) == std::string_view::npos, "the secret is left as it stands");
        // Masking again finds nothing more: no form survives the first pass.
        Check(UpdaterMaskSecret(pool.get(), masked, secret) == masked, "a form survived");
    }
    return 0;
}
