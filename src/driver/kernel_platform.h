// The parts of the running kernel that the client driver deals with, each behind one small
// interface: the file-system root that every absolute system path is built from, the kernel's
// release text, module insertion and shell commands. Production code uses
// KernelPlatform::system(); tests pass a temporary directory as root and fakes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace kt {

// Builds the absolute system paths ("/sys/...", "/system/lib/modules/...") below one root.
class SysfsRoot {
  public:
    explicit SysfsRoot(const std::string& root = "/");

    // `absolute` starts with "/"; returns the same path below the root.
    std::string path(const std::string& absolute) const;

  private:
    std::string prefix_;  // the root without trailing "/" ("" for "/")
};

// The kernel's release text, as uname(2) reports it.
class KernelVersion {
  public:
    virtual ~KernelVersion() = default;
    // True with the release text in `release`; false with the system error number in `error`.
    virtual bool release(std::string& release, int& error) = 0;
};

// Inserts a kernel module image, with an empty parameter text.
class ModuleLoader {
  public:
    virtual ~ModuleLoader() = default;
    // 0 when inserted, otherwise the system error number (EEXIST when already loaded).
    virtual int insert(const void* image, std::size_t length) = 0;
};

// Runs a command with the shell, as system(3) does.
class CommandRunner {
  public:
    struct Result {
        int status = 0;         // system()'s result: -1 when the shell could not be run or ended
        int error = 0;          // the system error number after the call, cleared before it
        bool timedOut = false;  // runCapturingOutput: past its time, the command was ended
    };
    // The most of a command's output that runCapturingOutput keeps; the rest is read and dropped.
    static constexpr std::size_t kOutputLimit = 4096;
    // How long runCapturingOutput lets a command run (a modprobe that never returns must not hold
    // the start for ever).
    static constexpr std::chrono::seconds kCommandTimeLimit{30};

    virtual ~CommandRunner() = default;
    // The command's output goes where the client's own goes.
    virtual Result run(const std::string& command) = 0;
    // The command's standard output and error are collected into `output` instead (standard
    // input is the null device), so that a caller can report them. A command still running after
    // kCommandTimeLimit is ended with everything it started (timedOut).
    virtual Result runCapturingOutput(const std::string& command, std::string& output) = 0;
};

// The system's runCapturingOutput with a time limit of its own: `command` runs with the shell in a
// process group of its own; past `limit` that whole group is killed (SIGKILL) and timedOut set,
// with status -1 when even that did not end it within two seconds (it is then left behind).
CommandRunner::Result runShellCapturingOutput(const std::string& command, std::string& output,
                                              std::chrono::milliseconds limit);

// The interfaces are held by reference: they must outlive the KernelPlatform. The members are
// used from the main thread only (start-up and the driver's main-thread handlers).
struct KernelPlatform {
    SysfsRoot root;
    KernelVersion& version;
    ModuleLoader& modules;
    CommandRunner& commands;

    // The running system: root "/", uname, init_module, system().
    static const KernelPlatform& system();
};

// Major and minor number of a kernel release; 0 where the release text has none.
struct KernelVersionNumbers {
    int kernelMajor = 0;
    int kernelMinor = 0;
};

// Reads "<major>.<minor>..." from a release text such as "5.15.0-91-generic"; what follows the
// minor number is ignored, numbers that cannot be read stay 0.
KernelVersionNumbers parseKernelRelease(const std::string& release);

// From 4.13 on vhci_hcd names its sysfs entries "vhci_hcd.0" and supports super-speed devices.
bool isKernel413OrLater(int kernelMajor, int kernelMinor);
inline bool isKernel413OrLater(const KernelVersionNumbers& v) {
    return isKernel413OrLater(v.kernelMajor, v.kernelMinor);
}

// Reads and parses the running kernel's release. On failure logs "Error %d calling uname, %s" as
// an error and returns false.
bool readKernelVersion(KernelVersion& source, KernelVersionNumbers& out);

}  // namespace kt
