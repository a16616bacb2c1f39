// The account's credentials and kivo.cfg.
#include "Updater.h"

#include "UpdComHash.h"
#include "UpdaterUpdate.h"

#include <apr_file_info.h>
#include <apr_strings.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

// Longest answer ReadWord accepts: a word of 1023 characters is Ok, and reaching a 1024th
// character makes it TooLong.
constexpr size_t kMaxAnswer = 1023;
// Host names of 1 to 253 characters pass UpdaterIsValidHostName.
constexpr size_t kMaxHostName = 253;

// End means the input ended before any character of a word; a word cut off by the end of input is
// still Ok.
enum class Answer { Ok, End, TooLong };

// One word from standard input, white space (line ends included) skipped before it.
Answer ReadWord(std::string &word) {
    word.clear();
    int c = 0;
    do {
        c = getchar();
    } while (c != EOF && isspace(c));
    // For input "  abc\ndef", the spaces are skipped, "abc" is read, and the newline that ends it
    // is consumed, so the next call starts at "def".
    while (c != EOF && !isspace(c)) {
        if (word.size() == kMaxAnswer) {
            // Drain the rest of the word so that it cannot become the next answer.
            while (c != EOF && !isspace(c)) {
                c = getchar();
            }
            return Answer::TooLong;
        }
        word.push_back(static_cast<char>(c));
        c = getchar();
    }
    return word.empty() && c == EOF ? Answer::End : Answer::Ok;
}

// Prints the prompt and reads one word into word: 0 on success, or UPDATER_EINVAL after a message
// on stderr.
int Ask(const char *prompt, const char *what, std::string &word) {
    fputs(prompt, stdout);
    fflush(stdout);
    switch (ReadWord(word)) {
    case Answer::End:
        fprintf(stderr, "\nNo %s given: the input ended\n", what);
        fflush(stderr);
        return UPDATER_EINVAL;
    case Answer::TooLong:
        fprintf(stderr, "\nThe %s is longer than %zu characters\n", what, kMaxAnswer);
        fflush(stderr);
        return UPDATER_EINVAL;
    case Answer::Ok:
        break;
    }
    return 0;
}

// The terminal settings in force before echo was turned off. They are global so that the signal
// handler can put them back.
struct termios gTypedSettings;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A signal that ends the process while the password is typed must not leave the terminal
// without echo.
void RestoreEchoAndEnd(int signo) {
    // Echo is restored first, then the default action is set and the signal is raised again, so
    // the process still ends as that signal would end it.
    tcsetattr(STDIN_FILENO, TCSANOW, &gTypedSettings);
    signal(signo, SIG_DFL);
    raise(signo);
}

// While it lives, a terminal on standard input does not show what is typed; input from
// anything else is read as it comes.
class EchoOff {
  public:
    EchoOff() {
        if (isatty(STDIN_FILENO) == 0 || tcgetattr(STDIN_FILENO, &gTypedSettings) != 0) {
            return;
        }
        // Handlers go in before echo is turned off, so a signal that arrives in between still
        // finds the terminal restorable.
        struct sigaction action {};
        action.sa_handler = RestoreEchoAndEnd;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
            // The previous disposition is kept in saved_ so that RestoreHandlers can put it back
            // exactly.
            sigaction(kEndingSignals[i], nullptr, &saved_[i]);
            // An ignored signal stays ignored.
            if (saved_[i].sa_handler != SIG_IGN) {
                sigaction(kEndingSignals[i], &action, nullptr);
            }
        }
        struct termios quiet = gTypedSettings;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // active_ stays false when stdin is not a terminal or when echo could not be turned off,
        // and the destructor then touches nothing.
        active_ = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
        if (!active_) {
            RestoreHandlers();
        }
    }
    ~EchoOff() {
        if (active_) {
            tcsetattr(STDIN_FILENO, TCSANOW, &gTypedSettings);
            RestoreHandlers();
        }
    }
    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;

  private:
    void RestoreHandlers() {
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
            sigaction(kEndingSignals[i], &saved_[i], nullptr);
        }
    }
    struct sigaction saved_[std::size(kEndingSignals)]{};
    bool active_ = false;
};

} // namespace

bool UpdaterIsValidHostName(const char *name) {
    size_t n = strlen(name);
    if (n == 0 || n > kMaxHostName) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        // For example "home-1.lan" passes, but "a;b" or "a b" fails, which also keeps ';' out of
        // the fields of kivo.cfg.
        if (!isalnum(c) && c != '.' && c != '-' && c != '_') {
            return false;
        }
    }
    return true;
}

int UpdaterSetPasswordDigest(UpdaterContext *ctx, apr_pool_t *pool) {
    // A 32-character password is taken as a ready digest, the same length as an MD5 hex text; any
    // other length is hashed to one.
    if (strlen(ctx->password) == 32) {
        char *copy = apr_pstrdup(pool, ctx->password);
        if (copy == nullptr) {
            return UPDCOM_ERR_NOMEM;
        }
        ctx->passwordDigest = copy;
        return 0;
    }
    char *digest = nullptr;
    int rv = UpdcomUtilsGetHexDigest(ctx->password, &digest, UPDCOM_HASH_MD5, pool);
    if (rv != 0) {
        return rv;
    }
    ctx->passwordDigest = digest;
    return 0;
}

