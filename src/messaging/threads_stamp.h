#pragma once
// The stamp of the message threads' folder: a 64-bit FNV-1a of the entries
// under <state>/messages (and its agents/ folder, one level down), by name,
// size and modification time, so a reader learns cheaply whether any thread
// moved. Pure function of the file system; safe for concurrent use.

#include <cstdint>
#include <string>

namespace kesh::messaging {

// 0 with no state folder or no listing of <state>/messages; an empty folder
// gives the FNV-1a offset basis.
uint64_t ThreadsStamp(const std::string& state_dir);

}  // namespace kesh::messaging
