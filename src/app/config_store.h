// The configuration file and its accessors. One mutex serialises every access, a write and the
// flush that follows it included; it is innermost in the lock order (no other lock is taken under
// it). Values are stored byte for byte: environment-variable expansion is off.
//
// Only what the file can hold and give back the same is stored: a key or text with a character
// UTF-8 cannot encode, a NUL, or a line break in the key is refused (false, one log line). A write
// whose flush fails is taken back in memory (the key keeps its earlier value, or stays missing)
// and reported (false, one log line), so what is read agrees with the file and no write that
// failed holds up the next one.
#pragma once

#include <wx/fileconf.h>
#include <wx/string.h>

#include <memory>
#include <mutex>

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

    // True when the value is in memory and, for a write that flushes, in the file.
    bool writeString(const wxString& key, const wxString& value);
    bool writeBool(const wxString& key, bool value);
    bool writeInt(const wxString& key, long value, bool flush);

    bool readString(const wxString& key, wxString& out);
    bool readStringDefault(const wxString& key, wxString& out, const wxString& defaultValue);
    bool readLong(const wxString& key, long& out, long defaultValue);
    bool readBool(const wxString& key, bool& out, bool defaultValue);

    // A stored "1" becomes "0"; anything else, a missing key included, becomes "1". Returns the
    // new text, or the empty text when it could not be written (nothing changed). Read and write
    // happen under one lock.
    wxString toggle(const wxString& key);

    // Deletes one entry, and its group when that leaves the group empty. The file changes at the
    // next flush. False when there was no such entry.
    bool deleteEntry(const wxString& key);
    // Deletes a group with everything in it and writes the file at once. False, logged, when the
    // file could not be written (the group stays deleted in memory).
    bool deleteGroup(const wxString& group);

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

    bool flushLocked();
    // Writes with `write` (the framework's write of `key`) and, when `flush`, saves the file. A
    // write that was refused, failed or could not be saved leaves memory as it was and says why
    // in `failure` (logged by the caller once the lock is released). `known`: what the key held,
    // when the caller has looked already.
    template <class Write>
    bool writeLocked(const wxString& key, const wxString* text, bool flush, Write write,
                     wxString& failure, const Earlier* known = nullptr);
    Earlier earlierLocked(const wxString& key) const;
    void takeBackLocked(const wxString& key, const Earlier& earlier);

    std::mutex mutex_;
    std::unique_ptr<wxFileConfig> config_;
    wxString localFile_;
};

}  // namespace kt
