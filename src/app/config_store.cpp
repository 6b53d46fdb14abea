/*
 * Keeps the client's configuration in a wxFileConfig guarded by one mutex, and writes the file
 * itself. open judges and opens the chosen file, reads its bytes whole, lets the framework parse
 * them with its messages and file-reader assertions held back, and compares the framework's lines
 * with a ConfigFileImage of those bytes; a failed read or any difference marks the store
 * unreadable, and from then on every write, removal and group deletion is refused. A write changes
 * the framework in memory, then saveLocked takes its lines out, has the image rewrite them, and
 * saves; a failed save puts the earlier value back. Reads give kept bytes as ISO-8859-1 text or as
 * raw bytes.
 */
#include "app/config_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/stdpaths.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/config_file_check.h"
#include "app/config_file_image.h"
#include "app/config_file_save.h"
#include "app/config_file_text.h"
#include "app/config_framework_lines.h"
#include "foundation/unique_fd.h"
#include "foundation/user_named_file.h"
#include "foundation/utf8_text.h"

namespace kt {

namespace {

// Read and write for the owner only: the mode a missing file is created with, and the mode
// restrictToOwner sets.
constexpr mode_t kOwnerOnly = 0600;
// A configuration file is a few kilobytes; one far larger is not read, and so never written over.
constexpr size_t kLargestFile = 64 * 1024 * 1024;

wxString errnoText(int error) {
    return wxString::FromUTF8(std::strerror(error));
}

// E.g. "a/b.ini" gives "a", "/b.ini" gives "/", and "b.ini" gives ".".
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
    // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from waiting on a FIFO,
    // which S_ISREG then turns away; any failure leaves the mode as it was.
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
    // lstat looks at the link itself, not at what it names.
    if (::lstat(path.fn_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return wxString::Format("Configuration file %s is a link to a missing file", path);
    }
    const wxString parent = parentDirectory(path);
    // stat follows links, so a parent that is a link to a directory counts as a directory.
    if (::stat(parent.fn_str(), &st) != 0) {
        return wxString::Format(
            "Configuration file %s cannot be created: directory %s does not exist", path, parent);
    }
    if (!S_ISDIR(st.st_mode)) {
        return wxString::Format("Configuration file %s cannot be created: %s is not a directory",
                                path, parent);
    }
    // Neither a dangling link nor a missing parent: only the plain ENOENT text is left to give.
    return wxString::Format("Configuration file %s cannot be used: %s", path, errnoText(ENOENT));
}

bool fileExists(const wxString& path) {
    struct stat st {};
    // Follows links; false for a directory, a link to nothing or anything else that is not a
    // regular file.
    return ::stat(path.fn_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The whole of the open file; empty, with why in `problem`, when it could not be read whole.
std::string readWhole(int fd, wxString& problem) {
    struct stat st {};
    // A refusal before reading anything; when fstat fails, the loop below still keeps the same
    // bound as it reads, which also covers a file that grows.
    if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > kLargestFile) {
        problem = wxString::Format("it is larger than %zu bytes", kLargestFile);
        return std::string();
    }
    std::string bytes;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            problem = wxString::Format("reading it failed, error %d (%s)", errno, errnoText(errno));
            return std::string();
        }
        if (n == 0) {
            return bytes;
        }
        // Checked before appending: a file of exactly kLargestFile bytes is read, one byte more is
        // refused.
        if (bytes.size() + static_cast<size_t>(n) > kLargestFile) {
            problem = wxString::Format("it is larger than %zu bytes", kLargestFile);
            return std::string();
        }
        bytes.append(chunk, static_cast<size_t>(n));
    }
}

// The framework reports what it cannot parse in messages that lose the line and the offending
// character, and raises its internal assertion for an entry without a name or a group header
// given twice; configFileProblems tells the user instead. While the files are read, the
// framework's messages on this thread and its assertions from the file reader on this thread are
// held back; everything else goes on as before.
class QuietFileConfigRead {
  public:
    // The class-wide mutex lets one instance at a time swap the handler, so previous() holds the
    // handler that was there before it.
    QuietFileConfigRead() : lock_(mutex()) {
        quiet() = true;
        const wxAssertHandler_t old = wxSetAssertHandler(&filter);
        previous().store(old);
        // wxSetAssertHandler returns the handler it replaced; a null one means assertions were
        // off, so null is put back and `filter` never runs.
        if (old == nullptr) {
            wxSetAssertHandler(nullptr);  // assertions were off: they stay off
        }
    }
    // The members go after this body, the log blocker first and the lock last, so the mutex is
    // held until both are undone.
    ~QuietFileConfigRead() {
        wxSetAssertHandler(previous().load());
        quiet() = false;
    }
    QuietFileConfigRead(const QuietFileConfigRead&) = delete;
    QuietFileConfigRead& operator=(const QuietFileConfigRead&) = delete;

