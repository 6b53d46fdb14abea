// Runs the independent Python fake server (tests/peers/fake_server.py) for one test: a private
// temporary folder, a JSON script, a bounded wait for its port, its record read back as JSON lines,
// and the process killed at the end. Also makes the throw-away test PKI.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kt::test {

inline std::string repoRoot() {
    // This header is tests/link/support/connection_fake_server.h.
    return std::filesystem::path(__FILE__)
        .parent_path()
        .parent_path()
        .parent_path()
        .parent_path()
        .string();
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A value of one record line: the number or the string after "key": (no nesting needed).
inline std::string jsonField(const std::string& line, const std::string& key) {
    const std::string tag = "\"" + key + "\": ";
    const size_t at = line.find(tag);
    if (at == std::string::npos) {
        return std::string();
    }
    size_t begin = at + tag.size();
    if (begin < line.size() && line[begin] == '"') {
        const size_t end = line.find('"', begin + 1);
        return line.substr(begin + 1, end - begin - 1);
    }
    size_t end = begin;
    while (end < line.size() && line[end] != ',' && line[end] != '}') {
        ++end;
    }
    return line.substr(begin, end - begin);
}

class FakeServer {
  public:
    FakeServer() {
        char pattern[] = "/tmp/kt-conn-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            dir_ = pattern;
        }
    }
    ~FakeServer() {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    const std::string& dir() const { return dir_; }

    // Makes ca.crt, server.crt/.key, client.crt/.key ... in dir(); also client.pem holding the
    // client certificate and key together, as the client's settings want them.
    bool makePki() {
        const std::string command = "bash " + repoRoot() + "/tests/link/support/make_test_pki.sh " +
                                    dir_ + " >" + dir_ + "/pki.log 2>&1";
        if (std::system(command.c_str()) != 0) {
            return false;
        }
        std::ofstream(dir_ + "/client.pem")
            << slurp(dir_ + "/client.crt") << slurp(dir_ + "/client.key");
        return true;
    }

    // Starts the server with `script` (JSON); `extra` are further options (TLS). Returns the port
    // or 0 when it did not come up within 15 s.
    int start(const std::string& script, const std::vector<std::string>& extra = {}) {
        std::ofstream(dir_ + "/script.json") << script;
        std::vector<std::string> argv = {
            "/usr/bin/python3", repoRoot() + "/tests/peers/fake_server.py",
            "--listen",         "127.0.0.1:0",
            "--port-file",      dir_ + "/port",
            "--record",         dir_ + "/record.jsonl",
            "--script",         dir_ + "/script.json",
            "--max-seconds",    "60"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // Everything the child needs is made before the fork: it only redirects and execs.
        const std::string log = dir_ + "/server.log";
        const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<char*> args;
        for (auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(logFd, 1);
            ::dup2(logFd, 2);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        if (logFd >= 0) {
            ::close(logFd);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string port = slurp(dir_ + "/port");
            if (!port.empty() && port.back() == '\n') {
                return std::atoi(port.c_str());
            }
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    // Complete lines only: the server may be writing the last one while it is read.
    std::vector<std::string> records() const {
        std::vector<std::string> lines;
        std::string text = slurp(dir_ + "/record.jsonl");
        text.erase(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    // The types of the frames the server received, in order.
    std::vector<int> receivedTypes() const {
        std::vector<int> types;
        for (const std::string& line : records()) {
            if (jsonField(line, "dir") == "rx" && !jsonField(line, "type").empty()) {
                types.push_back(std::atoi(jsonField(line, "type").c_str()));
            }
        }
        return types;
    }
    // The first received frame of `type` (its record line), or the empty text.
    std::string received(int type) const {
        for (const std::string& line : records()) {
            if (jsonField(line, "dir") == "rx" && jsonField(line, "type") == std::to_string(type)) {
                return line;
            }
        }
        return std::string();
    }
    bool hasEvent(const std::string& name) const {
        for (const std::string& line : records()) {
            if (jsonField(line, "event") == name) {
                return true;
            }
        }
        return false;
    }
    std::string log() const { return slurp(dir_ + "/server.log"); }

    // Polls until `done` holds (true) or `timeout` passes (false).
    template <class Predicate>
    bool waitFor(Predicate done, std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

  private:
    std::string dir_;
    pid_t pid_ = -1;
};

}  // namespace kt::test
