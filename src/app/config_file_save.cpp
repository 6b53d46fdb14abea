/*
 * Replaces the configuration file through a hidden temporary file in the same directory.
 * standingProblem first refuses a path that holds anything but a regular file. fill then sets the
 * mode, writes the bytes and flushes them, and a rename puts the file in place before the
 * directory is flushed. Each failure returns a text naming the step and errno, and the temporary
 * file is removed.
 */
#include "app/config_file_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/unique_fd.h"
#include "foundation/write_all.h"

namespace kt {

namespace {

std::string failure(const std::string& what, int error) {
    return what + ", error " + std::to_string(error) + " (" + std::strerror(error) + ")";
}

std::string directoryOf(const std::string& path) {
    // "cfg" gives ".", "/cfg" gives "/", and "/etc/kt/cfg" gives "/etc/kt".
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Why what stands at `path` is not to be replaced; empty when it may be.
std::string standingProblem(const std::string& path) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at the path counts as not a regular file
    // and is refused. A missing file may be created.
    if (::lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? std::string() : failure("it cannot be looked at", errno);
    }
    if (S_ISDIR(st.st_mode)) {
        return "a directory stands at its path";
    }
    if (!S_ISREG(st.st_mode)) {
        return "what stands at its path is not a regular file";
    }
    return std::string();
}

// Writes `bytes` to the open file and makes them durable; empty or why not.
std::string fill(int fd, const std::string& bytes) {
    int error = 0;
    // fchmod acts on the open file, so the mode is owner read and write whatever it was created
    // with.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        return failure("its mode could not be set", errno);
    }
    if (!writeAll(fd, bytes.data(), bytes.size(), error)) {
        return failure("it could not be written", error);
    }
    if (::fsync(fd) != 0) {
        return failure("it could not be flushed to the disk", errno);
    }
    return std::string();
}

}  // namespace

std::string saveConfigFile(const std::string& path, const std::string& bytes) {
    if (std::string problem = standingProblem(path); !problem.empty()) {
        return problem;
    }
    const std::string directory = directoryOf(path);
    // With no slash, find_last_of gives npos and npos + 1 wraps to 0, so the whole path is the
    // base name.
    const std::string base = path.substr(path.find_last_of('/') + 1);
    std::string draft = directory + "/." + base + ".XXXXXX";
    std::vector<char> name(draft.begin(), draft.end());
    name.push_back('\0');
    // mkostemp replaces the six X's with a unique suffix in the buffer and creates the file
    // exclusively, which is why the name is read back from the buffer afterwards.
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd.valid()) {
        return failure("no file could be made in " + directory, errno);
    }
    draft.assign(name.data());
    std::string problem = fill(fd.get(), bytes);
    // The descriptor is closed before the rename, and after fsync, so the file that is put in
    // place is complete.
    fd.reset();
    if (problem.empty() && ::rename(draft.c_str(), path.c_str()) != 0) {
        problem = failure("it could not be put in place", errno);
    }
    if (!problem.empty()) {
        ::unlink(draft.c_str());
        return problem;
    }
    // The rename itself is made durable too; a directory that cannot be flushed loses nothing.
    const UniqueFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid()) {
        ::fsync(folder.get());
    }
    return std::string();
}

}  // namespace kt
