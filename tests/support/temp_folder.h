// Test support: a folder of the test's own, made anew and removed with everything in it when the
// object goes.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace kt::test {

class TempFolder {
  public:
    // Makes "<prefix>XXXXXX" with mkdtemp; path() is empty when that failed.
    explicit TempFolder(const std::string& prefix) {
        std::string pattern = prefix + "XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempFolder() {
        if (!path_.empty()) {
            std::error_code ignored;  // nothing to do about a folder that cannot go
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }

    // The names in the folder, sorted.
    std::vector<std::string> entries() const { return entriesOf(path_); }

    // The names in the folder at `path`, sorted.
    static std::vector<std::string> entriesOf(const std::string& path) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

  private:
    std::string path_;
};

}  // namespace kt::test
