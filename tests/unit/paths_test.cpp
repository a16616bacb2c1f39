/*
 * Tests how the updater finds its own executable, derives its file paths, creates its directories,
 * sweeps stale temporaries, and reads and writes whole files. The program-name tests build a tree
 * of files and links under a temporary directory. Before each call they set PATH and the working
 * directory through the scoped helpers, whose destructors restore both. The path tests fill an
 * UpdaterContext by hand and check the fields each call sets. The file tests work in the fixture's
 * temporary directory and check both the returned status and the directory listing, so a leftover
 * temporary file cannot go unnoticed.
 */
#include "TestUtil.h"
#include "Updater.h"

#include <apr_strings.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using kivotest::ReadAll;
using kivotest::Sh;
using kivotest::TempDir;
using kivotest::WriteAll;

// Resolves every link and dot component. An empty string means the path could not be resolved, and
// SetUp treats that as fatal.
std::string RealPath(const std::string &path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// Collects a directory's entry names without the dot entries. A directory that cannot be opened
// gives an empty set, so a comparison with an expected set fails instead of crashing.
std::set<std::string> Names(const std::string &dir) {
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return names;
    }
    for (dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") {
            names.insert(n);
        }
    }
    closedir(d);
    return names;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
  public:
    // Keeps the old value, if there is one, before changing it. A null value unsets the variable
    // instead of setting it to empty.
    ScopedEnv(const char *name, const char *value) : name_(name) {
        const char *old = getenv(name);
        if (old != nullptr) {
            old_ = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // Restores the kept value, or unsets the variable when there was none, so a variable that did
    // not exist before does not survive as an empty one.
    ~ScopedEnv() {
        if (old_) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    // Copying is barred so that only one object restores the variable.
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// Changes the working directory for the life of the object.
class ScopedCwd {
  public:
    // An unreadable current directory leaves old_ empty, and the destructor then stays where it
    // is. ok_ records whether the change of directory worked, and every caller asserts it.
    explicit ScopedCwd(const std::string &dir) {
        char buf[PATH_MAX];
        if (getcwd(buf, sizeof buf) != nullptr) {
            old_ = buf;
        }
        ok_ = chdir(dir.c_str()) == 0;
    }
    ~ScopedCwd() {
        if (!old_.empty() && chdir(old_.c_str()) != 0) {
            // ADD_FAILURE is used rather than a fatal assertion because a destructor cannot return
            // out of the test.
            ADD_FAILURE() << "cannot return to " << old_;
        }
    }
    ScopedCwd(const ScopedCwd &) = delete;
    ScopedCwd &operator=(const ScopedCwd &) = delete;
    bool ok() const { return ok_; }

  private:
    std::string old_;
    bool ok_ = false;
};

// ---------------------------------------------------------------------------------------
// Where the running executable lives.

// A tree of executables, links and decoys:
//   bin/kivo            the executable
//   bin/dir/kivo        a directory of the same name (not a program)
//   plain/kivo          the same name without execute permission
//   links/rel           -> ../bin/kivo
//   links/abs           -> <root>/bin/kivo
//   links/chain         -> rel
//   links/dangling      -> nowhere
//   loop/a -> b, loop/b -> a
//   work/               an empty working directory
class ProgramNameTest : public kivotest::PoolTest {
  protected:
    // Resolves the temporary directory first so that the expected paths match the ones the
    // function builds from real directories. The tree also gets an empty directory, used as a PATH
    // that holds nothing.
    void SetUp() override {
        PoolTest::SetUp();
        root_ = RealPath(dir_.path());
        ASSERT_FALSE(root_.empty());
        ASSERT_EQ(Sh("cd '" + root_ +
                     "' && mkdir -p bin/dir/kivo plain links loop work empty && "
                     "printf '#!/bin/sh\\n' >bin/kivo && chmod 0755 bin/kivo && "
                     "printf '#!/bin/sh\\n' >plain/kivo && chmod 0644 plain/kivo && "
                     "ln -s ../bin/kivo links/rel && ln -s '" +
                     root_ +
                     "/bin/kivo' links/abs && ln -s rel links/chain && "
                     "ln -s nowhere links/dangling && ln -s b loop/a && ln -s a loop/b"),
                  0);
    }

    // Maps a null result to the text "(null)" so a failing comparison prints a message instead of
    // building a string from a null pointer.
    std::string Full(const char *name) const {
        const char *full = UpdcomUtilsGetFullProgramName(name, pool_);
        return full != nullptr ? full : "(null)";
    }

    TempDir dir_;
    std::string root_;
};

TEST_F(ProgramNameTest, FindsTheDirectoryOfTheRealExecutable) {
    struct Case {
        const char *name;
        std::string program; // as argv[0]
        std::string path;    // PATH
        std::string cwd;     // working directory, relative to the tree
        std::string expected;
    };
    const std::string r = root_;
    // A program that is found gives its real directory joined with the last part of the name it
    // was called by; for example, links/rel gives bin/rel. A name that is not found is returned as
    // given when it has a directory part, and is otherwise placed in the working directory.
    const Case cases[] = {
        {"absolute path", r + "/bin/kivo", "/nonexistent", "work", r + "/bin/kivo"},
        {"bare name through PATH", "kivo", "/nonexistent:" + r + "/bin", "work", r + "/bin/kivo"},
        {"empty PATH entries skipped", "kivo", "::" + r + "/bin:", "work", r + "/bin/kivo"},
        {"white space separates PATH entries", "kivo", "/nonexistent " + r + "/bin", "work",
         r + "/bin/kivo"},
        {"non-executable file in PATH skipped", "kivo", r + "/plain:" + r + "/bin", "work",
         r + "/bin/kivo"},
        {"directory of the name in PATH skipped", "kivo", r + "/bin/dir:" + r + "/bin", "work",
         r + "/bin/kivo"},
        // The directory is the real one; the name stays the one the program was called by.
        {"relative symbolic link", r + "/links/rel", "/nonexistent", "work", r + "/bin/rel"},
        {"absolute symbolic link", r + "/links/abs", "/nonexistent", "work", r + "/bin/abs"},
        {"chain of links", r + "/links/chain", "/nonexistent", "work", r + "/bin/chain"},
        {"link found through PATH", "rel", r + "/links", "work", r + "/bin/rel"},
        {"relative path from another directory", "../bin/kivo", "/nonexistent", "work",
         r + "/bin/kivo"},
        {"relative link from another directory", "../links/rel", "/nonexistent", "work",
         r + "/bin/rel"},
        {"dot-slash name", "./kivo", "/nonexistent", "bin", r + "/bin/kivo"},
        {"not found, no directory part: the working directory", "nothere", r + "/empty", "work",
         r + "/work/nothere"},
        {"PATH unset: the working directory", "kivo", "", "work", r + "/work/kivo"},
        {"not found with a directory part", r + "/missing/kivo", "/nonexistent", "work",
         r + "/missing/kivo"},
        {"dangling link: not found", r + "/links/dangling", "/nonexistent", "work",
         r + "/links/dangling"},
        {"non-executable file named with its path", r + "/plain/kivo", "/nonexistent", "work",
         r + "/plain/kivo"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty PATH in the table means the variable is unset, not set to empty.
        ScopedEnv env("PATH", c.path.empty() ? nullptr : c.path.c_str());
        ScopedCwd cwd(r + "/" + c.cwd);
        ASSERT_TRUE(cwd.ok());
        EXPECT_EQ(Full(c.program.c_str()), c.expected);
    }
}

// A link cycle gives the same result as a missing program. The one-second bound catches a resolver
// that follows the cycle without limit.
TEST_F(ProgramNameTest, LinkCycleCountsAsNotFoundAndEndsPromptly) {
    struct Case {
        const char *name;
        std::string program;
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {"named with its path", root_ + "/loop/a", "/nonexistent", root_ + "/loop/a"},
        {"through PATH", "a", root_ + "/loop", root_ + "/work/a"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env("PATH", c.path.c_str());
        ScopedCwd cwd(root_ + "/work");
        ASSERT_TRUE(cwd.ok());
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(Full(c.program.c_str()), c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    }
}

// Thirty components of 11 or 12 bytes make a relative target of 10 × 11 + 20 × 12 = 350 bytes, and
// 359 with the deep/ prefix and kivo, so a single 256-byte read cannot hold it.
TEST_F(ProgramNameTest, LongLinkTargetIsReadWhole) {
    // A target longer than the first 256-byte read buffer.
    std::string deep = root_ + "/deep";
    std::string rel;
    for (int i = 0; i < 30; ++i) {
        deep += "/directory" + std::to_string(i);
        rel += "directory" + std::to_string(i) + "/";
    }
    ASSERT_EQ(Sh("mkdir -p '" + deep + "' && cp '" + root_ + "/bin/kivo' '" + deep +
                 "/kivo' && ln -s 'deep/" + rel + "kivo' '" + root_ + "/longlink'"),
              0);
    // Checks the premise: the directory part alone already exceeds the first buffer.
    ASSERT_GT(rel.size(), 256u);
    // The expected result keeps the link's own name in the real directory.
    EXPECT_EQ(Full((root_ + "/longlink").c_str()), deep + "/longlink");
}

// ---------------------------------------------------------------------------------------
// The five paths and the directories.

using PathsTest = kivotest::PoolTest;

// In the root-directory case the directory fields stay "/", while the file paths use an empty
// prefix, so /kivo.cfg is expected rather than //kivo.cfg.
TEST_F(PathsTest, AllFilesSitNextToTheExecutableButThePidFile) {
    struct Case {
        const char *name;
        const char *program;
        const char *dir;
    };
    const Case cases[] = {
        {"usual", "/opt/kivo/bin/kivo", "/opt/kivo/bin"},
        {"one level", "/usr/kivo", "/usr"},
        {"root directory", "/kivo", "/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Zero-initialized so that every field the call does not set stays null.
        UpdaterContext ctx{};
        ctx.fullProgramName = c.program;
        ASSERT_EQ(UpdaterInitPaths(&ctx, pool_), 0);
        std::string dir = std::string(c.dir) == "/" ? "" : c.dir;
        EXPECT_STREQ(ctx.programDir, c.dir);
        EXPECT_STREQ(ctx.dataDir, c.dir);
        EXPECT_EQ(std::string(ctx.cfgFilePath), dir + "/kivo.cfg");
        EXPECT_EQ(std::string(ctx.cacheFilePath), dir + "/kivo.cache");
        EXPECT_EQ(std::string(ctx.macFilePath), dir + "/kivo.mac");
        EXPECT_EQ(std::string(ctx.logFilePath), dir + "/kivo.log");
        // The pid file path is fixed, whatever the program's directory is.
        EXPECT_STREQ(ctx.pidFilePath, "/tmp/kivonet/kivo.pid");
    }
}

// Three missing levels under the temporary directory show that all parents are created. The call
// also makes /tmp/kivonet, the pid file's directory, outside the temporary tree.
TEST_F(PathsTest, MakeDirsCreatesMissingDirectoriesAndAcceptsExistingOnes) {
    TempDir dir;
    std::string data = dir.file("a/b/c");
    UpdaterContext ctx{};
    ctx.dataDir = data.c_str();
    ASSERT_EQ(UpdaterMakeDirs(&ctx, pool_), 0);
    struct stat st {};
    ASSERT_EQ(stat(data.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(stat("/tmp/kivonet", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Both exist now.
    EXPECT_EQ(UpdaterMakeDirs(&ctx, pool_), 0);
}

// A regular file in place of a parent directory makes creation fail with ENOTDIR, which the call
// returns as its status.
TEST_F(PathsTest, MakeDirsReportsADirectoryThatCannotBeMade) {
    TempDir dir;
    WriteAll(dir.file("file"), "x");
    std::string data = dir.file("file/sub");
    UpdaterContext ctx{};
    ctx.dataDir = data.c_str();
    int rv = UpdaterMakeDirs(&ctx, pool_);
    EXPECT_NE(rv, 0);
    EXPECT_TRUE(APR_STATUS_IS_ENOTDIR(rv)) << rv;
}

// Only the three .tmp- names are stale; the kept ones resemble them but must survive. A clean
// sweep logs nothing at NOTICE level, and a missing directory both returns ENOENT and logs an
// error naming the path.
TEST_F(PathsTest, StaleTemporariesAreRemovedAndAnUnreadableDirectoryIsLogged) {
    TempDir dir;
    TempDir logDir;
    std::string logPath = logDir.file("kivo.log");
    UpdComLog *log = nullptr;
    ASSERT_EQ(UpdComLogCreate(&log, logPath.c_str(), pool_, 262144, 0, UPDCOM_LOG_NOTICE), 0);
    // Enough names that the directory's cookies leave the small numbers behind.
    std::vector<std::string> kept = {"kivo.cfg",      "kivo.cache",      "kivo.mac",
                                     "kivo.log",      "kivo.cfg.backup", "kivo.cfg.Ab12Cd",
                                     "kivo.mac.1234", ".kivo.cfg.tmp-1", "other.Ab12Cd"};
    // Adds 300 plain names, every one of which must be kept.
    for (int i = 0; i < 300; ++i) {
        kept.push_back("device" + std::to_string(i));
    }
    const std::vector<std::string> stale = {".kivo.cfg.tmp-Ab12Cd", ".kivo.cache.tmp-q1w2e3",
                                            ".kivo.mac.tmp-zz99zz"};
    for (const std::string &name : kept) {
        WriteAll(dir.file(name.c_str()), "x");
    }
    for (const std::string &name : stale) {
        WriteAll(dir.file(name.c_str()), "x");
    }
    UpdaterContext ctx{};
    ctx.log = log;
    std::string data = dir.path();
    ctx.dataDir = data.c_str();
    EXPECT_EQ(UpdaterRemoveStaleTemporaries(&ctx), 0);
    std::set<std::string> names = Names(data);
    EXPECT_EQ(names, std::set<std::string>(kept.begin(), kept.end()));
    EXPECT_EQ(ReadAll(logPath), "");

    std::string missing = dir.file("gone");
    ctx.dataDir = missing.c_str();
    // The same context is reused with a directory that does not exist.
    EXPECT_EQ(UpdaterRemoveStaleTemporaries(&ctx), ENOENT);
    EXPECT_NE(ReadAll(logPath).find("ERROR Can not open " + missing), std::string::npos)
        << ReadAll(logPath);
}

// ---------------------------------------------------------------------------------------
// Whole-file reading and writing.

class FileTest : public kivotest::PoolTest {
  protected:
    // Names a file inside this test's own temporary directory.
    std::string Path(const char *name) const { return dir_.file(name); }
    TempDir dir_;
};

// A router's clock passes 2038 within its life, and then every file it writes carries a time
// stamp that a 32-bit time_t cannot hold.
TEST_F(FileTest, FilesStampedAfter2038AreFoundAndRead) {
    std::string path = Path("kivo.cache");
    WriteAll(path, "2001:db8::1\n");
    // 2240000000 seconds is past 2147483647, the largest value a signed 32-bit time_t can hold.
    // Both the access time and the modification time get this value.
    const struct timespec times[2] = {{2240000000, 0}, {2240000000, 0}}; // December 2040
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
    EXPECT_TRUE(UpdaterFileExists(path.c_str(), pool_));
    EXPECT_EQ(UpdaterStatFile(path.c_str()), 0);
    char *text = nullptr;
    ASSERT_EQ(UpdaterReadFile(path.c_str(), &text, pool_), 0);
    EXPECT_STREQ(text, "2001:db8::1\n");
    // A missing file makes the stat call report ENOENT.
    EXPECT_EQ(UpdaterStatFile(Path("missing").c_str()), ENOENT);
}

// The cases straddle the 1023-byte pieces. 3000 bytes is two full pieces plus 954 bytes, and a
// 1022-byte line plus its line feed fills exactly one piece.
TEST_F(FileTest, ReadYieldsExactlyTheFileBytes) {
    std::string lines;
    for (int i = 0; i < 40; ++i) {
        lines += "line " + std::to_string(i) + std::string(static_cast<size_t>(i * 3), '.') + "\n";
    }
    std::string longLine(3000, 'z'); // several 1023-byte pieces of one line
    struct Case {
        const char *name;
        std::string content;
    };
    const Case cases[] = {
        {"several lines, longer than one piece", lines},
        {"one long line without line end", longLine},
        {"long line, then a short one without line end", longLine + "\nend"},
        {"line of exactly 1023 bytes", std::string(1022, 'q') + "\n" + "tail\n"},
        {"carriage returns and blank lines kept", "a\r\n\r\n\nb\r\n"},
        {"empty file", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteAll(Path("f"), c.content);
        char *text = nullptr;
        ASSERT_EQ(UpdaterReadFile(Path("f").c_str(), &text, pool_), 0);
        // Even an empty file gives a non-null, empty text.
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), c.content);
    }
}

// The read adds to what the text already holds, giving head;tail here, rather than replacing it.
TEST_F(FileTest, ReadAppendsToTheTextGiven) {
    WriteAll(Path("f"), "tail\n");
    char *text = apr_pstrdup(pool_, "head;");
    ASSERT_EQ(UpdaterReadFile(Path("f").c_str(), &text, pool_), 0);
    EXPECT_STREQ(text, "head;tail\n");
}

// On failure the pointer itself stays unchanged, not just the text it points to.
TEST_F(FileTest, ReadOfAMissingFileLeavesTheTextAlone) {
    char *text = apr_pstrdup(pool_, "kept");
    char *before = text;
    int rv = UpdaterReadFile(Path("missing").c_str(), &text, pool_);
    EXPECT_TRUE(APR_STATUS_IS_ENOENT(rv)) << rv;
    EXPECT_EQ(text, before);
}

// Each case removes the file first, so a before value means an old file with mode 0644 that the
// write must replace. The result must have mode 0600 whatever the old mode was. It must hold
// exactly the given bytes, including any after a NUL, since the length is passed. It must also be
// the only entry in the directory.
TEST_F(FileTest, WriteReplacesTheContentWithOwnerOnlyPermissions) {
    struct Case {
        const char *name;
        std::optional<std::string> before; // none: no file yet
        std::string data;
    };
    const Case cases[] = {
        {"new file", std::nullopt, "192.0.2.10;2001:db8::10"},
        {"zero bytes make an empty file", std::nullopt, ""},
        {"shorter content replaces longer", std::string(5000, 'o'), "short"},
        {"zero bytes over old content", "old content", ""},
        {"bytes beyond a NUL are written", std::nullopt, std::string("a\0b", 3)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sh("rm -f '" + Path("kivo.cache") + "'");
        if (c.before) {
            WriteAll(Path("kivo.cache"), *c.before);
            chmod(Path("kivo.cache").c_str(), 0644);
        }
        ASSERT_EQ(UpdaterWriteFile(Path("kivo.cache").c_str(), c.data.data(), c.data.size(), pool_),
                  0);
        EXPECT_EQ(ReadAll(Path("kivo.cache")), c.data);
        struct stat st {};
        ASSERT_EQ(stat(Path("kivo.cache").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // No temporary file stays behind.
        EXPECT_EQ(Names(dir_.path()), std::set<std::string>{"kivo.cache"});
    }
}

// The failure is ENOENT, and the parent directory stays empty, so no temporary file was made in a
// neighbouring place.
TEST_F(FileTest, WriteIntoAMissingDirectoryFailsAndCreatesNothing) {
    std::string path = Path("nodir/kivo.cfg");
    int rv = UpdaterWriteFile(path.c_str(), "x", 1, pool_);
    EXPECT_TRUE(APR_STATUS_IS_ENOENT(rv)) << rv;
    EXPECT_TRUE(Names(dir_.path()).empty());
}

// The write fails when the file may grow no further (RLIMIT_FSIZE, in a child process so
// that the limit stays there): the old content survives and no temporary file is left.
TEST_F(FileTest, WriteBeyondTheFileSizeLimitKeepsTheOldContent) {
    // The old content that the failed write must leave in place.
    const std::string old = "h7;5ebe2294ecd0e0f08eab7690d2a6ee69;myhost";
    WriteAll(Path("kivo.cfg"), old);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Ignoring SIGXFSZ makes the oversized write fail with EFBIG instead of killing the child.
        signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limits of 1024 bytes, far below the 65536-byte write.
        struct rlimit limit {
            1024, 1024
        };
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            // The exit codes tell the parent what went wrong: 100 means the limit could not be
            // set, 101 means a status other than EFBIG, and 0 means success. _exit skips the test
            // framework's own exit handling in the child.
            _exit(100);
        }
        std::string big(64 * 1024, 'n');
        int rv = UpdaterWriteFile(Path("kivo.cfg").c_str(), big.data(), big.size(), pool_);
        _exit(rv == EFBIG ? 0 : 101);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadAll(Path("kivo.cfg")), old);
    EXPECT_EQ(Names(dir_.path()), std::set<std::string>{"kivo.cfg"});
}

// A file system that fills up while the new content is written.
TEST_F(FileTest, WriteOnAFullFileSystemKeepsTheOldContent) {
    // Mounting needs the namespace the test runner provides; anywhere else the test is skipped.
    if (!kivotest::InTestNamespace()) {
        GTEST_SKIP() << "mounts only inside the test namespace (run through ctest)";
    }
    std::string mnt = Path("small");
    // A 16 KiB tmpfs takes the old content but not the 64 KiB write.
    ASSERT_EQ(Sh("mkdir '" + mnt + "' && mount -n -t tmpfs -o size=16k kivosmall '" + mnt + "'"),
              0);
    std::string path = mnt + "/kivo.mac";
    const std::string old = "02:00:00:00:00:01;2001:db8::1;none\n";
    ASSERT_EQ(UpdaterWriteFile(path.c_str(), old.data(), old.size(), pool_), 0);
    std::string big(64 * 1024, 'm');
    // stderr is captured to check the failure message exactly, including its single closing line
    // feed.
    testing::internal::CaptureStderr();
    int rv = UpdaterWriteFile(path.c_str(), big.data(), big.size(), pool_);
    std::string message = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(APR_STATUS_IS_ENOSPC(rv)) << rv;
    // A message of its own, so that the next one starts on a line of its own too.
    EXPECT_EQ(message, "Write file " + path + " failed. Error: No space left on device\n");
    EXPECT_EQ(ReadAll(path), old);
    EXPECT_EQ(Names(mnt), std::set<std::string>{"kivo.mac"});
    // And the file system still has room for a content that fits.
    ASSERT_EQ(UpdaterWriteFile(path.c_str(), "x", 1, pool_), 0);
    EXPECT_EQ(ReadAll(path), "x");
    EXPECT_EQ(Sh("umount -n '" + mnt + "'"), 0);
}

// The start-up sweep removes what an interrupted write leaves and nothing an owner made.
TEST_F(FileTest, SweepRemovesOnlyTheWritesOwnTemporaries) {
    struct Case {
        const char *name;
        bool removed;
    };
    // A name is removable only with a leading dot, one of cfg, cache or mac, then .tmp- and
    // exactly six letters or digits. Each kept name differs from that form in one way.
    const Case cases[] = {
        {".kivo.cfg.tmp-Ab12Cd", true},
        {".kivo.cache.tmp-q1w2e3", true},
        {".kivo.mac.tmp-ZZ99zz", true},
        {"kivo.cfg.backup", false},
        {"kivo.cfg.orig", false},
        {"kivo.cfg.Ab12Cd", false},     // the form of an older release: could be the owner's
        {".kivo.cfg.tmp-Ab12C", false}, // one character short
        {".kivo.cfg.tmp-Ab12Cde", false},
        {".kivo.cfg.tmp-Ab-2Cd", false},
        {"kivo.cfg.tmp-Ab12Cd", false},
        {".kivo.log.tmp-Ab12Cd", false},
        {".kivo.cfgx.tmp-Ab12Cd", false},
        {"kivo.cfg", false},
    };
    std::set<std::string> kept;
    for (const Case &c : cases) {
        WriteAll(Path(c.name), "x");
        if (!c.removed) {
            kept.insert(c.name);
        }
    }
    UpdaterContext ctx{};
    std::string data = dir_.path();
    ctx.dataDir = data.c_str();
    // The status is not checked here; only the directory listing matters.
    UpdaterRemoveStaleTemporaries(&ctx);
    EXPECT_EQ(Names(data), kept);
}

} // namespace
