#include "app/debug_log_collection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "foundation/unique_fd.h"
#include "foundation/write_all.h"

namespace kt {

namespace {

constexpr mode_t kOwnerOnly = 0600;
constexpr size_t kWriteChunk = 64 * 1024;

using Outcome = DebugLogCollection::Outcome;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

bool writeAll(int fd, const std::string& bytes, int& error) {
    return kt::writeAll(fd, bytes.data(), bytes.size(), error);
}

// A new regular file at `path`, where nothing is any more. Whatever appeared there since it was
// cleared (a link planted in between) makes the creation fail and is left alone.
UniqueFd createAnew(const std::string& path, int& error) {
    UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly));
    if (!fd.valid()) {
        error = errno;
        return fd;
    }
    if (::fchmod(fd.get(), kOwnerOnly) != 0) {  // whatever the umask took away or not
        error = errno;
        ::unlink(path.c_str());
        return UniqueFd();
    }
    return fd;
}

// Reads the log line by line, each with its line end (none on a last line without one).
class LineReader {
  public:
    explicit LineReader(std::FILE* file) : file_(file) {}
    ~LineReader() { std::free(buffer_); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // False at the end of the file or on a read error (see failed()).
    bool next(std::string_view& line) {
        const ssize_t n = ::getline(&buffer_, &capacity_, file_);
        if (n < 0) {
            return false;
        }
        line = std::string_view(buffer_, static_cast<size_t>(n));
        return true;
    }
    bool failed() const { return std::ferror(file_) != 0; }

  private:
    std::FILE* file_;
    char* buffer_ = nullptr;
    size_t capacity_ = 0;
};

}  // namespace

DebugLogCollection collectDebugLog(const std::string& systemLog, const std::string& output,
                                   const std::string& marker) {
    DebugLogCollection result;
    // An earlier collection goes first, whatever happens next: no stale file passes for this one.
    if (::unlink(output.c_str()) != 0 && errno != ENOENT) {
        result.outcome = Outcome::OutputNotCreated;
        result.error = errno;  // a directory, or no right to remove it: nothing is written there
        return result;
    }
    if (marker.empty()) {
        // No Debug Mode period yet: ", 1" alone would pick unrelated lines of the system log.
        result.outcome = Outcome::NothingBetweenMarkers;
        return result;
    }
    std::unique_ptr<std::FILE, FileCloser> log(std::fopen(systemLog.c_str(), "rbe"));
    if (!log) {
        result.outcome = Outcome::SystemLogUnreadable;
        result.error = errno;
        return result;
    }
    const std::string start = marker + ", 1";
    const std::string end = marker + ", 0";
    UniqueFd out;
    std::string pending;
    bool inRange = false;
    LineReader reader(log.get());
    std::string_view line;
    while (result.outcome == Outcome::Collected && reader.next(line)) {
        if (!inRange) {
            if (line.find(start) == std::string_view::npos) {
                continue;
            }
            inRange = true;
        } else if (line.find(end) != std::string_view::npos) {
            inRange = false;
        }
        if (!out.valid()) {
            out = createAnew(output, result.error);
            if (!out.valid()) {
                result.outcome = Outcome::OutputNotCreated;
                return result;
            }
        }
        pending.append(line);
        ++result.lines;
        if (pending.size() >= kWriteChunk) {
            if (!writeAll(out.get(), pending, result.error)) {
                result.outcome = Outcome::OutputNotWritten;
            }
            pending.clear();
        }
    }
    if (result.outcome == Outcome::Collected && reader.failed()) {
        result.outcome = Outcome::SystemLogUnreadable;
        result.error = EIO;
    }
    if (result.outcome == Outcome::Collected && out.valid() &&
        !writeAll(out.get(), pending, result.error)) {
        result.outcome = Outcome::OutputNotWritten;
    }
    if (result.outcome != Outcome::Collected) {
        if (out.valid()) {
            ::unlink(output.c_str());  // a part is no collection
        }
        return result;
    }
    if (result.lines == 0) {
        result.outcome = Outcome::NothingBetweenMarkers;
    }
    return result;
}

}  // namespace kt
