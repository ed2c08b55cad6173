#pragma once
// The heap's process-wide tuning (glibc's mallopt), set once at the
// program's start, before any thread, for the verb about to run: the
// daemon's long life and the board's few large buffers want opposite
// things of the allocator.

#include <string>
#include <vector>

namespace kesh::cli {

// args: the command line after the program's name.
void TuneHeap(const std::vector<std::string>& args);

}  // namespace kesh::cli
