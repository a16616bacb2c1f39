#include "TestUtil.h"

#include "UpdComLog.h"
#include "UpdComStatus.h"

#include <apr_portable.h>

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kivotest::ReadAll;
using kivotest::WriteAll;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

bool Exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// The reference clock is libc's: on 32-bit targets APR's reads nothing after 2038, and this
// test also runs with the clock set past it.
std::string Stamp(time_t when, const char *level) {
    struct tm tm {};
    localtime_r(&when, &tm);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%d:%.2d:%.2d %d/%d/%d %s ", tm.tm_hour, tm.tm_min,
                  tm.tm_sec, tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, level);
    return buffer;
}

// Reads an unsigned number of minDigits..maxDigits digits from text at pos, without a
// leading zero unless exactly minDigits are required; within [low, high].
bool Number(std::string_view text, size_t &pos, size_t minDigits, size_t maxDigits, int low,
            int high) {
    size_t start = pos;
    int value = 0;
    while (pos < text.size() && pos - start < maxDigits && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + (text[pos] - '0');
        ++pos;
    }
    size_t digits = pos - start;
    if (digits < minDigits || (digits > minDigits && text[start] == '0')) {
        return false;
    }
    return value >= low && value <= high;
}

bool Char(std::string_view text, size_t &pos, char c) {
    if (pos >= text.size() || text[pos] != c) {
        return false;
    }
    ++pos;
    return true;
}

// True when line is "H:MM:SS D/M/YYYY " followed by rest, hour, day and month unpadded.
bool IsStamped(std::string_view line, std::string_view rest) {
    size_t pos = 0;
    bool ok =
        Number(line, pos, 1, 2, 0, 23) && Char(line, pos, ':') && Number(line, pos, 2, 2, 0, 59) &&
        Char(line, pos, ':') && Number(line, pos, 2, 2, 0, 60) && Char(line, pos, ' ') &&
        Number(line, pos, 1, 2, 1, 31) && Char(line, pos, '/') && Number(line, pos, 1, 2, 1, 12) &&
        Char(line, pos, '/') && Number(line, pos, 4, 4, 1970, 9999) && Char(line, pos, ' ');
    return ok && line.substr(pos) == rest;
}

// A line of exactly length bytes, the last one a line feed.
std::string RawLine(char fill, size_t length) {
    return std::string(length - 1, fill) + "\n";
}

class LogTest : public kivotest::PoolTest {
  protected:
    void SetUp() override {
        PoolTest::SetUp();
        ASSERT_FALSE(dir_.path().empty());
        path_ = dir_.file("kivo.log");
    }

    UpdComLog *Open(int32_t sizeLimit = 262144, int32_t oldFiles = 0, uint32_t threshold = 0) {
        UpdComLog *log = nullptr;
        EXPECT_EQ(UpdComLogCreate(&log, path_.c_str(), pool_, sizeLimit, oldFiles, threshold), 0);
        return log;
    }

    int Raw(UpdComLog *log, const std::string &text) {
        return UpdComLogWriteEx(log, UPDCOM_LOG_RAW, UPDCOM_LOG_ERROR, "%s", text.c_str());
    }

    kivotest::TempDir dir_;
    std::string path_;
};

TEST_F(LogTest, StampedLineAndEcho) {
    UpdComLog *log = Open(262144, 0, UPDCOM_LOG_NOTICE);
    ASSERT_NE(log, nullptr);
    CaptureStdout();
    time_t before = time(nullptr);
    EXPECT_EQ(UpdComLogWrite(log, UPDCOM_LOG_ERROR, "%s %d\n", "abc", 42), 0);
    time_t after = time(nullptr);
    EXPECT_EQ(GetCapturedStdout(), "abc 42\n");

    std::string text = ReadAll(path_);
    EXPECT_TRUE(IsStamped(text, "ERROR abc 42\n")) << text;
    // The exact stamp of the moment, unpadded hour, day and month included.
    std::string first = Stamp(before, "ERROR") + "abc 42\n";
    std::string second = Stamp(after, "ERROR") + "abc 42\n";
    EXPECT_TRUE(text == first || text == second) << text << " vs " << first;
}

