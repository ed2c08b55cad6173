#pragma once
// Running a step under a temporary umask. The umask is process-wide, so
// every such step in the process takes turns through one lock; without it
// two overlapping steps could leave the process with the wrong umask. Use it
// for binds of Unix sockets that must never be open to others, not even for
// the moment before their chmod. Safe for concurrent use.

#include <sys/types.h>

#include <functional>

namespace kesh {

// Sets the umask to mask, runs step, and restores the previous umask.
void WithUmask(mode_t mask, const std::function<void()>& step);

}  // namespace kesh