  private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::atomic<wxAssertHandler_t>& previous() {
        static std::atomic<wxAssertHandler_t> handler{nullptr};
        return handler;
    }
    // Per thread, so only the thread reading the files is quiet; assertions on other threads reach
    // the earlier handler.
    static bool& quiet() {
        thread_local bool on = false;
        return on;
    }
    static void filter(const wxString& file, int line, const wxString& function,
                       const wxString& condition, const wxString& message) {
        // Only assertions raised from the framework's file-config source, on a quiet thread, are
        // dropped.
        if (quiet() && file.EndsWith("fileconf.cpp")) {
            return;
        }
        if (const wxAssertHandler_t handler = previous().load()) {
            handler(file, line, function, condition, message);
        }
    }

    std::lock_guard<std::mutex> lock_;
    wxLogNull noFrameworkMessages_;
};

// The two-character length lets the set hold "\r" and "\n" as written; the NUL is searched for on
// its own.
bool hasLineBreakOrNul(const wxString& text) {
    return text.find_first_of(wxString("\r\n", 2)) != wxString::npos ||
           text.find(wxUniChar(0)) != wxString::npos;
}

// Why `key` (and `value`, when given) cannot be written so that the file gives them back the same;
// empty when they can. The framework would write a line break in a name as it is, splitting the
// entry's line, and a NUL as a byte that ends the text when the file is read.
wxString unwritableSetting(const wxString& key, const wxString* value) {
    // Checked first, so a name that is both unencodable and holds a line break gets this reason.
    if (!isEncodableText(key) || (value != nullptr && !isEncodableText(*value))) {
        return "it holds characters that UTF-8 cannot encode";
    }
    if (hasLineBreakOrNul(key)) {
        return "its name holds a line break or a NUL character";
    }
    // Only the name is checked for line breaks; a value is checked for a NUL alone.
    if (value != nullptr && value->find(wxUniChar(0)) != wxString::npos) {
        return "its value holds a NUL character";
    }
    return wxString();
}

wxString refusal(const wxString& key, const wxString& why) {
    // The name is shown with its unencodable characters replaced, so the message itself can be
    // logged.
    return wxString::Format("Setting %s not written: %s", withUnencodableReplaced(key), why);
}

void logFailure(const wxString& failure) {
    if (!failure.empty()) {
        wxLogError("%s", failure);
    }
}

// Passes `ok` on, counting a write that failed.
bool counted(bool ok, std::atomic<unsigned long>& failures) {
    // Relaxed order: the count is a tally and orders no other memory.
    if (!ok) {
        failures.fetch_add(1, std::memory_order_relaxed);
    }
    return ok;
}

}  // namespace

// Missing is no refusal: open creates the file. A verdict without a case of its own falls back to
// the NamedFile's own reason.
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
            // Some part of the path is missing; missingPlaceProblem says which.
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
    // O_PATH and no creation: the path is only judged, so a missing file yields Missing and an
    // empty refusal.
    judgeOnly.openFlags = O_PATH;
    judgeOnly.links = NamedFileLinks::FollowTrusted;
    return configFileRefusal(path, openUserNamedFile(std::string(path.fn_str()), judgeOnly));
}

wxString absolutePath(const wxString& path) {
    wxFileName name(path);
    // E.g. "~/x.ini" is taken under the home directory, and a relative path is made absolute from
    // the current directory.
    name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE);
    return name.GetFullPath();
}