TEST_F(LogTest, LevelNames) {
    UpdComLog *log = Open();
    ASSERT_NE(log, nullptr);
    const char *names[] = {"TRACE", "DEBUG", "INFO",      "NOTICE",   "WARNING",
                           "ERROR", "FATAL", "UNDEFINED", "UNDEFINED"};
    CaptureStdout();
    for (uint32_t level = 0; level < 8; ++level) {
        EXPECT_EQ(UpdComLogWrite(log, level, "m%u\n", level), 0);
    }
    EXPECT_EQ(UpdComLogWrite(log, 0xffffffffu, "last\n"), 0);
    GetCapturedStdout();
    std::vector<std::string> lines = Lines(ReadAll(path_));
    ASSERT_EQ(lines.size(), 9u);
    for (uint32_t level = 0; level < 9; ++level) {
        SCOPED_TRACE(level);
        EXPECT_STREQ(UpdComLogLevelName(level == 8 ? 0xffffffffu : level), names[level]);
        std::string suffix = std::string(" ") + names[level] + " " +
                             (level == 8 ? std::string("last") : "m" + std::to_string(level));
        ASSERT_GE(lines[level].size(), suffix.size());
        EXPECT_EQ(lines[level].substr(lines[level].size() - suffix.size()), suffix);
    }
}

TEST_F(LogTest, BelowThresholdWritesNothing) {
    UpdComLog *log = Open(262144, 0, UPDCOM_LOG_NOTICE);
    ASSERT_NE(log, nullptr);
    CaptureStdout();
    EXPECT_EQ(UpdComLogWrite(log, UPDCOM_LOG_INFO, "stamped\n"), UPDATER_EINVAL);
    EXPECT_EQ(UpdComLogWriteEx(log, UPDCOM_LOG_RAW, UPDCOM_LOG_INFO, "raw\n"), UPDATER_EINVAL);
    EXPECT_EQ(UpdComLogWrite(nullptr, UPDCOM_LOG_FATAL, "no log\n"), UPDATER_EINVAL);
    EXPECT_EQ(UpdComLogWriteEx(nullptr, 0, UPDCOM_LOG_FATAL, "no log\n"), UPDATER_EINVAL);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(ReadAll(path_), "");
}

TEST_F(LogTest, RawAndEmptyMessages) {
    UpdComLog *log = Open();
    ASSERT_NE(log, nullptr);
    CaptureStdout();
    EXPECT_EQ(Raw(log, "\r\n"), 0);
    EXPECT_EQ(ReadAll(path_), "\r\n");
    // Unknown flag bits are ignored.
    EXPECT_EQ(UpdComLogWriteEx(log, UPDCOM_LOG_RAW | 0x80u, UPDCOM_LOG_INFO, "  item\n"), 0);
    EXPECT_EQ(ReadAll(path_), "\r\n  item\n");
    EXPECT_EQ(UpdComLogWriteEx(log, 0x80u, UPDCOM_LOG_INFO, "%s", ""), 0);
    EXPECT_EQ(GetCapturedStdout(), "\r\n  item\n");
    std::string text = ReadAll(path_);
    ASSERT_EQ(text.rfind("\r\n  item\n", 0), 0u) << text;
    EXPECT_TRUE(IsStamped(text.substr(9), "INFO ")) << text;
}

TEST_F(LogTest, NewFileIsPrivateAppendOnlyAndClosedOnExec) {
    UpdComLog *log = Open();
    ASSERT_NE(log, nullptr);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    apr_os_file_t fd = -1;
    ASSERT_EQ(apr_os_file_get(&fd, log->file), APR_SUCCESS);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_APPEND, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(UpdComLogClose(log), 0);
    EXPECT_EQ(UpdComLogClose(nullptr), UPDATER_EINVAL);
}

TEST_F(LogTest, ExistingFileIsAppendedTo) {
    WriteAll(path_, "old line\n");
    UpdComLog *log = Open();
    ASSERT_NE(log, nullptr);
    CaptureStdout();
    EXPECT_EQ(Raw(log, "new line\n"), 0);
    GetCapturedStdout();
    EXPECT_EQ(ReadAll(path_), "old line\nnew line\n");
}

