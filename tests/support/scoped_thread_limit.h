// Test support: a task limit (as a service manager sets one) on the calling thread alone, for one
// scope. The thread moves into a pids cgroup of its own whose limit is the thread itself, so every
// thread it tries to start fails (std::thread throws std::system_error) while the rest of the
// process goes on as before; the end of the scope moves it back and removes the group. Needs root
// and the cgroup v1 pids hierarchy; available() says whether the limit holds.
#pragma once

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace kt::test {

class ScopedThreadLimit {
  public:
    ScopedThreadLimit() : tid_(static_cast<long>(::syscall(SYS_gettid))) {
        const std::string original = currentGroup();
        if (original.empty()) {
            return;
        }
        origin_ = std::string(kHierarchy) + original;
        group_ = std::string(kHierarchy) + "/kt-thread-limit-" + std::to_string(tid_);
        if (::mkdir(group_.c_str(), 0755) != 0) {
            group_.clear();
            return;
        }
        available_ = write(group_ + "/pids.max", "1") && write(group_ + "/tasks", tid());
    }
    ~ScopedThreadLimit() {
        if (group_.empty()) {
            return;
        }
        write(origin_ + "/tasks", tid());
        ::rmdir(group_.c_str());
    }
    ScopedThreadLimit(const ScopedThreadLimit&) = delete;
    ScopedThreadLimit& operator=(const ScopedThreadLimit&) = delete;

    bool available() const { return available_; }

  private:
    static constexpr const char* kHierarchy = "/sys/fs/cgroup/pids";

    std::string tid() const { return std::to_string(tid_); }

    // The thread's group in the pids hierarchy ("/" for the root), empty when there is none.
    std::string currentGroup() const {
        std::ifstream file("/proc/self/task/" + tid() + "/cgroup");
        for (std::string line; std::getline(file, line);) {
            const size_t first = line.find(':');
            const size_t second = line.find(':', first + 1);
            if (first != std::string::npos && second != std::string::npos &&
                line.substr(first + 1, second - first - 1) == "pids") {
                return line.substr(second + 1);
            }
        }
        return std::string();
    }

    static bool write(const std::string& path, const std::string& text) {
        std::ofstream file(path);
        file << text;
        file.flush();
        return static_cast<bool>(file);
    }

    long tid_;
    bool available_ = false;
    std::string origin_;
    std::string group_;
};

}  // namespace kt::test