// Three choices in this order: the file named by the option, then "ktcl.ini" beside the
// executable, then the per-user file; only the latter two also read a global file.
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
    // The file beside the executable must be a regular file (links followed); an executable path
    // without a directory never finds one.
    if (!executable.GetPath().empty() && fileExists(beside.GetFullPath())) {
        choice.kind = ConfigFileChoice::Kind::BesideExecutable;
        choice.configPath = beside.GetFullPath();
        // That file is read as the global file; the local file, named after the executable, takes
        // the writes.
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

// Returns a refusal only when the file cannot be judged usable; a file that cannot be read whole
// still opens, reporting through userNotices_ and the log instead.
wxString ConfigStore::open(const ConfigFileChoice& choice) {
    // Judged again where it is used, and made here when missing: nothing planted after the check
    // at start-up is read.
    NamedFileUse use;
    use.openFlags = O_RDONLY;
    use.links = NamedFileLinks::FollowTrusted;
    // Created, owner-only, when missing, so the path checked is the file that is then read.
    use.create = true;
    use.createMode = kOwnerOnly;
    const NamedFile file = openUserNamedFile(std::string(choice.localFile.fn_str()), use);
    if (!file.usable()) {
        return configFileRefusal(choice.localFile, file);
    }
    long style = wxCONFIG_USE_LOCAL_FILE;
    if (!choice.globalFile.empty()) {
        style |= wxCONFIG_USE_GLOBAL_FILE;
    }
    // A link's target takes the writes; the link stays.
    const wxString localFile(file.path.c_str(), *wxConvFileName);
    wxString unreadable;
    const std::string bytes = readWhole(file.fd.get(), unreadable);
    // A file that could not be read is not given to the framework either: its settings read as
    // their defaults, and nothing it holds is taken as something else.
    const wxString readFile = unreadable.empty() ? localFile : wxString();
    if (readFile.empty()) {
        style &= ~wxCONFIG_USE_LOCAL_FILE;  // else the framework would choose a file of its own
    }
    // Judged from the files before the framework reads them, outside both locks.
    const std::vector<ConfigFileProblem> problems = configFileProblems(choice.globalFile, readFile);
    {
        // Taken before the store's mutex, which stays innermost.
        QuietFileConfigRead quiet;
        std::lock_guard<std::mutex> lock(mutex_);
        localFile_ = localFile;
        globalFile_ = choice.globalFile;
        reportedValues_.clear();
        // Absolute file names are used as they are; the application and vendor names only matter
        // for wx's own defaults, which every choice above replaces.
        config_ = std::make_unique<wxFileConfig>("ktcl", wxEmptyString, readFile, choice.globalFile,
                                                 style, ConfigFileConv());
        // Values read as stored: a "$NAME" in a hook command stays as written.
        config_->SetExpandEnvVars(false);
        // A Read that falls back to a default leaves that default out of memory, so it never
        // reaches the file.
        config_->SetRecordDefaults(false);
        // The store writes the file itself (saveLocked), keeping what the framework would not.
        config_->DisableAutoSave();
        // Made from the very bytes the framework parsed, so the comparison below shows whether the
        // framework holds every line of the file as the image does.
        image_ = ConfigFileImage::of(bytes);
        std::vector<std::wstring> lines;
        // A difference means a save from the framework's lines could lose or change what the file
        // holds; the store is marked unreadable and then never writes.
        if (unreadable.empty() &&
            (!frameworkLines(*config_, lines) || lines != image_.lineTexts())) {
            unreadable = "its lines could not all be read";
        }
        unreadable_ = unreadable;
    }
    userNotices_.clear();
    if (!unreadable.empty()) {
        const wxString text = wxString::Format(
            "Configuration file %s cannot be read whole: %s; it is left as it is, and no setting "
            "can be changed while the client runs",
            localFile, unreadable);
        userNotices_.push_back(text);
        wxLogError("%s", text);
    }
    for (const ConfigFileProblem& problem : problems) {
        if (problem.shownToUser) {
            userNotices_.push_back(problem.text);
        }
        if (problem.severity == ConfigFileProblem::Severity::Error) {
            wxLogError("%s", problem.text);
        } else {
            wxLogWarning("%s", problem.text);
        }
    }
    return wxString();
}

bool ConfigStore::isOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_ != nullptr;
}

