#include "app/config_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <wx/convauto.h>
#include <wx/filename.h>
#include <wx/stdpaths.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/unique_fd.h"
#include "foundation/user_named_file.h"

namespace kt {

namespace {

constexpr mode_t kOwnerOnly = 0600;

// Reads with the framework's detection (a byte-order mark, else UTF-8, else its fallback for the
// whole file) and always writes UTF-8. Writing in the detected fallback instead would make every
// flush fail, unreported, once a value outside that encoding is stored: the change would stay in
// memory only, and so would every later one.
class ReadDetectedWriteUtf8 : public wxMBConv {
  public:
    size_t ToWChar(wchar_t* dst, size_t dstLen, const char* src,
                   size_t srcLen = wxNO_LEN) const override {
        return read_.ToWChar(dst, dstLen, src, srcLen);
    }
    size_t FromWChar(char* dst, size_t dstLen, const wchar_t* src,
                     size_t srcLen = wxNO_LEN) const override {
        return wxConvUTF8.FromWChar(dst, dstLen, src, srcLen);
    }
    size_t GetMBNulLen() const override { return 1; }  // what it writes is UTF-8
    wxMBConv* Clone() const override { return new ReadDetectedWriteUtf8; }

  private:
    wxConvAuto read_;
};

wxString errnoText(int error) {
    return wxString::FromUTF8(std::strerror(error));
}

wxString parentDirectory(const wxString& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == wxString::npos) {
        return ".";
    }
    return slash == 0 ? wxString("/") : path.substr(0, slash);
}

// The file holds device passwords: owner-only whatever the umask, also when it already existed.
// The mode is set on the opened file, which must be a regular file: never on what a link names.
void restrictToOwner(const wxString& path) {
    if (path.empty()) {
        return;
    }
    const UniqueFd fd(::open(path.fn_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        ::fchmod(fd.get(), kOwnerOnly);
    }
}

// Why a file that is not there cannot be made: the path is a link to nothing, or the directory
// that would hold it is missing.
wxString missingPlaceProblem(const wxString& path) {
    struct stat st {};
    if (::lstat(path.fn_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return wxString::Format("Configuration file %s is a link to a missing file", path);
    }
    const wxString parent = parentDirectory(path);
    if (::stat(parent.fn_str(), &st) != 0) {
        return wxString::Format(
            "Configuration file %s cannot be created: directory %s does not exist", path, parent);
    }
    if (!S_ISDIR(st.st_mode)) {
        return wxString::Format("Configuration file %s cannot be created: %s is not a directory",
                                path, parent);
    }
    return wxString::Format("Configuration file %s cannot be used: %s", path, errnoText(ENOENT));
}

bool fileExists(const wxString& path) {
    struct stat st {};
    return ::stat(path.fn_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

wxString configFileRefusal(const wxString& path, const NamedFile& file) {
    using Verdict = NamedFile::Verdict;
    switch (file.verdict) {
        case Verdict::Usable:
        case Verdict::Missing:
            return wxString();
        case Verdict::Directory:
            return wxString::Format("Configuration file %s is a directory", path);
        case Verdict::NotRegular:
            return wxString::Format("Configuration file %s is not a regular file", path);
        case Verdict::LinkToMissing:
            return wxString::Format("Configuration file %s is a link to a missing file", path);
        case Verdict::Failed:
            if (file.error == ENOENT || file.error == ENOTDIR) {
                return missingPlaceProblem(path);
            }
            return wxString::Format("Configuration file %s cannot be used: %s", path,
                                    errnoText(file.error));
        default:
            break;
    }
    return wxString::Format("Configuration file %s cannot be used: %s", path,
                            wxString::FromUTF8(file.reason()));
}

wxString configFileProblem(const wxString& path) {
    NamedFileUse judgeOnly;
    judgeOnly.openFlags = O_PATH;
    judgeOnly.links = NamedFileLinks::FollowTrusted;
    return configFileRefusal(path, openUserNamedFile(std::string(path.fn_str()), judgeOnly));
}

wxString absolutePath(const wxString& path) {
    wxFileName name(path);
    name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE);
    return name.GetFullPath();
}

ConfigFileChoice chooseConfigFile(const wxString& configOption, const wxString& executablePath) {
    ConfigFileChoice choice;
    if (!configOption.empty()) {
        choice.kind = ConfigFileChoice::Kind::Explicit;
        choice.configPath = absolutePath(configOption);
        choice.localFile = choice.configPath;
        choice.logMessage = wxString::Format("Using config at %s", choice.configPath);
        return choice;
    }
    const wxFileName executable(executablePath);
    const wxFileName beside(executable.GetPath(), "ktcl", "ini");
    if (!executable.GetPath().empty() && fileExists(beside.GetFullPath())) {
        choice.kind = ConfigFileChoice::Kind::BesideExecutable;
        choice.configPath = beside.GetFullPath();
        choice.globalFile = choice.configPath;
        choice.localFile = wxFileConfig::GetLocalFileName(executable.GetName());
        choice.logMessage =
            wxString::Format("Found config in executable path, using %s", choice.configPath);
        return choice;
    }
    choice.kind = ConfigFileChoice::Kind::PerUser;
    choice.localFile = wxFileConfig::GetLocalFileName("ktcl");
    choice.globalFile = wxFileConfig::GetGlobalFileName("ktcl");
    choice.configPath = choice.localFile;
    choice.logMessage = wxString::Format("Using config at %s", choice.configPath);
    return choice;
}

wxString ConfigStore::open(const ConfigFileChoice& choice) {
    // Judged again where it is used, and made here when missing: nothing planted after the check
    // at start-up is read.
    NamedFileUse use;
    use.openFlags = O_RDONLY;
    use.links = NamedFileLinks::FollowTrusted;
    use.create = true;
    use.createMode = kOwnerOnly;
    const NamedFile file = openUserNamedFile(std::string(choice.localFile.fn_str()), use);
    if (!file.usable()) {
        return configFileRefusal(choice.localFile, file);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    long style = wxCONFIG_USE_LOCAL_FILE;
    if (!choice.globalFile.empty()) {
        style |= wxCONFIG_USE_GLOBAL_FILE;
    }
    // A link's target takes the writes; the link stays.
    localFile_ = wxString(file.path.c_str(), *wxConvFileName);
    // Absolute file names are used as they are; the application and vendor names only matter for
    // wx's own defaults, which every choice above replaces.
    config_ = std::make_unique<wxFileConfig>("ktcl", wxEmptyString, localFile_, choice.globalFile,
                                             style, ReadDetectedWriteUtf8());
    config_->SetExpandEnvVars(false);
    config_->SetRecordDefaults(false);
    config_->SetUmask(0077);
    return wxString();
}

bool ConfigStore::isOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_ != nullptr;
}

bool ConfigStore::flushLocked() {
    if (!config_) {
        return false;
    }
    if (fileExists(localFile_)) {
        restrictToOwner(localFile_);
    }
    const bool ok = config_->Flush();
    if (fileExists(localFile_)) {
        restrictToOwner(localFile_);
    }
    return ok;
}

bool ConfigStore::writtenLocked(bool writeOk) {
    if (writeOk) {
        flushLocked();
    }
    return writeOk;
}

bool ConfigStore::writeString(const wxString& key, const wxString& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_ && writtenLocked(config_->Write(key, value));
}

bool ConfigStore::writeBool(const wxString& key, bool value) {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_ && writtenLocked(config_->Write(key, value));
}

bool ConfigStore::writeInt(const wxString& key, long value, bool flush) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!config_) {
        return false;
    }
    const bool ok = config_->Write(key, value);
    if (ok && flush) {
        flushLocked();
    }
    return ok;
}

bool ConfigStore::readString(const wxString& key, wxString& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_ && config_->Read(key, &out);
}

bool ConfigStore::readStringDefault(const wxString& key, wxString& out,
                                    const wxString& defaultValue) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (config_ && config_->Read(key, &out)) {
        return true;
    }
    out = defaultValue;
    return false;
}

bool ConfigStore::readLong(const wxString& key, long& out, long defaultValue) {
    std::lock_guard<std::mutex> lock(mutex_);
    wxString text;
    long value = 0;
    if (config_ && config_->Read(key, &text) && text.Strip(wxString::both).ToLong(&value)) {
        out = value;
        return true;
    }
    out = defaultValue;
    return false;
}

bool ConfigStore::readBool(const wxString& key, bool& out, bool defaultValue) {
    long value = 0;
    if (!readLong(key, value, 0)) {
        out = defaultValue;
        return false;
    }
    out = value != 0;
    return true;
}

wxString ConfigStore::toggle(const wxString& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!config_) {
        return "1";
    }
    wxString stored;
    const bool exists = config_->Read(key, &stored);
    const wxString next = exists && stored == "1" ? "0" : "1";
    writtenLocked(config_->Write(key, next));
    return next;
}

bool ConfigStore::deleteEntry(const wxString& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_ && config_->DeleteEntry(key, true);
}

bool ConfigStore::deleteGroup(const wxString& group) {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_ && writtenLocked(config_->DeleteGroup(group));
}

void ConfigStore::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    flushLocked();
}

void ConfigStore::deleteAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (config_) {
        config_->DeleteAll();
    }
}

void ConfigStore::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.reset();
}

}  // namespace kt
