#include "driver/kernel_platform.h"

#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kt {

SysfsRoot::SysfsRoot(const std::string& root) : prefix_(root) {
    while (!prefix_.empty() && prefix_.back() == '/') {
        prefix_.pop_back();
    }
}

std::string SysfsRoot::path(const std::string& absolute) const {
    return prefix_ + absolute;
}

namespace {

class SystemKernelVersion : public KernelVersion {
  public:
    bool release(std::string& release, int& error) override {
        struct utsname names;
        if (::uname(&names) != 0) {
            error = errno;
            return false;
        }
        release = names.release;
        return true;
    }
};

class SystemModuleLoader : public ModuleLoader {
  public:
    int insert(const void* image, std::size_t length) override {
        // glibc has no init_module prototype.
        if (::syscall(SYS_init_module, image, length, "") != 0) {
            return errno;
        }
        return 0;
    }
};

class SystemCommandRunner : public CommandRunner {
  public:
    Result run(const std::string& command) override {
        Result result;
        // A stale errno would otherwise read as a failure of this command.
        errno = 0;
        result.status = std::system(command.c_str());
        result.error = errno;
        return result;
    }
};

// Reads the leading decimal digits at `pos` into `value`, saturating at INT_MAX, as far as
// sscanf's "%d" would; false when there are none.
bool readNumber(const std::string& text, std::size_t& pos, int& value) {
    const std::size_t start = pos;
    long number = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        number = std::min<long>(number * 10 + (text[pos] - '0'), INT_MAX);
        ++pos;
    }
    if (pos == start) {
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

}  // namespace

const KernelPlatform& KernelPlatform::system() {
    static SystemKernelVersion version;
    static SystemModuleLoader modules;
    static SystemCommandRunner commands;
    static const KernelPlatform platform{SysfsRoot("/"), version, modules, commands};
    return platform;
}

KernelVersionNumbers parseKernelRelease(const std::string& release) {
    KernelVersionNumbers numbers;
    std::size_t pos = 0;
    if (readNumber(release, pos, numbers.kernelMajor) && pos < release.size() &&
        release[pos] == '.') {
        ++pos;
        readNumber(release, pos, numbers.kernelMinor);
    }
    return numbers;
}

bool isKernel413OrLater(int kernelMajor, int kernelMinor) {
    return kernelMajor > 4 || (kernelMajor == 4 && kernelMinor >= 13);
}

bool readKernelVersion(KernelVersion& source, KernelVersionNumbers& out) {
    std::string release;
    int error = 0;
    if (!source.release(release, error)) {
        wxLogError("Error %d calling uname, %s", error, std::strerror(error));
        return false;
    }
    out = parseKernelRelease(release);
    return true;
}

}  // namespace kt