// Caller holds mutex_. Takes the framework's lines out, lets the image rewrite them, and writes
// only when the bytes changed.
wxString ConfigStore::saveLocked() {
    if (!config_) {
        return "no configuration file is open";
    }
    std::vector<std::wstring> lines;
    if (!frameworkLines(*config_, lines)) {
        return "its lines could not be taken out of memory";
    }
    // Nothing is written while unreadable; the save counts as done only when memory still matches
    // the file as read, e.g. after takeBackLocked put a value back.
    if (!unreadable_.empty()) {
        return lines == image_.lineTexts() ? wxString() : unreadableText();
    }
    ConfigFileImage next;
    std::string problem;
    if (!image_.rewrite(lines, next, problem)) {
        return wxString::FromUTF8(problem);
    }
    // No write for unchanged bytes, but the file is still made owner-only, so a flush also
    // tightens an existing file.
    if (next.bytes() == image_.bytes()) {
        restrictToOwner(localFile_);
        return wxString();
    }
    problem = saveConfigFile(std::string(localFile_.fn_str()), next.bytes());
    if (!problem.empty()) {
        return wxString::FromUTF8(problem);
    }
    // The image moves on only after the file was saved, so after a failed save it still holds the
    // bytes last written or read.
    image_ = std::move(next);
    return wxString();
}

wxString ConfigStore::unreadableText() const {
    return wxString::Format(
        "the file could not be read whole when the client started (%s), so "
        "it is not written over",
        unreadable_);
}

// Caller holds mutex_. Collects the full name and stored value of every entry under `group` and
// its subgroups, depth first; the trailing "/" makes the changer enter the group itself, and it
// restores the path on leaving.
std::vector<std::pair<wxString, wxString>> ConfigStore::entriesBelowLocked(
    const wxString& group) const {
    std::vector<std::pair<wxString, wxString>> entries;
    const wxConfigPathChanger inGroup(config_.get(), group + "/");
    const wxString path = config_->GetPath();
    wxString name;
    long index = 0;
    for (bool more = config_->GetFirstEntry(name, index); more;
         more = config_->GetNextEntry(name, index)) {
        entries.emplace_back(path + "/" + name, config_->Read(name, wxString()));
    }
    // Subgroups are listed before any recursion, so no enumeration runs while the path is changed
    // inside it.
    std::vector<wxString> groups;
    for (bool more = config_->GetFirstGroup(name, index); more;
         more = config_->GetNextGroup(name, index)) {
        groups.push_back(path + "/" + name);
    }
    for (const wxString& below : groups) {
        const auto inner = entriesBelowLocked(below);
        entries.insert(entries.end(), inner.begin(), inner.end());
    }
    return entries;
}

// Caller holds mutex_. Records what takeBackLocked needs to undo a write to `key`.
ConfigStore::Earlier ConfigStore::earlierLocked(const wxString& key) const {
    Earlier earlier;
    {
        // Counted before anything reads the key: a read makes its group, empty, in memory.
        const wxConfigPathChanger inGroup(config_.get(), key);
        // The changer goes to the group part of `key`, e.g. "Device" for "Device/port".
        earlier.groupHeldSomething =
            config_->GetNumberOfEntries() > 0 || config_->GetNumberOfGroups() > 0;
    }
    earlier.existed = config_->Read(key, &earlier.value);
    return earlier;
}

// A missing entry is deleted again, and its group with it only when the group was empty before the
// write.
void ConfigStore::takeBackLocked(const wxString& key, const Earlier& earlier) {
    if (earlier.existed) {
        config_->Write(key, earlier.value);
    } else {
        // A group the write made goes again, or it would be saved as an empty header.
        config_->DeleteEntry(key, !earlier.groupHeldSomething);
    }
}

// Checks run in this order: open, encodable name and value, not unreadable; then the earlier state
// is taken, the write done, and with `flush` the file saved, the write being undone when that
// fails. `known` lets toggle pass the state it took before its own read, since that read would
// make the group.
template <class Write>
bool ConfigStore::writeLocked(const wxString& key, const wxString* text, bool flush, Write write,
                              wxString& failure, const Earlier* known) {
    if (!config_) {
        return false;
    }
    if (const wxString why = unwritableSetting(key, text); !why.empty()) {
        failure = refusal(key, why);
        return false;
    }
    if (!unreadable_.empty()) {
        failure = wxString::Format("Setting %s not written: the configuration file %s %s", key,
                                   localFile_, unreadableText());
        return false;
    }
    const Earlier earlier = known != nullptr ? *known : earlierLocked(key);
    // No failure text is set here, so nothing more is logged.
    if (!write()) {
        return false;  // the framework rejected it and said why
    }
    // Without `flush` the write stays in memory until a later save, and counts as done.
    const wxString problem = flush ? saveLocked() : wxString();
    if (problem.empty()) {
        return true;
    }
    takeBackLocked(key, earlier);
    failure = wxString::Format(
        "Setting %s not written: the configuration file %s could not be saved; the setting keeps "
        "its earlier value (%s)",
        key, localFile_, problem);
    return false;
}

