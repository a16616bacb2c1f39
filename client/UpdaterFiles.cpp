// Working paths of the client and its whole-file helpers.
#include "Updater.h"

#include "UpdComFd.h"

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

// readdir and stat fail with EOVERFLOW on 64-bit inode numbers, directory cookies and sizes
// unless 32-bit builds define _FILE_OFFSET_BITS=64 (CMakeLists.txt).
static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8, "file offsets must be 64-bit");

namespace {

const char *ErrorText(apr_status_t status, apr_pool_t *pool) {
    char *text = nullptr;
    UpdcomUtilsGetErrorText(&text, status, pool);
    return text != nullptr ? text : "";
}

int MergePath(const char **out, const char *root, const char *name, apr_pool_t *pool) {
    char *merged = nullptr;
    apr_status_t rv = apr_filepath_merge(&merged, root, name, APR_FILEPATH_NATIVE, pool);
    if (rv != APR_SUCCESS) {
        fprintf(stderr, "apr_filepath_merge returned error %d\n", rv);
        fflush(stderr);
        return rv;
    }
    *out = merged;
    return 0;
}

int MakeDir(const char *dir, apr_pool_t *pool) {
    apr_status_t rv = apr_dir_make_recursive(
        dir,
        APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_UEXECUTE | APR_FPROT_GREAD |
            APR_FPROT_GEXECUTE | APR_FPROT_WREAD | APR_FPROT_WEXECUTE,
        pool);
    if (rv != APR_SUCCESS && !APR_STATUS_IS_EEXIST(rv)) {
        fprintf(stderr, "Directory %s cannot be created. Reason: %s\n", dir, ErrorText(rv, pool));
        fflush(stderr);
        return rv;
    }
    return 0;
}

// A temporary beside path, named as no owner would name a file of their own (a backup such
// as kivo.cfg.backup must never match): ".kivo.cfg.tmp-XXXXXX".
constexpr std::string_view kTemporaryInfix = ".tmp-";
constexpr size_t kTemporarySuffix = 6; // the XXXXXX of mkostemp

std::string TemporaryTemplate(const char *path) {
    std::string_view whole(path);
    size_t slash = whole.rfind('/');
    size_t base = slash == std::string_view::npos ? 0 : slash + 1;
    std::string text(whole.substr(0, base));
    text += '.';
    text += whole.substr(base);
    text += kTemporaryInfix;
    text += std::string(kTemporarySuffix, 'X');
    return text;
}

bool IsTemporaryOf(std::string_view name, std::string_view target) {
    if (name.size() != 1 + target.size() + kTemporaryInfix.size() + kTemporarySuffix ||
        name[0] != '.') {
        return false;
    }
    name.remove_prefix(1);
    if (!name.starts_with(target)) {
        return false;
    }
    name.remove_prefix(target.size());
    if (!name.starts_with(kTemporaryInfix)) {
        return false;
    }
    name.remove_prefix(kTemporaryInfix.size());
    // mkostemp fills in letters and digits only.
    for (char c : name) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) {
            return false;
        }
    }
    return true;
}

} // namespace

int UpdaterInitPaths(UpdaterContext *ctx, apr_pool_t *pool) {
    char *programDir = apr_pstrdup(pool, ctx->fullProgramName);
    if (programDir == nullptr) {
        fprintf(stderr, "apr_pstrdup returned error\n");
        fflush(stderr);
        return UPDATER_ENOMEM;
    }
    UpdcomUtilsCutAtLastChar(programDir, '/');
    // A program in the root directory keeps its files there, not in the working directory.
    if (programDir[0] == '\0' && ctx->fullProgramName[0] == '/') {
        programDir = apr_pstrdup(pool, "/");
        if (programDir == nullptr) {
            fprintf(stderr, "apr_pstrdup returned error\n");
            fflush(stderr);
            return UPDATER_ENOMEM;
        }
    }
    ctx->programDir = programDir;
    char *dataDir = apr_pstrdup(pool, UPDATER_DATA_DIR[0] != '\0' ? UPDATER_DATA_DIR : programDir);
    if (dataDir == nullptr) {
        fprintf(stderr, "apr_pstrdup returned error\n");
        fflush(stderr);
        return UPDATER_ENOMEM;
    }
    ctx->dataDir = dataDir;
    int rv = MergePath(&ctx->cfgFilePath, dataDir, "kivo.cfg", pool);
    if (rv == 0) {
        rv = MergePath(&ctx->cacheFilePath, dataDir, "kivo.cache", pool);
    }
    if (rv == 0) {
        rv = MergePath(&ctx->macFilePath, dataDir, "kivo.mac", pool);
    }
    if (rv == 0) {
        rv = MergePath(&ctx->logFilePath, dataDir, "kivo.log", pool);
    }
    if (rv == 0) {
        rv = MergePath(&ctx->pidFilePath, UPDATER_PID_DIR, "kivo.pid", pool);
    }
    return rv;
}

int UpdaterMakeDirs(UpdaterContext *ctx, apr_pool_t *pool) {
    int rv = MakeDir(ctx->dataDir, pool);
    if (rv != 0) {
        return rv;
    }
    return MakeDir(UPDATER_PID_DIR, pool);
}

