#include "TestUtil.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kivotest {

// std::system gives -1 when no shell could start, and a command ended by a signal is not
// WIFEXITED, so both report -1; otherwise the command's exit code, e.g. "exit 3" gives 3.
int Sh(const std::string &command) {
    int rc = std::system(command.c_str());
    if (rc == -1 || !WIFEXITED(rc)) {
        return -1;
    }
    return WEXITSTATUS(rc);
}

// Reads the output in 4096-byte chunks until EOF; the command's exit status is dropped, and a
// failed popen yields "".
std::string ShOut(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

bool InCi() {
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

bool InTestNamespace() {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    bool pidDir = false;
    bool hosts = false;
    // Both mounts must be found; a missing or unreadable mountinfo leaves both flags false.
    while (std::getline(in, line)) {
        // "<id> <parent> <dev> <root> <mount point> <options> ... - <type> <source> ..."
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        fields >> id >> parent >> dev >> root >> point;
        // The type and source follow " - " because the optional fields before it vary in number.
        size_t dash = line.find(" - ");
        if (dash == std::string::npos) {
            continue;
        }
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source;
        tail >> type >> source;
        if (point == "/tmp/kivonet" && type == "tmpfs" && source == "kivotest") {
            pidDir = true;
        }
        if (point == "/etc/hosts" && type == "tmpfs" && source == "kivohosts") {
            hosts = true;
        }
    }
    return pidDir && hosts;
}

const char *const kBaseHosts = "127.0.0.1 localhost\n"
                               "::1 localhost6\n"
                               "127.0.0.1 ipv4.kivo.example\n"
                               "::1 ipv6.kivo.example\n";

bool WriteHosts(const std::string &extra) {
    if (!InTestNamespace()) {
        return false;
    }
    // In place: a rename would leave the bind mount on the old file.
    WriteAll("/etc/hosts", kBaseHosts + extra);
    return true;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/kivotest.XXXXXX";
    char *made = mkdtemp(tmpl);
    // On mkdtemp failure path_ stays empty: the destructor then removes nothing and StandIn starts
    // no child.
    path_ = made != nullptr ? made : "";
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        Sh("rm -rf '" + path_ + "'");
    }
}

std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteAll(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

StandIn::StandIn(Listen where) {
    const char *script = std::getenv("KIVO_STANDIN");
    const char *python = std::getenv("KIVO_PYTHON");
    std::string py = python != nullptr ? python : "/usr/bin/python3";
    // Without the script variable or a directory, pid_ stays -1 and ok() is false.
    if (script == nullptr || dir_.path().empty()) {
        return;
    }
    if (where == Listen::ServicePorts && !InTestNamespace()) {
        return;
    }
    WriteAll(dir_.file("config.json"), "{}");
    pid_t pid = fork();
    if (pid == 0) {
        if (where == Listen::ServicePorts) {
            execl(py.c_str(), py.c_str(), script, "--state", dir_.path().c_str(), "--listen",
                  "127.0.0.1:80", "--listen", "[::1]:80", static_cast<char *>(nullptr));
        } else {
            execl(py.c_str(), py.c_str(), script, "--state", dir_.path().c_str(), "--listen",
                  "127.0.0.1:0", static_cast<char *>(nullptr));
        }
        // Reached only when execl failed; _exit skips the parent's copied destructors and atexit
        // handlers.
        _exit(127);
    }
    pid_ = pid;
    // Bounded wait for the stand-in to publish its port; under full-system emulation Python
    // alone takes seconds to start.
    for (int i = 0; i < 1200 && port_ == 0; ++i) {
        // At most 1200 polls 25 ms apart, about 30 s; a port counts only once its trailing newline
        // is there. If it never comes, port_ stays 0, ok() is false, and the destructor still
        // kills the child.
        std::string p = ReadAll(dir_.file("port"));
        if (!p.empty() && p.back() == '\n') {
            port_ = std::atoi(p.c_str());
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
}

StandIn::~StandIn() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        // Blocks until the child is reaped.
        waitpid(pid_, &status, 0);
    }
}

std::string StandIn::url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void StandIn::configure(const std::string &json) {
    // Writing a temporary file in the same directory and renaming it over config.json replaces the
    // file in one step.
    std::string tmp = dir_.file("config.json.tmp");
    WriteAll(tmp, json);
    std::rename(tmp.c_str(), dir_.file("config.json").c_str());
}

std::string StandIn::requests() const {
    return ReadAll(dir_.file("requests.jsonl"));
}

bool UnderUserEmulation() {
    const char *value = std::getenv("KIVO_USER_EMULATION");
    return value != nullptr && std::string(value) == "1";
}

} // namespace kivotest