int UpdaterReadCredentials(UpdaterContext *ctx, apr_pool_t *pool) {
    std::string word;
    int rv = Ask("Hostname: ", "host name", word);
    if (rv != 0) {
        return rv;
    }
    if (!UpdaterIsValidHostName(word.c_str())) {
        fprintf(stderr,
                "\nInvalid host name: use only letters, digits, '.', '-' and '_', at most %zu "
                "characters\n",
                kMaxHostName);
        fflush(stderr);
        return UPDATER_EINVAL;
    }
    char *hostName = apr_pstrdup(pool, word.c_str());
    if (hostName == nullptr) {
        return UPDCOM_ERR_NOMEM;
    }
    ctx->hostName = hostName;
    {
        // The scope ends right after the answer, so echo comes back before any message is printed.
        EchoOff quiet;
        rv = Ask("Password: ", "password", word);
    }
    if (rv != 0) {
        return rv;
    }
    // A 32-character password is stored as it stands, and kivo.cfg joins its fields by ";".
    if (word.size() == 32 && word.find(';') != std::string::npos) {
        fprintf(stderr, "\nA password of 32 characters must not contain ';'\n");
        fflush(stderr);
        return UPDATER_EINVAL;
    }
    char *password = apr_pstrdup(pool, word.c_str());
    if (password == nullptr) {
        return UPDCOM_ERR_NOMEM;
    }
    ctx->password = password;
    // The newline the user typed was not echoed, so one is printed here.
    fputs("\n", stdout);
    fflush(stdout);
    return UpdaterSetPasswordDigest(ctx, pool);
}

// Splits "hostId;digest;hostName" in place: the context's fields point into text, so text must
// outlive them, and anything after a third ';' is never read.
int UpdaterParseConfig(UpdaterContext *ctx, char *text) {
    char *state = nullptr;
    char *hostId = apr_strtok(text, ";", &state);
    char *digest = hostId != nullptr ? apr_strtok(nullptr, ";", &state) : nullptr;
    char *hostName = digest != nullptr ? apr_strtok(nullptr, ";", &state) : nullptr;
    if (hostName == nullptr) {
        return UPDATER_EINVAL;
    }
    // An editor's line end after the last field is not part of the host name.
    size_t n = strlen(hostName);
    while (n > 0 && isspace(static_cast<unsigned char>(hostName[n - 1]))) {
        hostName[--n] = '\0';
    }
    // The digest field is not checked here; it is only required to be present.
    if (!UpdaterIsValidHostName(hostName) || !UpdaterIsValidHostId(hostId)) {
        return UPDATER_EINVAL;
    }
    ctx->hostId = hostId;
    ctx->passwordDigest = digest;
    ctx->hostName = hostName;
    return 0;
}

// An existing kivo.cfg is used as it stands. Without one, the credentials are asked for, confirmed
// with the service, and written out.
int UpdaterLoadConfig(UpdaterContext *ctx, UpdComSession *session, apr_pool_t *pool) {
    if (UpdaterFileExists(ctx->cfgFilePath, pool)) {
        char *text = nullptr;
        int rv = UpdaterReadFile(ctx->cfgFilePath, &text, pool);
        if (rv != 0) {
            return rv;
        }
        if (UpdaterParseConfig(ctx, text) != 0) {
            fprintf(stderr, "The configuration file %s is not valid\n", ctx->cfgFilePath);
            fflush(stderr);
            return UPDATER_EINVAL;
        }
        fprintf(stdout, "HostName=%s\n", ctx->hostName);
        fflush(stdout);
        fputs("\n", stdout);
        fflush(stdout);
        return 0;
    }
    int rv = UpdaterReadCredentials(ctx, pool);
    if (rv != 0) {
        return rv;
    }
    // Cleared so that only an identifier set by the query below can count as a confirmation.
    ctx->hostId = nullptr;
    rv = UpdaterUtilsGetModKivoMacArray(ctx, session, UPDATER_QUERY_CHECK, nullptr, pool);
    if (rv == UPDATER_EINVAL) {
        // The answer named no host identifier kivo could use (a portal's page, say).
        ctx->hostId = nullptr;
    } else if (rv != 0) {
        if (UpdComIsDownloadStatus(rv)) {
            if (rv == UPDCOM_ERR_HTTP_401 || rv == UPDCOM_ERR_HTTP_404) {
                fprintf(stderr, "The update service rejected the host name or password\n");
            } else {
                fprintf(stderr, "The update service could not be reached (error %d)\n", rv);
            }
            fflush(stderr);
        }
        return rv;
    }
    // A query that succeeded but set no identifier, or an empty one, is treated like an unusable
    // answer.
    if (ctx->hostId == nullptr || ctx->hostId[0] == '\0') {
        fprintf(stderr, "The update service did not confirm the account\n");
        fflush(stderr);
        return UPDATER_EINVAL;
    }
    // Written in the same ';'-joined order that UpdaterParseConfig reads, so the next start loads
    // it without asking.
    char *text =
        apr_pstrcat(pool, ctx->hostId, ";", ctx->passwordDigest, ";", ctx->hostName, nullptr);
    if (text == nullptr) {
        return UPDATER_ENOMEM;
    }
    return UpdaterWriteFile(ctx->cfgFilePath, text, strlen(text), pool);
}

int UpdaterCheckConfig(UpdaterHandle *handle, apr_pool_t *pool) {
    // The session is made only for the query in UpdaterLoadConfig and destroyed once loading
    // succeeds; on failure it is left in the handle.
    int rv = UpdComSessionCreate(&handle->session, &handle->logCallback, &handle->updateData);
    if (rv != 0) {
        return rv;
    }
    rv = UpdaterLoadConfig(&handle->context, handle->session, pool);
    if (rv != 0) {
        return rv;
    }
    UpdComSessionDestroy(&handle->session);
    return 0;
}
