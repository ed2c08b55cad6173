#pragma once
// The stamp of the running executable taken at start (path, size,
// modification time), and the words a tool text carries while the file on
// disk is no longer that build. The stamp is written once before the
// server starts and only read afterwards; the reload-failure reason is
// guarded by its own lock. Both are safe for concurrent use.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"

namespace kesh::mcp {

struct SelfStamp {
  std::string path;
  int64_t size = 0;
  Time mtime{};
  bool known = false;  // the file could be read at start
};

// The executable's path: argv0 made absolute against the start folder
// (a leading "./" dropped) when it holds a "/", else /proc/self/exe as it
// reads now.
std::string SelfPath(std::string_view argv0, std::string_view start_dir);
// Stats path into a stamp (known false when it cannot).
SelfStamp StampOf(const std::string& path);

// Takes the process's stamp from its first command-line word.
void TakeSelfStamp();
const SelfStamp& Self();
void SetSelfStampForTests(SelfStamp s);

// False when the stamp was not known at start or the file cannot be read
// now; true when its size or modification time differs.
bool IsStaleBinary();
// The prefix line for tool texts, with its newline; "" while current.
std::string StaleBinaryPrefix();
// The trailing note of the announce text; "" while current.
std::string StaleBinaryNote();

// " The automatic reload was tried and failed (<reason>), so this tool will
// keep running the older build until the session ends." once a reload
// failed; "" otherwise.
std::string ReloadFailureSentence();
void NoteReloadFailure(std::string reason);

}  // namespace kesh::mcp