bool ConfigStore::writeString(const wxString& key, const wxString& value) {
    wxString failure;
    bool ok = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only a string value goes to the checks; numbers and switches pass null, so only their
        // key is checked.
        ok = writeLocked(
            key, &value, true, [&] { return config_->Write(key, value); }, failure);
    }
    // Logged after the lock is released.
    logFailure(failure);
    return counted(ok, failedWrites_);
}

bool ConfigStore::writeBool(const wxString& key, bool value) {
    wxString failure;
    bool ok = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ok = writeLocked(
            key, nullptr, true, [&] { return config_->Write(key, value); }, failure);
    }
    logFailure(failure);
    return counted(ok, failedWrites_);
}

bool ConfigStore::writeInt(const wxString& key, long value, bool flush) {
    wxString failure;
    bool ok = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ok = writeLocked(
            key, nullptr, flush, [&] { return config_->Write(key, value); }, failure);
    }
    logFailure(failure);
    return counted(ok, failedWrites_);
}

bool ConfigStore::readString(const wxString& key, wxString& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    wxString stored;
    if (!config_ || !config_->Read(key, &stored)) {
        return false;
    }
    // Kept bytes read as ISO-8859-1 characters, for showing or comparing a value.
    out = keptBytesAsLatin1(stored);
    return true;
}

bool ConfigStore::readBytes(const wxString& key, std::string& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    wxString stored;
    if (!config_ || !config_->Read(key, &stored)) {
        return false;
    }
    // The file's own bytes, for a value that is run or opened.
    out = configFileBytes(stored);
    return true;
}

bool ConfigStore::readStringDefault(const wxString& key, wxString& out,
                                    const wxString& defaultValue) {
    if (readString(key, out)) {
        return true;
    }
    // Returns false with the default, so the caller can tell the two apart.
    out = defaultValue;
    return false;
}

bool ConfigStore::readLong(const wxString& key, long& out, long defaultValue) {
    return readNumber(key, out, defaultValue, [defaultValue](const wxString& entry) {
        return wxString::Format("%s is not a number; the default, %ld, is used", entry,
                                defaultValue);
    });
}

bool ConfigStore::readBool(const wxString& key, bool& out, bool defaultValue) {
    long value = 0;
    // Read as a number with 0 as default: any number other than 0 is on, e.g. "2" reads as true;
    // text that is not a number gives `defaultValue`.
    const bool read = readNumber(key, value, 0, [defaultValue](const wxString& entry) {
        return wxString::Format(
            "%s is not a switch (0 for off, 1 for on); the default, %d, is used", entry,
            defaultValue ? 1 : 0);
    });
    out = read ? value != 0 : defaultValue;
    return read;
}

template <class Unusable>
bool ConfigStore::readNumber(const wxString& key, long& out, long defaultValue,
                             const Unusable& unusable) {
    wxString text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        long value = 0;
        if (!config_ || !config_->Read(key, &text)) {
            out = defaultValue;
            return false;
        }
        // Strip returns a trimmed copy, so " 42 " reads as 42 while `text` keeps its spaces;
        // "0x10" is not a number here.
        if (text.Strip(wxString::both).ToLong(&value)) {
            out = value;
            return true;
        }
        out = defaultValue;
        text = keptBytesAsLatin1(text);
        // One report per key and value until the next open clears the set; the same key with
        // another bad value is reported again.
        if (!reportedValues_.insert(key + "=" + text).second) {
            return false;
        }
    }
    // Reported after the lock is released, since reportUnusableValue takes it; the entry shows as
    // in the file, e.g. "Device/port" gives "port=abc".
    reportUnusableValue(key, unusable(key.AfterLast('/') + "=" + text));
    return false;
}

