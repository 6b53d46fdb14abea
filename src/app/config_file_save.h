// Saving the configuration file in one step. The bytes are written to a new file beside it (made
// with O_EXCL under a name of its own, owner-only from its creation whatever the umask), flushed
// to the disk, and put at the path by one rename: the file is never seen half written, a save that
// fails (a full disk, a read-only mount) leaves it as it was and nothing beside it, and only a
// regular file, or nothing, at the path is ever replaced.
//
// Thread-safe (no shared state).
#pragma once

#include <string>

namespace kt {

// Empty when `bytes` now stand at `path`, else why not ("... error 28 (No space left on
// device)").
std::string saveConfigFile(const std::string& path, const std::string& bytes);

}  // namespace kt