TEST_F(LogTest, CreateFailures) {
    UpdComLog *log = nullptr;
    std::string missing = dir_.file("no/such/dir/kivo.log");
    CaptureStderr();
    apr_status_t rv = UpdComLogCreate(&log, missing.c_str(), pool_, 262144, 0, 3);
    std::string err = GetCapturedStderr();
    EXPECT_TRUE(APR_STATUS_IS_ENOENT(rv)) << rv;
    EXPECT_EQ(log, nullptr);
    EXPECT_EQ(err.rfind("Open file " + missing + " failed. Error: ", 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(UpdComLogCreate(nullptr, path_.c_str(), pool_, 262144, 0, 3), UPDCOM_ERR_ARG);
    EXPECT_EQ(UpdComLogCreate(&log, nullptr, pool_, 262144, 0, 3), UPDCOM_ERR_ARG);
    EXPECT_EQ(log, nullptr);
}

// The file is rotated before the write at which its position has reached the limit.
TEST_F(LogTest, RotationWithoutOldFiles) {
    UpdComLog *log = Open(90, 0);
    ASSERT_NE(log, nullptr);
    CaptureStdout();
    for (char fill : {'a', 'b', 'c'}) {
        EXPECT_EQ(Raw(log, RawLine(fill, 30)), 0);
    }
    EXPECT_EQ(ReadAll(path_), RawLine('a', 30) + RawLine('b', 30) + RawLine('c', 30));
    EXPECT_EQ(UpdComLogWrite(log, UPDCOM_LOG_ERROR, "trigger\n"), 0);
    GetCapturedStdout();
    std::vector<std::string> lines = Lines(ReadAll(path_));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(IsStamped(lines[0], "ERROR trigger")) << lines[0];
    EXPECT_FALSE(Exists(path_ + ".1"));
}

TEST_F(LogTest, RotationKeepsOldFiles) {
    UpdComLog *log = Open(10, 2);
    ASSERT_NE(log, nullptr);
    CaptureStdout();
    // Every line reaches the limit, so each write after the first rotates; the first
    // rotation finds no path.1 and goes on.
    for (char fill : {'A', 'B', 'C', 'D'}) {
        EXPECT_EQ(Raw(log, RawLine(fill, 10)), 0);
    }
    GetCapturedStdout();
    EXPECT_EQ(ReadAll(path_), RawLine('D', 10));
    EXPECT_EQ(ReadAll(path_ + ".1"), RawLine('C', 10));
    EXPECT_EQ(ReadAll(path_ + ".2"), RawLine('B', 10));
    EXPECT_FALSE(Exists(path_ + ".3"));
}

TEST_F(LogTest, FileOverLimitAtOpenGrowsOnceThenRotates) {
    std::string old(200, 'o');
    WriteAll(path_, old);
    UpdComLog *log = Open(100, 0);
    ASSERT_NE(log, nullptr);
    CaptureStdout();
    EXPECT_EQ(Raw(log, "first\n"), 0);
    EXPECT_EQ(ReadAll(path_), old + "first\n");
    EXPECT_EQ(Raw(log, "second\n"), 0);
    GetCapturedStdout();
    EXPECT_EQ(ReadAll(path_), "second\n");
}

TEST_F(LogTest, ConcurrentWritersLeaveWholeLines) {
    // A small limit makes rotations happen while both threads write.
    UpdComLog *log = Open(8192, 1);
    ASSERT_NE(log, nullptr);
    constexpr int kLines = 2000;
    static constexpr char kPadding[] = "padding-padding-padding-padding";
    auto writer = [log](int id) {
        for (int i = 0; i < kLines; ++i) {
            UpdComLogWrite(log, UPDCOM_LOG_NOTICE, "writer %d line %d %s\n", id, i, kPadding);
        }
    };
    CaptureStdout();
    std::thread one(writer, 1);
    std::thread two(writer, 2);
    one.join();
    two.join();
    std::string echoed = GetCapturedStdout();
    EXPECT_EQ(Lines(echoed).size(), 2u * kLines);

    size_t count = 0;
    for (const std::string &file : {path_, path_ + ".1"}) {
        std::string text = ReadAll(file);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        EXPECT_LE(text.size(), 8192u + 100u);
        for (const std::string &line : Lines(text)) {
            size_t at = line.find(" NOTICE writer ");
            ASSERT_NE(at, std::string::npos) << line;
            int id = 0;
            int index = -1;
            ASSERT_EQ(std::sscanf(line.c_str() + at, " NOTICE writer %d line %d", &id, &index), 2)
                << line;
            EXPECT_TRUE(IsStamped(line, "NOTICE writer " + std::to_string(id) + " line " +
                                            std::to_string(index) + " " + kPadding))
                << line;
            ++count;
        }
    }
    EXPECT_GT(count, 0u);
}

// A rotation that cannot open the new file keeps the old one open and writes on in it (here
// its directory is gone; a hard link elsewhere keeps the old file readable). It says so once,
// and the next write past the limit tries again.
TEST_F(LogTest, RotationThatCannotOpenTheNewFileWritesOnInTheOldOne) {
    std::string logDir = dir_.file("logs");
    ASSERT_EQ(mkdir(logDir.c_str(), 0700), 0);
    path_ = logDir + "/kivo.log";
    UpdComLog *log = Open(10, 1);
    ASSERT_NE(log, nullptr);
    CaptureStdout();
    EXPECT_EQ(Raw(log, "first line\n"), 0);
    std::string held = dir_.file("held.log");
    ASSERT_EQ(link(path_.c_str(), held.c_str()), 0);
    ASSERT_EQ(kivotest::Sh("rm -rf '" + logDir + "'"), 0);

    CaptureStderr();
    EXPECT_EQ(Raw(log, "while gone\n"), 0);
    EXPECT_EQ(Raw(log, "still gone\n"), 0);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(err.rfind("Open file " + path_ + ".new failed. Error: ", 0), 0u) << err;
    EXPECT_EQ(Lines(err).size(), 1u) << err;
    std::vector<std::string> lines = Lines(ReadAll(held));
    ASSERT_EQ(lines.size(), 4u) << ReadAll(held);
    EXPECT_EQ(lines[0], "first line");
    size_t at = lines[1].find("ERROR Cannot start a new log file (");
    ASSERT_NE(at, std::string::npos) << lines[1];
    EXPECT_TRUE(IsStamped(lines[1].substr(0, at), "")) << lines[1];
    EXPECT_NE(lines[1].find("): writing on in this one"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "while gone");
    EXPECT_EQ(lines[3], "still gone");

    ASSERT_EQ(mkdir(logDir.c_str(), 0700), 0);
    EXPECT_EQ(Raw(log, "back again\n"), 0);
    EXPECT_EQ(GetCapturedStdout(), "first line\nwhile gone\nstill gone\nback again\n");
    EXPECT_EQ(ReadAll(path_), "back again\n");
    EXPECT_FALSE(Exists(path_ + ".new"));
    EXPECT_EQ(Lines(ReadAll(held)).size(), 4u);
    // The new file rotates as before.
    CaptureStdout();
    EXPECT_EQ(Raw(log, "after that\n"), 0);
    GetCapturedStdout();
    EXPECT_EQ(ReadAll(path_), "after that\n");
    EXPECT_EQ(ReadAll(path_ + ".1"), "back again\n");
    EXPECT_EQ(UpdComLogClose(log), 0);
}

// A log file that cannot be moved aside (here a mount point, which unlink refuses with
// EBUSY) is emptied in place instead of growing past the limit.
TEST_F(LogTest, RotationEmptiesFileThatCannotBeRemoved) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "needs a private mount namespace";
    }
    UpdComLog *log = Open(10, 0);
    ASSERT_NE(log, nullptr);
    CaptureStdout();
    EXPECT_EQ(Raw(log, "first line\n"), 0);
    ASSERT_EQ(mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr), 0);
    EXPECT_EQ(Raw(log, "second line\n"), 0);
    GetCapturedStdout();
    EXPECT_EQ(ReadAll(path_), "second line\n");
    EXPECT_EQ(umount2(path_.c_str(), MNT_DETACH), 0);
}

