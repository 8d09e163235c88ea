// The flock(2) that the lock file's code calls, behind a pointer so that a
// test can keep the rule of a file system this machine cannot mount (NFS
// locks a file exclusively only through a descriptor open for writing).
#pragma once

namespace launcher::platform::linux_files {

using FlockCall = int (*)(int fd, int operation);

// Puts `call` in place of flock(2) for every lock taken from now on
// (nullptr: flock(2) again) and gives back the one it replaces. For tests.
FlockCall replace_flock_call(FlockCall call);

}  // namespace launcher::platform::linux_files
