// The IPC channels' files in shared directories such as /tmp, made so that only this process's
// user (and root) can use them, whatever the umask. Each is made (its modes set on the open file,
// never through the path) under a new random name beside its path and then put at the path with
// one rename that replaces nothing, or, when something stands there, exchanges the two: what
// another user plants at the path, before or again at any moment, never keeps the channel out.
// What was found there and is not exactly what we make (a symlink, a regular file, another type,
// another owner, other modes) is then removed whole under the name it was swapped to, and what
// was found is logged; nothing is ever opened or written through it. A planted directory is
// removed with everything in it, of any depth, entered only through descriptors opened without
// following links, so a symlink inside (or swapped in meanwhile) is removed itself and what it
// points to stays intact; past 65,536 entries met, at every depth together (a chain counts level
// by level), the rest is left at the name it was swapped to. A file system mounted at the path is
// detached first (root only); one mounted inside a planted tree is never entered, nor asked
// anything that waits on its server (a FUSE server may never answer).
//
// Each returns 0 or the errno value of the step that failed. Thread-safe (no shared state).
#pragma once

#include <memory>
#include <string>

namespace kt {

// A FIFO with mode 0600 owned by the effective uid; one of ours that already stands there stays.
int makeOwnerOnlyFifo(const std::string& path);

// A directory with mode 0700 owned by the effective uid; one of ours that already stands there
// stays, with what it holds.
int makeOwnerOnlyDirectory(const std::string& path);

// An empty regular file with mode 0600 owned by the effective uid; one of ours that already stands
// there stays (a lock held on it keeps holding).
int makeOwnerOnlyFile(const std::string& path);

// Leaves nothing at `path`: our own file (as makeOwnerOnlyFile makes it) is removed, anything else
// moved aside and removed as above.
int removeOwnerOnlyFile(const std::string& path);

enum class OwnerOnlyKind {
    File,       // a regular file, 0600, open for writing
    Fifo,       // a FIFO, 0600, open for reading (without blocking)
    Directory,  // a directory, 0700, open for reading
};

// An object for a fixed path in a shared directory that is ready before it appears there: made
// (owned by the effective uid, with its kind's modes, O_EXCL) under a new name beside the path,
// then put at the path with one rename that takes the path whatever stands there, a directory
// included (the two are exchanged, and what was there is removed as above). No other user can
// keep it out, by planting anything at the path before or during the making, or by planting it
// again the moment it was cleared. A draft that is not published is removed when it goes.
//
// One thread at a time; it holds no shared state.
class OwnerOnlyDraft {
  public:
    explicit OwnerOnlyDraft(OwnerOnlyKind kind = OwnerOnlyKind::File);
    ~OwnerOnlyDraft();
    OwnerOnlyDraft(const OwnerOnlyDraft&) = delete;
    OwnerOnlyDraft& operator=(const OwnerOnlyDraft&) = delete;

    // Makes the draft for `path`; 0 or the errno value of the step that failed.
    int create(const std::string& path);
    // The draft, open as its kind says; -1 before create().
    int fd() const;
    enum class Existing {
        Replace,   // whatever stands at the path is swapped out
        KeepOurs,  // one of ours (this kind, owner-only) that stands there by then stays
    };
    // Puts the draft at the path; 0 or the errno value of the step that failed (the draft is then
    // left for the destructor to remove). The descriptor stays open. With KeepOurs, 0 may also
    // mean the draft was not put there: one of ours stood there already.
    int publish(Existing existing = Existing::Replace);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Opens the FIFO at `path` with `flags` (O_NOFOLLOW and O_CLOEXEC are added) and keeps it only
// when it is a FIFO owned by the effective uid. Returns the descriptor, or -1 with errno set (EPERM
// for something that is not our FIFO).
int openOwnedFifo(const std::string& path, int flags);

}  // namespace kt