size_t ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoul(line.substr(6));
        }
    }
    return 0;
}

// A router rotates its log for years: nothing of a rotation may stay behind. Every write
// here rotates, through both the remove and the rename path.
TEST_F(LogTest, RotationsDoNotGrowMemory) {
    struct Case {
        const char *name;
        int32_t oldFiles;
        int rotations;
    };
    // APR's allocator takes its blocks with mmap, past malloc's accounting: the resident set
    // is what shows a leak. A closed log's pool goes back to the allocator's free list, which
    // a later case reuses first, so the smaller case comes first.
    const Case cases[] = {
        {"old files renamed along", 2, 20000},
        {"file deleted and started afresh", 0, 100000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdComLog *log = Open(1, c.oldFiles);
        ASSERT_NE(log, nullptr);
        CaptureStdout();
        ResidentKiB(); // its own first use touches pages too
        for (int i = 0; i < 1000; ++i) {
            Raw(log, "x\n");
        }
        size_t before = ResidentKiB();
        for (int i = 0; i < c.rotations; ++i) {
            Raw(log, "x\n");
        }
        size_t after = ResidentKiB();
        GetCapturedStdout();
        EXPECT_EQ(ReadAll(path_), "x\n");
        ASSERT_NE(before, 0u);
        EXPECT_LT(after > before ? after - before : 0, 64u) << before << " -> " << after << " KiB";
        std::printf("%s: %d rotations, RSS %zu -> %zu KiB\n", c.name, c.rotations, before, after);
        EXPECT_EQ(UpdComLogClose(log), 0);
    }
}

} // namespace

