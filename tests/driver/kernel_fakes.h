// Test stand-ins for the kernel platform and the application, and a temporary directory that
// serves as file-system root or working directory.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/log.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "driver/kernel_platform.h"
#include "foundation/application.h"

namespace kt::test {

class FakeKernelVersion : public KernelVersion {
  public:
    explicit FakeKernelVersion(std::string text = "6.1.0-18-amd64", int error = 0)
        : text_(std::move(text)), error_(error) {}
    bool release(std::string& release, int& error) override {
        if (error_ != 0) {
            error = error_;
            return false;
        }
        release = text_;
        return true;
    }

  private:
    std::string text_;
    int error_;
};

// Records every image; answers with the next of `results` (0 once they are used up) and then
// runs `afterInsert` with the number of the call (1, 2, ...).
class FakeModuleLoader : public ModuleLoader {
  public:
    int insert(const void* image, std::size_t length) override {
        images.emplace_back(static_cast<const char*>(image), length);
        const int result = images.size() <= results.size() ? results[images.size() - 1] : 0;
        if (afterInsert) {
            afterInsert(images.size());
        }
        return result;
    }
    std::vector<int> results;
    std::function<void(std::size_t)> afterInsert;
    std::vector<std::string> images;
};

// Records every command (both kinds of run) and answers with `result`; a capturing run also
// hands back `output`.
class FakeCommandRunner : public CommandRunner {
  public:
    Result run(const std::string& command) override {
        commands.push_back(command);
        if (action) {
            action();
        }
        return result;
    }
    Result runCapturingOutput(const std::string& command, std::string& captured) override {
        captured = output;
        return run(command);
    }
    Result result;
    std::string output;
    std::function<void()> action;
    std::vector<std::string> commands;
};

// Records what is written through the response output; the rest is never called here.
class FakeApplication : public Application {
  public:
    bool configWriteString(const wxString&, const wxString&) override { return false; }
    bool configWriteBool(const wxString&, bool) override { return false; }
    bool configWriteInt(const wxString&, long, bool) override { return false; }
    bool configReadString(const wxString&, wxString&) override { return false; }
    bool configReadStringDefault(const wxString&, wxString& out, const wxString& d) override {
        out = d;
        return false;
    }
    wxString configGetString(const wxString&, const wxString& d) override { return d; }
    bool configReadLong(const wxString&, long& out, long d) override {
        out = d;
        return false;
    }
    int configGetInt(const wxString&, int d) override { return d; }
    long configGetLong(const wxString&, long d) override { return d; }
    bool configGetBool(const wxString&, bool d) override { return d; }
    wxString getConnectionIpAsString(uint16_t) override { return wxString(); }
    wxString getSslPeerInfoString(uint16_t) override { return wxString(); }
    void responseOutputter(const wxString& text) override {
        responses.push_back(text.utf8_string());
    }
    std::vector<std::string> responses;
};

// Captures the framework log while it lives.
class LogCapture : public wxLog {
  public:
    LogCapture() : previous_(wxLog::SetActiveTarget(this)) {}
    ~LogCapture() override { wxLog::SetActiveTarget(previous_); }
    std::vector<std::string> errors;
    std::vector<std::string> others;

  protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override {
        (level == wxLOG_Error ? errors : others).push_back(msg.utf8_string());
    }

  private:
    wxLog* previous_;
};

// A temporary directory (mode 0755, so that other users can look into it), removed with all it
// holds.
class TempTree {
  public:
    TempTree() {
        std::string pattern = ::testing::TempDir() + "kt_driver_XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << errno;
            return;
        }
        root_ = pattern;
        ::chmod(root_.c_str(), 0755);
    }
    ~TempTree() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }

    // Creates the directory and its parents, each 0755.
    void makeDir(const std::string& relative) const {
        std::filesystem::create_directories(path(relative));
        for (std::filesystem::path p = path(relative); p.string().size() > root_.size();
             p = p.parent_path()) {
            ::chmod(p.c_str(), 0755);
        }
    }
    // Creates the parent directories and the file with exactly `mode` and owner `uid`.
    void writeFile(const std::string& relative, const std::string& content, mode_t mode = 0644,
                   uid_t uid = 0) const {
        makeDir(std::filesystem::path(relative).parent_path().string());
        const int fd = ::open(path(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0) << relative;
        EXPECT_EQ(::write(fd, content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        EXPECT_EQ(::fchown(fd, uid, 0), 0);
        EXPECT_EQ(::fchmod(fd, mode), 0);
        ::close(fd);
    }
    void symlinkTo(const std::string& relative, const std::string& target) const {
        makeDir(std::filesystem::path(relative).parent_path().string());
        ASSERT_EQ(::symlink(target.c_str(), path(relative).c_str()), 0) << relative;
    }

  private:
    std::string root_;
};

// Makes `dir` the working directory while it lives.
class WorkingDirectory {
  public:
    explicit WorkingDirectory(const std::string& dir) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~WorkingDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

  private:
    std::filesystem::path previous_;
};

}  // namespace kt::test