// Said once per key and value, with the place the value comes from when a file holds it.
void ConfigStore::reportUnusableValue(const wxString& key, const wxString& what) {
    wxString globalFile;
    wxString localFile;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        globalFile = globalFile_;
        localFile = localFile_;
    }
    ConfigEntryLocation at;
    // With a file and line found the warning points there; otherwise only the key is named.
    if (configEntryLocation(globalFile, localFile, key, at)) {
        wxLogWarning("Configuration file %s, line %zu: %s", at.file, at.line, what);
    } else {
        wxLogWarning("Setting %s: %s", key, what);
    }
}

wxString ConfigStore::toggle(const wxString& key) {
    wxString failure;
    wxString next;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (const wxString why = unwritableSetting(key, nullptr); !why.empty()) {
            failure = refusal(key, why);
        } else if (config_) {
            const Earlier earlier = earlierLocked(key);
            // Only a stored "1" turns into "0"; a missing entry, "0" or anything else becomes "1".
            next = earlier.existed && earlier.value == "1" ? "0" : "1";
            if (!writeLocked(
                    key, &next, true, [&] { return config_->Write(key, next); }, failure,
                    &earlier)) {
                next.clear();
            }
        }
    }
    logFailure(failure);
    // An empty result, which includes a store with no configuration open, counts as a failed
    // write.
    counted(!next.empty(), failedWrites_);
    return next;
}

bool ConfigStore::deleteEntry(const wxString& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Memory only: no save and no unreadable check, and an emptied group goes with the entry; the
    // change reaches the file with the next save.
    return config_ && config_->DeleteEntry(key, true);
}

bool ConfigStore::removeEntry(const wxString& key) {
    wxString failure;
    bool ok = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!config_) {
            return false;
        }
        const Earlier earlier = earlierLocked(key);
        if (!earlier.existed) {
            // A missing entry is neither a failure nor logged.
            return false;
        }
        if (!unreadable_.empty()) {
            failure = wxString::Format("Setting %s not removed: the configuration file %s %s", key,
                                       localFile_, unreadableText());
        } else {
            config_->DeleteEntry(key, true);
            const wxString problem = saveLocked();
            ok = problem.empty();
            if (!ok) {
                // The earlier value, as stored, goes back into memory after a failed save.
                config_->Write(key, earlier.value);
                failure = wxString::Format(
                    "Setting %s not removed: the configuration file %s could not be saved; the "
                    "setting keeps its value (%s)",
                    key, localFile_, problem);
            }
        }
    }
    logFailure(failure);
    return counted(ok, failedWrites_);
}

bool ConfigStore::deleteGroup(const wxString& group) {
    wxString failure;
    bool ok = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!config_ || !config_->HasGroup(group)) {
            return false;
        }
        if (!unreadable_.empty()) {
            failure = wxString::Format("Deleting %s: the configuration file %s %s", group,
                                       localFile_, unreadableText());
        } else {
            // Every entry below the group is taken first, so a failed save can write them all
            // back.
            const std::vector<std::pair<wxString, wxString>> earlier = entriesBelowLocked(group);
            if (!config_->DeleteGroup(group)) {
                // The framework refused; returned without a message and uncounted.
                return false;
            }
            const wxString problem = saveLocked();
            ok = problem.empty();
            if (!ok) {
                for (const auto& [key, value] : earlier) {
                    config_->Write(key, value);
                }
                failure = wxString::Format(
                    "Deleting %s: the configuration file %s could not be saved; the group keeps "
                    "its settings (%s)",
                    group, localFile_, problem);
            }
        }
    }
    logFailure(failure);
    return counted(ok, failedWrites_);
}

// Saves what is held in memory, such as writes made without `flush` and deleteEntry's removals,
// logging a failure.
void ConfigStore::flush() {
    wxString failure;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (config_) {
            if (const wxString problem = saveLocked(); !problem.empty()) {
                failure = wxString::Format("The configuration file %s could not be saved (%s)",
                                           localFile_, problem);
            }
        }
    }
    logFailure(failure);
}

void ConfigStore::deleteAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (config_) {
        config_->DeleteAll();
        // When no local file is left afterwards, the image and the unreadable mark are reset, so
        // the next save writes a file from nothing.
        if (!fileExists(localFile_)) {
            image_ = ConfigFileImage();
            unreadable_.clear();
        }
    }
}

void ConfigStore::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Autosave is off, so destroying the framework object writes nothing; isOpen is false from
    // here on.
    config_.reset();
}

}  // namespace kt
