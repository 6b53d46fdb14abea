// The configuration file and its accessors. One mutex serialises every access, a write and the
// save that follows it included; it is innermost in the lock order (no other lock is taken under
// it). Values are stored byte for byte: environment-variable expansion is off, and the file is
// decoded value by value (config_file_text.h).
//
// The framework parses the file and holds its lines; the store writes the file itself
// (config_file_image.h, config_file_save.h): a rewrite leaves every line that was not set byte for
// byte as it was, with its line end, keeps the file's byte-order mark and encoding, and is put in
// place in one step, so a save that fails leaves the file whole and nothing beside it. A
// non-empty file that cannot be read whole (a read error, a size beyond any configuration, lines
// the framework did not take as they are) is never written over: the start tells the user
// (userNotices) and every change of a setting is refused.
//
// Only what the file can hold and give back the same is stored: a key or text with a character
// UTF-8 cannot encode, a NUL, or a line break in the key is refused (false, one log line). A write
// whose save fails is taken back in memory (the key keeps its earlier value, or stays missing)
// and reported (false, one log line), so what is read agrees with the file and no write that
// failed holds up the next one.
#pragma once

#include <wx/fileconf.h>
#include <wx/string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/config_file_image.h"

namespace kt {

// Which file the configuration uses, decided once at start-up.
struct ConfigFileChoice {
    enum class Kind { Explicit, BesideExecutable, PerUser };
    Kind kind = Kind::PerUser;
    wxString configPath;  // reported path: the explicit file, the file beside the executable, or
                          // the per-user file
    wxString localFile;   // the file that takes every write
    wxString globalFile;  // read-only lower layer; empty when none
    wxString logMessage;  // the start-up log line naming the choice
};

// First match wins: the "config" option (made absolute), "ktcl.ini" beside the executable (read
// under the per-user file of the executable's own name), else the standard files of "ktcl".
ConfigFileChoice chooseConfigFile(const wxString& configOption, const wxString& executablePath);

// Makes a path absolute against the current directory, expanding "~" and resolving "." and "..".
wxString absolutePath(const wxString& path);

// Why `path` cannot be the file that takes the configuration's writes, naming it; empty when it
// can. It must not exist yet in a directory that does, or be a regular file of the user running
// the client or of root that neither group nor others can write, with no second hard link and
// not on a kernel file system, reached through no link and no directory another user can change
// (see foundation/user_named_file.h): the file holds the hook commands the client runs, and it is
// read and written again by path later. A directory, a device or a pipe would also be replaced by
// the first write.
wxString configFileProblem(const wxString& path);

struct NamedFile;
// The text of configFileProblem for a judgement already made.
wxString configFileRefusal(const wxString& path, const NamedFile& file);

class ConfigStore {
  public:
    // A link named as the file that takes writes is followed: its target is read and written and
    // the link stays. The file is judged as configFileProblem does and made (0600, O_EXCL) when
    // missing; returns why it cannot be used (then nothing is open), or an empty text.
    wxString open(const ConfigFileChoice& choice);
    bool isOpen();
    // What the last open found that the person who started the client should see as well as the
    // log (a file that cannot be read whole, lines that are not UTF-8). Main thread.
    const std::vector<wxString>& userNotices() const { return userNotices_; }

    // True when the value is in memory and, for a write that flushes, in the file.
    bool writeString(const wxString& key, const wxString& value);
    bool writeBool(const wxString& key, bool value);
    bool writeInt(const wxString& key, long value, bool flush);

    // A value whose line in the file is not UTF-8 reads as ISO-8859-1 (see config_file_text.h).
    bool readString(const wxString& key, wxString& out);
    // The value's bytes as the file holds them (UTF-8, or the bytes of a line that is not).
    bool readBytes(const wxString& key, std::string& out);
    bool readStringDefault(const wxString& key, wxString& out, const wxString& defaultValue);
    // A value that is not a number (a switch: not 0 or 1 or another number) reads as the default;
    // that is logged once per key and value, with the file and line it comes from ("Configuration
    // file F, line 3: AutoFind=false is not a switch (0 for off, 1 for on); the default, 1, is
    // used").
    bool readLong(const wxString& key, long& out, long defaultValue);
    bool readBool(const wxString& key, bool& out, bool defaultValue);

    // A stored "1" becomes "0"; anything else, a missing key included, becomes "1". Returns the
    // new text, or the empty text when it could not be written (nothing changed). Read and write
    // happen under one lock.
    wxString toggle(const wxString& key);

    // Deletes one entry, and its group when that leaves the group empty. The file changes at the
    // next flush. False when there was no such entry.
    bool deleteEntry(const wxString& key);
    // Deletes one entry as deleteEntry does and writes the file at once. False when there was no
    // such entry, or, logged, when the file could not be written (the entry keeps its value).
    bool removeEntry(const wxString& key);
    // Deletes a group with everything in it and writes the file at once. False when there is no
    // such group, or, logged, when the file could not be written (the group keeps its settings).
    bool deleteGroup(const wxString& group);

    // How many writes, toggles and group deletions have failed since the store was made; a
    // command compares it before and after to tell whether its settings reached the file. Any
    // thread.
    unsigned long failedWrites() const { return failedWrites_.load(std::memory_order_relaxed); }

    // Writes what changed; a failure is logged.
    void flush();
    // Deletes every entry and the file that takes the writes.
    void deleteAll();
    void close();

  private:
    // What a key held before a write, to take the write back when its flush fails.
    struct Earlier {
        bool existed = false;
        wxString value;
        bool groupHeldSomething = true;  // the key's group had entries or groups of its own
    };

    // Writes the framework's lines to the file (config_file_image.h) when they changed; empty,
    // or why the file was not saved.
    wxString saveLocked();
    // Why no setting reaches a file that could not be read whole, after "the configuration file
    // F".
    wxString unreadableText() const;
    template <class Unusable>
    bool readNumber(const wxString& key, long& out, long defaultValue, const Unusable& unusable);
    void reportUnusableValue(const wxString& key, const wxString& what);
    // Writes with `write` (the framework's write of `key`) and, when `flush`, saves the file. A
    // write that was refused, failed or could not be saved leaves memory as it was and says why
    // in `failure` (logged by the caller once the lock is released). `known`: what the key held,
    // when the caller has looked already.
    template <class Write>
    bool writeLocked(const wxString& key, const wxString* text, bool flush, Write write,
                     wxString& failure, const Earlier* known = nullptr);
    Earlier earlierLocked(const wxString& key) const;
    // Every entry below `group` (an absolute path), its subgroups' included: key path and value.
    std::vector<std::pair<wxString, wxString>> entriesBelowLocked(const wxString& group) const;
    void takeBackLocked(const wxString& key, const Earlier& earlier);

    std::mutex mutex_;
    std::unique_ptr<wxFileConfig> config_;
    ConfigFileImage image_;  // the file that takes the writes, as last read or written
    wxString unreadable_;    // why that file could not be read whole; empty when it was
    wxString localFile_;
    wxString globalFile_;
    std::set<wxString> reportedValues_;  // "key=value" texts already reported as unusable
    std::vector<wxString> userNotices_;
    std::atomic<unsigned long> failedWrites_{0};
};

}  // namespace kt
