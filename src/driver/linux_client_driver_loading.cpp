/*
 * Makes sure the kernel's vhci_hcd USB/IP host controller driver is registered, loading it when
 * missing. preloadDriver scans the platform drivers directory, then runs modprobe and scans again,
 * then looks for the pair of module files in the working directory or in the system modules
 * directory. It inserts each file through loadModule, which reads the image with grab_file and
 * passes the bytes to platform.modules.insert. When every step fails, one reason text combines
 * what modprobe answered with what became of the module files. isVhciAccessDenied separately
 * checks the controller's sysfs files against the process's effective ids.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/log.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "driver/linux_client_driver.h"
#include "foundation/control_char_escape.h"
#include "foundation/unique_fd.h"

namespace kt {

namespace {

const char kDriversDirectory[] = "/sys/bus/platform/drivers";
const char kModprobeCommand[] = "modprobe vhci-hcd";
const char kCoreModule[] = "usbip-core.ko";
const char kVhciModule[] = "vhci-hcd.ko";
const char kSystemModulesDirectory[] = "/system/lib/modules";
// Bounds the retries of a read interrupted by a signal.
const int kMaxInterruptedReads = 100;

wxString errorText(int error) {
    return wxString(std::strerror(error));
}

// Module loading texts go both to the invoking user and to the log.
void report(Application& app, const wxString& text) {
    app.responseOutputter(text);
    wxLogError("%s", text);
}

// With the effective ids, as the kernel judges the later open().
bool hasAccess(const std::string& path, int mode) {
    return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

// Also true for a dangling symbolic link, since lstat does not follow it; grab_file's O_NOFOLLOW
// open then refuses such a link with ELOOP.
bool existsNoFollow(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// The vhci_hcd platform driver is registered: a directory (not a link) "vhci_hcd*" below
// the platform bus's drivers.
bool isVhciDriverPresent(const SysfsRoot& root) {
    const std::string drivers = root.path(kDriversDirectory);
    DIR* dir = ::opendir(drivers.c_str());
    // A missing or unreadable drivers directory is taken as the driver being absent.
    if (dir == nullptr) {
        return false;
    }
    static const char kPrefix[] = "vhci_hcd";
    bool found = false;
    while (!found) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            break;
        }
        // Compares only the first eight characters of the prefix (sizeof includes the NUL), so
        // both vhci_hcd and vhci_hcd.0 match; an entry that is a link or a plain file does not
        // count, and the scan goes on.
        if (std::strncmp(entry->d_name, kPrefix, sizeof kPrefix - 1) != 0) {
            continue;
        }
        struct stat info;
        const std::string path = drivers + "/" + entry->d_name;
        found = ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }
    ::closedir(dir);
    return found;
}

// Reads exactly image.size() bytes from the start of `fd`; 0, or the error number (EIO when the
// file ended early).
int readWhole(int fd, std::vector<unsigned char>& image) {
    std::size_t done = 0;
    int interrupted = 0;
    while (done < image.size()) {
        const ssize_t got =
            ::pread(fd, image.data() + done, image.size() - done, static_cast<off_t>(done));
        if (got < 0) {
            const int error = errno;
            // The counter is never reset, so it counts all interruptions, not only consecutive
            // ones; with the limit of 100, the 100th EINTR is returned as the error.
            if (error == EINTR && ++interrupted < kMaxInterruptedReads) {
                continue;
            }
            return error;
        }
        // A file that shrank after its size was taken ends with EIO rather than leaving zero bytes
        // in the image.
        if (got == 0) {
            return EIO;
        }
        done += static_cast<std::size_t>(got);
    }
    return 0;
}

// Gives the usual init_module error numbers a module-specific meaning; any other number falls back
// to strerror's text.
wxString initModuleReason(int error) {
    switch (error) {
        case ENOENT:
            return "Unknown symbol in module";
        case ESRCH:
            return "Module has wrong symbol version";
        case ENOEXEC:
            return "Invalid module format";
        case EINVAL:
            return "Invalid parameters";
        default:
            return errorText(error);
    }
}

// How a try with a pair of module files ended.
enum class ModuleFiles { NotFound, LoadFailed, LoadedWithoutDriver };

ModuleFiles loadBoth(const std::string& core, const std::string& vhci, Application& app,
                     const KernelPlatform& platform) {
    // The core file is loaded first, and the vhci file only after that succeeded, since || stops
    // at the first failure. LoadedWithoutDriver only means both were inserted; the caller still
    // scans for the driver.
    if (!LinuxClientDriver::loadModule(wxString::FromUTF8(core), app, platform) ||
        !LinuxClientDriver::loadModule(wxString::FromUTF8(vhci), app, platform)) {
        return ModuleFiles::LoadFailed;
    }
    return ModuleFiles::LoadedWithoutDriver;
}

// The directory the module files are looked for in, by name: when getcwd cannot tell (the
// directory was removed), the kernel's name for it ("/x/modules (deleted)").
std::string workingDirectory() {
    char path[PATH_MAX];
    if (::getcwd(path, sizeof path) != nullptr) {
        return path;
    }
    // getcwd's errno is saved before readlink can overwrite it, so the fallback text names
    // getcwd's error.
    const int error = errno;
    // readlink does not add a NUL, so the returned length builds the string; a result of 0 or -1
    // falls through to the error text.
    const ssize_t length = ::readlink("/proc/self/cwd", path, sizeof path - 1);
    if (length > 0) {
        return std::string(path, static_cast<std::size_t>(length));
    }
    return std::string("the working directory (its name cannot be read: ") + std::strerror(error) +
           ")";
}

// What modprobe said, on one line.
wxString commandOutput(const std::string& output) {
    std::string text = output;
    // Trailing whitespace, such as a final newline, is dropped, and control characters left inside
    // are escaped, so the output stays on one line of the reason.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
    }
    return wxString::FromUTF8(escapeControlCharacters(text));
}

wxString modprobeOutcome(const CommandRunner::Result& result, const std::string& output) {
    wxString text = wxString::Format("\"%s\" ", kModprobeCommand);
    // A timed-out command was killed; a status of -1 here means it was not reaped yet, and its
    // output is still shown.
    if (result.timedOut) {
        text += wxString::Format("did not end within %lld seconds and was killed%s",
                                 static_cast<long long>(CommandRunner::kCommandTimeLimit.count()),
                                 result.status == -1 ? ", but has not ended yet" : "");
        const wxString said = commandOutput(output);
        return said.empty() ? text : text + ": " + said;
    }
    // Without a timeout, -1 means the command never ran, and result.error holds why.
    if (result.status == -1) {
        return text + wxString::Format("could not be run, error %d (%s)", result.error,
                                       errorText(result.error));
    }
    // status is a wait status decoded with the wait macros; for example, status 256 gives "ended
    // with status 1".
    if (WIFSIGNALED(result.status)) {
        text += wxString::Format("was ended by signal %d", WTERMSIG(result.status));
    } else {
        text += wxString::Format("ended with status %d", WEXITSTATUS(result.status));
        // Exit status 0 is still reported as a failure, because this text is only built after the
        // second scan found no driver.
        if (WEXITSTATUS(result.status) == 0) {
            text += " without registering the driver";
        }
    }
    const wxString said = commandOutput(output);
    return said.empty() ? text : text + ": " + said;
}

// `directory` names where files were tried: the working directory, or systemDirectory when only
// that held both files.
wxString moduleFilesOutcome(ModuleFiles outcome, const std::string& directory,
                            const std::string& systemDirectory) {
    switch (outcome) {
        case ModuleFiles::NotFound:
            return wxString::Format("no module files %s and %s in %s or in %s", kCoreModule,
                                    kVhciModule, directory, systemDirectory);
        case ModuleFiles::LoadFailed:
            return wxString::Format(
                "the module files %s and %s in %s could not be loaded (see "
                "above)",
                kCoreModule, kVhciModule, directory);
        case ModuleFiles::LoadedWithoutDriver:
            break;
    }
    return wxString::Format(
        "the module files %s and %s in %s were loaded without registering "
        "the driver",
        kCoreModule, kVhciModule, directory);
}

wxString runningKernelText(const KernelPlatform& platform) {
    std::string release;
    int error = 0;
    // Empty when the release cannot be read, so the advice omits the parenthesised release; the
    // error number is discarded.
    return platform.version.release(release, error) ? " (" + wxString::FromUTF8(release) + ")"
                                                    : wxString();
}

}  // namespace

bool LinuxClientDriver::isVhciAccessDenied(const KernelPlatform& platform) {
    KernelVersionNumbers version;
    // A kernel version that cannot be read counts as denied.
    if (!readKernelVersion(platform.version, version)) {
        return true;
    }
    const std::string controller =
        platform.root.path(isKernel413OrLater(version) ? "/sys/devices/platform/vhci_hcd.0"
                                                       : "/sys/devices/platform/vhci_hcd");
    // The drivers entry only has to exist. attach and detach must be writable and status readable,
    // on vhci_hcd.0 when isKernel413OrLater holds and on vhci_hcd otherwise.
    return !hasAccess(platform.root.path("/sys/bus/platform/drivers/vhci_hcd"), F_OK) ||
           !hasAccess(controller + "/attach", W_OK) || !hasAccess(controller + "/detach", W_OK) ||
           !hasAccess(controller + "/status", R_OK);
}

bool LinuxClientDriver::preloadDriver(Application& app, const KernelPlatform& platform,
                                      wxString* whyMissing) {
    // When the driver is already registered, nothing is run and whyMissing is left untouched.
    if (isVhciDriverPresent(platform.root)) {
        return true;
    }
    // Captured, so that the reason below can say what it answered.
    std::string said;
    const CommandRunner::Result modprobe =
        platform.commands.runCapturingOutput(kModprobeCommand, said);
    // A timeout is only described in the reason text below; other failures to run are also printed
    // to stderr at once.
    if (!modprobe.timedOut && (modprobe.status == -1 || modprobe.error != 0)) {
        std::fprintf(stderr, "Error %d modprobing vhci, %s", modprobe.error,
                     std::strerror(modprobe.error));
        std::fflush(stderr);
    }
    if (isVhciDriverPresent(platform.root)) {
        return true;
    }
    // Appliance installs ship the modules beside the program or in /system/lib/modules;
    // grab_file only accepts root's own files.
    const std::string systemDirectory = platform.root.path(kSystemModulesDirectory);
    const std::string systemCore = systemDirectory + "/" + kCoreModule;
    const std::string systemVhci = systemDirectory + "/" + kVhciModule;
    // Starts out as the working directory and is switched to systemDirectory only when the system
    // pair is the one tried.
    std::string directory = workingDirectory();
    ModuleFiles outcome = ModuleFiles::NotFound;
    // The working-directory pair wins: the system pair is tried only when the working directory
    // lacks either file. A pair that fails to load is never followed by the other pair.
    if (existsNoFollow(kCoreModule) && existsNoFollow(kVhciModule)) {
        outcome = loadBoth(kCoreModule, kVhciModule, app, platform);
    } else if (existsNoFollow(systemCore) && existsNoFollow(systemVhci)) {
        directory = systemDirectory;
        outcome = loadBoth(systemCore, systemVhci, app, platform);
    }
    // LoadFailed and NotFound skip the final scan.
    if (outcome == ModuleFiles::LoadedWithoutDriver && isVhciDriverPresent(platform.root)) {
        return true;
    }
    // whyMissing is optional; with null the caller learns only that the driver is missing.
    if (whyMissing != nullptr) {
        *whyMissing = wxString::Format(
            "the kernel's USB/IP virtual host controller driver vhci_hcd is not present (no "
            "vhci_hcd in %s); %s; %s. Load the vhci-hcd module of the running kernel%s, for "
            "example with \"%s\" as root, and run the client as root",
            platform.root.path(kDriversDirectory), modprobeOutcome(modprobe, said),
            moduleFilesOutcome(outcome, directory, systemDirectory), runningKernelText(platform),
            kModprobeCommand);
    }
    return false;
}

bool LinuxClientDriver::loadModule(const wxString& path, Application& app,
                                   const KernelPlatform& platform) {
    // The whole file is read into memory first, so the kernel receives exactly the bytes grab_file
    // checked. grab_file reports its own failures, so a failed read reaches the user twice.
    std::vector<unsigned char> image;
    const int readError = grab_file(path, app, image);
    if (readError != 0) {
        report(app, wxString::Format("Cannot read '%s': %s", path, errorText(readError)));
        return false;
    }
    // Non-zero is an error number; EEXIST means the module is already loaded.
    const int error = platform.modules.insert(image.data(), image.size());
    if (error == EEXIST) {
        // Another user of usbip (usbip-host, an earlier run) loaded it: what we wanted.
        wxLogInfo("Driver %s is already loaded", path);
        return true;
    }
    if (error != 0) {
        report(app,
               wxString::Format("init_module error inserting '%s': %d %s. Your kernel probably "
                                "was not compiled with dynamic module loading functionality",
                                path, -1, initModuleReason(error)));
        return false;
    }
    return true;
}

int LinuxClientDriver::grab_file(const wxString& path, Application& app,
                                 std::vector<unsigned char>& image) {
    // O_NONBLOCK: a FIFO planted under the module's name must not block start-up; it is refused
    // below as not a regular file.
    const UniqueFd file(
        ::open(path.utf8_string().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat info;
    // A failed open (ELOOP for a symbolic link, because of O_NOFOLLOW) and a failed fstat share
    // one report; errno is read once, right after.
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0) {
        const int error = errno;
        report(app, wxString::Format("Failed to load driver %s, %d (%s)", path, error,
                                     errorText(error)));
        return error;
    }
    // Checked on the descriptor that is read, so the file cannot be swapped in between: whoever
    // may write the file would otherwise choose code for the kernel.
    if (!S_ISREG(info.st_mode)) {
        report(app, wxString::Format("Refusing to load driver %s: it is not a regular file", path));
        return EPERM;
    }
    // The owner must be uid 0 and neither group nor others may write; for example, a root-owned
    // file with mode 0664 is refused.
    if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        report(app, wxString::Format("Refusing to load driver %s: it must be owned by root and not "
                                     "writable by group or others (chown root %s; chmod go-w %s)",
                                     path, path, path));
        return EPERM;
    }
    // The size is taken by seeking to the end; readWhole reads with pread from offset 0, so the
    // moved position does not matter.
    const off_t size = ::lseek(file.get(), 0, SEEK_END);
    if (size < 0) {
        const int error = errno;
        report(app, wxString::Format("Failed to read entire driver %s, %d (%s)", path, error,
                                     errorText(error)));
        return error;
    }
    // An empty file is refused as not executable (ENOEXEC) before any memory is allocated.
    if (size == 0) {
        report(app, wxString::Format("Error, zero byte %s, its probably corrupt", path));
        return ENOEXEC;
    }
    // resize throws length_error when the size exceeds max_size, or bad_alloc when memory runs
    // out; both become ENOMEM.
    try {
        image.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        report(app, wxString::Format("Failed to allocate memory to load driver %s", path));
        return ENOMEM;
    } catch (const std::length_error&) {
        report(app, wxString::Format("Failed to allocate memory to load driver %s", path));
        return ENOMEM;
    }
    const int error = readWhole(file.get(), image);
    if (error != 0) {
        // Cleared so that a caller never holds a partly read image; on success the image holds
        // exactly `size` bytes.
        image.clear();
        report(app, wxString::Format("Failed to read entire driver %s, %d (%s)", path, error,
                                     errorText(error)));
        return error;
    }
    return 0;
}

}  // namespace kt
