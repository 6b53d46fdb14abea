#include "app/debug_log_collection.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "control/owner_only_paths.h"
#include "foundation/unique_fd.h"
#include "foundation/write_all.h"

namespace kt {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kWriteChunk = 64 * 1024;
constexpr size_t kMaxLine = 1024 * 1024;
// How long one wait for the system log lasts before a stop request is looked at again.
constexpr int kReadSliceMs = 100;

using Outcome = DebugLogCollection::Outcome;

bool stopRequested(const std::atomic<bool>* stop) {
    return stop != nullptr && stop->load();
}

// Reads the log line by line, each with its line end (none on a last line without one, or on a
// piece of an overlong line).
class LineReader {
  public:
    LineReader(int fd, const std::atomic<bool>* stop) : fd_(fd), stop_(stop) {}

    enum class Result { Line, End, Failed, Stopped };

    // `line` stays valid until the next call.
    Result next(std::string_view& line) {
        for (;;) {
            const size_t end = findLineEnd();
            if (end != std::string_view::npos) {
                return take(end + 1, line);
            }
            if (buffer_.size() - start_ >= kMaxLine) {
                return take(kMaxLine, line);
            }
            if (ended_) {
                return start_ < buffer_.size() ? take(buffer_.size() - start_, line) : Result::End;
            }
            if (const Result result = fill(); result != Result::Line) {
                return result;
            }
        }
    }
    int error() const { return error_; }

  private:
    size_t findLineEnd() {
        const std::string_view rest(buffer_.data() + start_, buffer_.size() - start_);
        const size_t from = scanned_ - start_;
        const size_t at = rest.find('\n', from);
        scanned_ = at == std::string_view::npos ? buffer_.size() : start_ + at;
        return at;
    }

    Result take(size_t length, std::string_view& line) {
        line = std::string_view(buffer_.data() + start_, length);
        start_ += length;
        scanned_ = start_;
        return Result::Line;
    }

    // More bytes, or the end. Waits in slices, so that a log that has nothing to give yet (a pipe)
    // holds no stop request.
    Result fill() {
        if (start_ > 0) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
            scanned_ -= start_;
            start_ = 0;
        }
        const size_t had = buffer_.size();
        buffer_.resize(had + kReadChunk);
        for (;;) {
            if (stopRequested(stop_)) {
                buffer_.resize(had);
                return Result::Stopped;
            }
            const ssize_t n = ::read(fd_, buffer_.data() + had, kReadChunk);
            if (n > 0) {
                buffer_.resize(had + static_cast<size_t>(n));
                return Result::Line;
            }
            if (n == 0) {
                buffer_.resize(had);
                ended_ = true;
                return Result::Line;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN) {
                error_ = errno;
                buffer_.resize(had);
                return Result::Failed;
            }
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, kReadSliceMs) < 0 && errno != EINTR) {
                error_ = errno;
                buffer_.resize(had);
                return Result::Failed;
            }
        }
    }

    const int fd_;
    const std::atomic<bool>* const stop_;
    std::vector<char> buffer_;
    size_t start_ = 0;    // the first byte not yet returned
    size_t scanned_ = 0;  // bytes before this one hold no line end after start_
    bool ended_ = false;
    int error_ = 0;
};

DebugLogCollection outcome(Outcome kind, int error = 0) {
    DebugLogCollection result;
    result.outcome = kind;
    result.error = error;
    return result;
}

}  // namespace

DebugLogCollection collectDebugLog(const std::string& systemLog, const std::string& output,
                                   const std::string& marker, const std::atomic<bool>* stop) {
    // An earlier collection goes first, whatever happens next: no stale file passes for this one.
    if (const int error = removeOwnerOnlyFile(output); error != 0) {
        return outcome(Outcome::OutputNotCreated, error);
    }
    if (marker.empty()) {
        // No Debug Mode period yet: ", 1" alone would pick unrelated lines of the system log.
        return outcome(Outcome::NothingBetweenMarkers);
    }
    const UniqueFd log(::open(systemLog.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!log.valid()) {
        return outcome(Outcome::SystemLogUnreadable, errno);
    }
    const std::string start = marker + ", 1";
    const std::string end = marker + ", 0";
    OwnerOnlyDraft out;
    bool outCreated = false;
    std::string pending;
    bool inRange = false;
    DebugLogCollection result;
    LineReader reader(log.get(), stop);
    std::string_view line;
    for (;;) {
        const LineReader::Result read = reader.next(line);
        if (read == LineReader::Result::Stopped) {
            return outcome(Outcome::Stopped);
        }
        if (read == LineReader::Result::Failed) {
            return outcome(Outcome::SystemLogUnreadable, reader.error());
        }
        if (read == LineReader::Result::End) {
            break;
        }
        if (!inRange) {
            if (line.find(start) == std::string_view::npos) {
                continue;
            }
            inRange = true;
        } else if (line.find(end) != std::string_view::npos) {
            inRange = false;
        }
        if (!outCreated) {
            if (const int error = out.create(output); error != 0) {
                return outcome(Outcome::OutputNotCreated, error);
            }
            outCreated = true;
        }
        pending.append(line);
        ++result.lines;
        if (pending.size() >= kWriteChunk) {
            if (!writeAll(out.fd(), pending.data(), pending.size(), result.error)) {
                return outcome(Outcome::OutputNotWritten, result.error);
            }
            pending.clear();
        }
    }
    if (result.lines == 0) {
        return outcome(Outcome::NothingBetweenMarkers);
    }
    if (!writeAll(out.fd(), pending.data(), pending.size(), result.error)) {
        return outcome(Outcome::OutputNotWritten, result.error);
    }
    if (stopRequested(stop)) {
        return outcome(Outcome::Stopped);
    }
    if (const int error = out.publish(); error != 0) {
        return outcome(Outcome::OutputNotCreated, error);
    }
    return result;
}

}  // namespace kt
