/*
 * Checks how the three-part configuration line is parsed and how the password becomes the digest
 * sent to the service. UpdaterParseConfig splits the text into a host identifier, a password
 * digest and a host name, and rejects the whole line when any field breaks a length or character
 * rule. UpdaterSetPasswordDigest fills passwordDigest from password and keeps a copy in the pool.
 * UpdaterIsValidHostName is the host-name check the parse uses, tested on its own for each
 * character class.
 */
#include "TestUtil.h"
#include "Updater.h"

#include <apr_strings.h>

#include <string>

namespace {

constexpr const char *kDigest = "5eb65d433a752f20d1da4eb86c784c8a"; // md5("secret")

// Maps null to "(null)", so each field compares the same way whether or not the case expects a
// value, and a failure prints readably.
std::string Show(const char *text) {
    return text != nullptr ? text : "(null)";
}

using ConfigTest = kivotest::PoolTest;

TEST_F(ConfigTest, ParseTakesThreeFieldsSeparatedByRunsOfSemicolons) {
    struct Case {
        const char *name;
        const char *text;
        int rv;
        const char *hostId;
        const char *digest;
        const char *hostName;
    };
    const std::string d = kDigest;
    // Limits at their edges: a 253-character host name is accepted and 254 rejected; a
    // 64-character identifier is accepted and 65 rejected.
    const std::string hostName253(253, 'h');
    const std::string hostName254(254, 'h');
    const std::string long253 = "h7;" + d + ";" + hostName253;
    const std::string long254 = "h7;" + d + ";" + hostName254;
    const std::string i64(64, 'i');
    const std::string id64 = i64 + ";" + d + ";myhost";
    const std::string id65 = std::string(65, 'i') + ";" + d + ";myhost";
    const Case cases[] = {
        {"three fields", "h7;5eb65d433a752f20d1da4eb86c784c8a;myhost", 0, "h7", kDigest, "myhost"},
        {"doubled separators", "h7;;5eb65d433a752f20d1da4eb86c784c8a;;;myhost", 0, "h7", kDigest,
         "myhost"},
        {"leading separators", ";;h7;5eb65d433a752f20d1da4eb86c784c8a;myhost", 0, "h7", kDigest,
         "myhost"},
        {"fields after the third ignored", "h7;5eb65d433a752f20d1da4eb86c784c8a;myhost;extra;more",
         0, "h7", kDigest, "myhost"},
        {"line end of an editor dropped", "h7;5eb65d433a752f20d1da4eb86c784c8a;myhost\r\n", 0, "h7",
         kDigest, "myhost"},
        {"line feed dropped", "h7;5eb65d433a752f20d1da4eb86c784c8a;my.host-1_a\n", 0, "h7", kDigest,
         "my.host-1_a"},
        {"longest host name", long253.c_str(), 0, "h7", kDigest, hostName253.c_str()},
        {"two fields", "h7;5eb65d433a752f20d1da4eb86c784c8a", 22, nullptr, nullptr, nullptr},
        {"two fields and a trailing separator", "h7;5eb65d433a752f20d1da4eb86c784c8a;", 22, nullptr,
         nullptr, nullptr},
        {"empty text", "", 22, nullptr, nullptr, nullptr},
        {"separators only", ";;;", 22, nullptr, nullptr, nullptr},
        {"host name only a line end", "h7;5eb65d433a752f20d1da4eb86c784c8a;\r\n", 22, nullptr,
         nullptr, nullptr},
        {"host name with a space", "h7;5eb65d433a752f20d1da4eb86c784c8a;my host", 22, nullptr,
         nullptr, nullptr},
        {"host name that would change the URL", "h7;5eb65d433a752f20d1da4eb86c784c8a;a&b=c", 22,
         nullptr, nullptr, nullptr},
        {"host name too long", long254.c_str(), 22, nullptr, nullptr, nullptr},
        // The identifier goes into every update URL and the change check's DNS name.
        {"identifier of a portal's page",
         "<html><body>Welcome;5eb65d433a752f20d1da4eb86c784c8a;myhost", 22, nullptr, nullptr,
         nullptr},
        {"identifier that would cut the URL", "h7#x;5eb65d433a752f20d1da4eb86c784c8a;myhost", 22,
         nullptr, nullptr, nullptr},
        {"identifier with a control byte", "h\x01;5eb65d433a752f20d1da4eb86c784c8a;myhost", 22,
         nullptr, nullptr, nullptr},
        {"identifier of 65 characters", id65.c_str(), 22, nullptr, nullptr, nullptr},
        {"identifier of 64 characters", id64.c_str(), 0, i64.c_str(), kDigest, "myhost"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh zeroed context per case, so the null expectations show that a rejected line
        // stores no field, not even the ones before the bad one.
        UpdaterContext ctx{};
        // The parser takes a writable char *, so each case parses its own pool copy rather than
        // the literal.
        char *text = apr_pstrdup(pool_, c.text);
        EXPECT_EQ(UpdaterParseConfig(&ctx, text), c.rv);
        // Nothing is stored on failure.
        EXPECT_EQ(Show(ctx.hostId), Show(c.hostId));
        EXPECT_EQ(Show(ctx.passwordDigest), Show(c.digest));
        EXPECT_EQ(Show(ctx.hostName), Show(c.hostName));
    }
}

TEST_F(ConfigTest, PasswordOfThirtyTwoCharactersIsTakenAsItsDigest) {
    struct Case {
        const char *name;
        std::string password;
        const char *digest;
    };
    // A password of exactly 32 characters is kept as typed, even when it is not hex. Lengths 31
    // and 33 are hashed, so the length test is exact and nothing checks the characters.
    const Case cases[] = {
        {"32 characters, kept as typed", "ABCDEF0123456789abcdef0123456789",
         "ABCDEF0123456789abcdef0123456789"},
        {"32 characters that are no digest", std::string(32, 'b'),
         "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
        {"31 characters", std::string(31, 'a'), "3b0845db57c200be6052466f87b2198a"},
        {"33 characters", std::string(33, 'a'), "b4f13cb081e412f44e99742cb128a1a5"},
        {"short password", "secret", kDigest},
        {"empty password", "", "d47674ac2c7e54972b55dccb0338e717"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterContext ctx{};
        // ctx.password points into the case's string, so the inequality below shows the digest is
        // a separate copy even in the 32-character case.
        ctx.password = c.password.c_str();
        ASSERT_EQ(UpdaterSetPasswordDigest(&ctx, pool_), 0);
        EXPECT_EQ(Show(ctx.passwordDigest), c.digest);
        // A copy in the pool, never the caller's text.
        EXPECT_NE(ctx.passwordDigest, ctx.password);
    }
}

TEST(HostNameTest, OnlyNamesThatTheFileAndTheUrlsCarry) {
    struct Case {
        const char *name;
        std::string hostName;
        bool valid;
    };
    // Accepted names use letters, digits, dots, hyphens and underscores, from 1 to 253 bytes. The
    // rejected cases cover the file's separator, characters with meaning in a URL, whitespace, a
    // line end and non-ASCII bytes.
    const Case cases[] = {
        {"plain", "myhost", true},
        {"dots, hyphens, underscore, digits", "my-host_1.example.com", true},
        {"253 characters", std::string(253, 'a'), true},
        {"254 characters", std::string(254, 'a'), false},
        {"empty", "", false},
        {"space", "my host", false},
        {"semicolon, the file's separator", "my;host", false},
        {"query characters", "my?host", false},
        {"ampersand", "my&host", false},
        {"equals sign", "my=host", false},
        {"slash", "my/host", false},
        {"percent", "my%20host", false},
        {"carriage return", "myhost\r", false},
        {"non-ASCII byte", "m\xc3\xbchost", false},
        {"parenthesis", "(myhost)", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UpdaterIsValidHostName(c.hostName.c_str()), c.valid);
    }
}

} // namespace