int UpdaterReadFile(const char *path, char **text, apr_pool_t *pool) {
    apr_file_t *file = nullptr;
    apr_status_t rv =
        apr_file_open(&file, path, APR_FOPEN_READ | APR_FOPEN_BUFFERED, APR_FPROT_OS_DEFAULT, pool);
    if (rv != APR_SUCCESS) {
        fprintf(stderr, "Open file %s failed. Error: %s\n", path, ErrorText(rv, pool));
        fflush(stderr);
        return rv;
    }
    char piece[1024];
    do {
        memset(piece, 0, sizeof piece);
        rv = apr_file_gets(piece, sizeof piece, file);
        if (rv != APR_SUCCESS && !APR_STATUS_IS_EOF(rv)) {
            fprintf(stderr, "Read file %s failed. Error: %s\n", path, ErrorText(rv, pool));
            fflush(stderr);
            apr_file_close(file);
            return rv;
        }
        if (piece[0] != '\0' || *text == nullptr) {
            *text = apr_pstrcat(pool, *text != nullptr ? *text : "", piece, nullptr);
        }
    } while (rv == APR_SUCCESS);
    apr_file_close(file);
    return 0;
}

// A power cut or a full disk must leave either the old or the new content: the new content
// goes to a temporary file in the same directory, reaches the disk, and is renamed over.
int UpdaterWriteFile(const char *path, const char *data, apr_size_t length, apr_pool_t *pool) {
    std::string tmp = TemporaryTemplate(path);
    UpdComFd fd(mkostemp(tmp.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        apr_status_t rv = errno;
        fprintf(stderr, "Open file %s failed. Error: %s\n", path, ErrorText(rv, pool));
        fflush(stderr);
        return rv;
    }
    apr_status_t rv = APR_SUCCESS;
    if (fchmod(fd.get(), 0600) != 0) {
        rv = errno;
    }
    apr_size_t done = 0;
    while (rv == APR_SUCCESS && done < length) {
        ssize_t n = write(fd.get(), data + done, length - done);
        if (n < 0) {
            if (errno != EINTR) {
                rv = errno;
            }
        } else {
            done += static_cast<apr_size_t>(n);
        }
    }
    if (rv == APR_SUCCESS && fsync(fd.get()) != 0) {
        rv = errno;
    }
    if (rv == APR_SUCCESS && close(fd.release()) != 0) {
        rv = errno;
    }
    if (rv == APR_SUCCESS && rename(tmp.c_str(), path) != 0) {
        rv = errno;
    }
    if (rv != APR_SUCCESS) {
        fprintf(stderr, "Write file %s failed. Error: %s\n", path, ErrorText(rv, pool));
        fflush(stderr);
        unlink(tmp.c_str());
        return rv;
    }
    // The rename itself must reach the disk too.
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    UpdComFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() >= 0) {
        fsync(dirFd.get());
    }
    return 0;
}

int UpdaterRemoveStaleTemporaries(UpdaterContext *ctx) {
    // A crash or power cut between the temporary file's creation and its rename leaves it
    // behind; only the instance that holds the lock may clear them away.
    DIR *dir = opendir(ctx->dataDir);
    if (dir == nullptr) {
        int rv = errno;
        UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR, "Can not open %s to remove stale files: %s\n",
                       ctx->dataDir, std::strerror(rv));
        return rv;
    }
    constexpr std::string_view kTargets[] = {"kivo.cfg", "kivo.cache", "kivo.mac"};
    // readdir tells its end from its failure only through errno (EOVERFLOW, for one, where a
    // 64-bit directory cookie meets a 32-bit offset).
    errno = 0;
    for (dirent *e = readdir(dir); e != nullptr; e = readdir(dir)) {
        std::string_view name(e->d_name);
        for (std::string_view target : kTargets) {
            if (IsTemporaryOf(name, target)) {
                unlinkat(dirfd(dir), e->d_name, 0);
            }
        }
        errno = 0;
    }
    int rv = errno;
    closedir(dir);
    if (rv != 0) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR, "Can not read %s to remove stale files: %s\n",
                       ctx->dataDir, std::strerror(rv));
    }
    return rv;
}

bool UpdaterFileExists(const char *path, apr_pool_t *pool) {
    (void)pool;
    return UpdaterStatFile(path) == 0;
}

int UpdaterStatFile(const char *path) {
    // libc's stat, not APR's: a 32-bit APR built with a 32-bit time_t fails with EOVERFLOW on
    // every file written after 2038, and the file would count as missing.
    struct stat st {};
    if (stat(path, &st) != 0) {
        return errno;
    }
    return 0;
}

void UpdaterUtilsFreeString(char **text) {
    if (text == nullptr || *text == nullptr) {
        return;
    }
    free(*text);
    *text = nullptr;
}

void UpdaterUtilsSetString(char **place, const char *text) {
    if (place == nullptr || text == nullptr) {
        return;
    }
    free(*place);
    *place = strdup(text);
}