// Under systemd, standard output is the journal: each echoed line starts with the level's
// syslog priority, wherever a line starts, and the file keeps its plain stamped lines.
TEST_F(LogTest, JournalPriorityPrefixOnlyWhenStdoutIsTheJournal) {
    struct Case {
        const char *name;
        bool stdoutIsJournal;
        const char *expected;
    };
    const Case cases[] = {
        {"journal", true,
         "<3>error\n<5>notice\n<6>info\n<7>debug\n<7>trace\n<4>warning\n<2>fatal\n"
         "<6>two\n<6>lines\n<3>  begun, ended\n<3>\r\n"},
        {"another file", false,
         "error\nnotice\ninfo\ndebug\ntrace\nwarning\nfatal\ntwo\nlines\n  begun, ended\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(path_.c_str());
        CaptureStdout();
        struct stat st {};
        ASSERT_EQ(fstat(STDOUT_FILENO, &st), 0);
        // The inode of another file: the variable was inherited, the descriptor changed.
        std::string stream = std::to_string(st.st_dev) + ":" +
                             std::to_string(c.stdoutIsJournal ? st.st_ino : st.st_ino + 1);
        setenv("JOURNAL_STREAM", stream.c_str(), 1);
        UpdComLog *log = Open(262144, 0, UPDCOM_LOG_TRACE);
        unsetenv("JOURNAL_STREAM");
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(log->journal, c.stdoutIsJournal);
        UpdComLogWrite(log, UPDCOM_LOG_ERROR, "error\n");
        UpdComLogWrite(log, UPDCOM_LOG_NOTICE, "notice\n");
        UpdComLogWrite(log, UPDCOM_LOG_INFO, "info\n");
        UpdComLogWrite(log, UPDCOM_LOG_DEBUG, "debug\n");
        UpdComLogWrite(log, UPDCOM_LOG_TRACE, "trace\n");
        UpdComLogWrite(log, UPDCOM_LOG_WARNING, "warning\n");
        UpdComLogWrite(log, UPDCOM_LOG_FATAL, "fatal\n");
        UpdComLogWrite(log, UPDCOM_LOG_INFO, "two\nlines\n");
        Raw(log, "  begun, ");
        UpdComLogWriteEx(log, UPDCOM_LOG_RAW, UPDCOM_LOG_INFO, "ended\n");
        Raw(log, "\r\n");
        EXPECT_EQ(GetCapturedStdout(), c.expected);
        std::vector<std::string> lines = Lines(ReadAll(path_));
        ASSERT_EQ(lines.size(), 11u);
        EXPECT_TRUE(IsStamped(lines[0], "ERROR error")) << lines[0];
        EXPECT_TRUE(IsStamped(lines[6], "FATAL fatal")) << lines[6];
        EXPECT_EQ(lines[8], "lines");
        EXPECT_EQ(lines[9], "  begun, ended");
        UpdComLogClose(log);
    }
}
