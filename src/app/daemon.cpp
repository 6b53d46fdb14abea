#include "app/daemon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/filename.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kt {

namespace {

constexpr size_t kMaxPidPath = 254;
// Not 0: files created later without an explicit mode must not be writable by others.
constexpr mode_t kDaemonUmask = 022;

bool isDirectory(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

wxString pidFilePath(const wxString& argv0) {
    const wxString base = wxFileName(argv0).GetFullName();
    return wxString::Format("/var/run/%s.pid", base).Left(kMaxPidPath);
}

bool detachFromTerminal() {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::fprintf(stderr, "Failed to create daemon (pid), %s\n", std::strerror(errno));
        return false;
    }
    if (pid > 0) {
        std::_Exit(0);
    }
    ::umask(kDaemonUmask);
    if (::setsid() < 0) {
        std::fprintf(stderr, "Failed to continue daemon execute, %s\n", std::strerror(errno));
        return false;
    }
    if (::chdir("/") != 0) {
        std::fprintf(stderr, "Failed to set working path in daemon, %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

bool writePidFile(const wxString& path) {
    if (!isDirectory("/var/run")) {
        return false;
    }
    const int fd =
        ::open(path.fn_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int e = errno;
        std::fprintf(stderr, "Error %d creating daemon pid file, %s", e, std::strerror(e));
        return false;
    }
    const std::string text = std::to_string(::getpid());
    const ssize_t written = ::write(fd, text.data(), text.size());
    bool ok = true;
    if (written != static_cast<ssize_t>(text.size())) {
        const int e = errno;
        std::fprintf(stderr, "Error %d writing daemon pid file, %s", e, std::strerror(e));
        ok = false;
    }
    ::close(fd);
    return ok;
}

void removePidFile(const wxString& path) {
    if (::unlink(path.fn_str()) != 0 && errno != ENOENT) {
        const int e = errno;
        std::fprintf(stderr, "Error %d,  unlinking daemon pid file, %s", e, std::strerror(e));
    }
}

void redirectStandardStreamsToNull() {
    std::fflush(nullptr);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        return;
    }
    for (int fd = 0; fd <= 2; ++fd) {
        ::dup2(null, fd);
    }
    if (null > 2) {
        ::close(null);
    }
}

}  // namespace kt
