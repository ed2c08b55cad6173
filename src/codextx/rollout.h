#pragma once
// The Codex rollout scanner. Codex writes each session, and each sub-agent
// it spawns, as a rollout: a JSON Lines file "rollout-<start time>-<id>.jsonl"
// in year, month and day folders under its sessions folder. The scanner folds
// the lines appended to one rollout into the file's index state
// (txindex::FileState): the session id (the parent's for a sub-agent), the
// thread id, role, path and start ordinal of a sub-agent, the working
// folder, the first time, the model, and one usage sample per token count
// Codex reports. It also reads the session meta at the head of a rollout
// without indexing it, and backfills files indexed by an older build.
//
// Only lines holding one of a few fixed marker bytes are decoded; every
// other record of a rollout is passed over unread.
//
// Thread safety: a Scanner is immutable and safe for concurrent use; each
// call changes only the file state it is given, which the caller holds for
// one call at a time. Files shares nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "txindex/state.h"
#include "txread/safefile.h"

namespace kesh::codextx {

// The current meta version of a rollout's state.
inline constexpr int64_t kMetaCurrent = 13;
// What HeadMeta and Backfill read at the head and at the tail of a rollout.
inline constexpr size_t kHeadBytes = 131072;
inline constexpr size_t kTailBytes = 262144;

// A rollout: the base name begins "rollout-" and the path ends ".jsonl".
bool Match(std::string_view path);

// The session id in a rollout's name: the last five dash-separated parts of
// the base name without "rollout-" and ".jsonl", or all of it when it has
// fewer parts.
std::string sessionID(std::string_view path);

struct Listing {
  std::vector<std::string> Paths;  // newest first (descending path order)
  // "<n> subtree(s) could not be read; the list is incomplete" when some
  // entries (the root among them) could not be read; Paths holds the rest.
  std::optional<Error> Err;
};

// Every rollout under root, newest first. fs (null: the real one) lists the
// tree; links are not followed into folders.
Listing Files(const std::string& root, fs::FileSystem* fs = nullptr);

// A state at meta version 10, 11 or 12 needs no reading to be current.
bool NeedsNoRead(int64_t meta_version);
// Stamps the state current without reading its file.
void StampWithoutRead(txindex::FileState& st);

struct ScanResult {
  int64_t Added = 0;  // usage samples added
  Status Err;         // the check's or the tail reader's error
};

// How the scanner opens a rollout for HeadMeta and Backfill; tests count
// the opens through it.
using OpenFunc = std::function<Result<txread::OpenFile>(const std::string& path)>;

class Scanner {
 public:
  // Reads only rollouts the roots allow (Codex's sessions folder); open
  // defaults to the roots' own safe open.
  explicit Scanner(txread::Roots roots, OpenFunc open = {});

  const txread::Roots& Roots() const { return roots_; }

  // Reads the lines appended since st.Offset and folds them into st. A path
  // the roots refuse is not read (its error is returned); lines handled
  // before a read error keep their effects.
  ScanResult Scan(txindex::FileState& st) const;

  // A new state holding the session meta found in the rollout's first
  // 128 KiB, or none when it cannot be opened or names no session.
  std::optional<txindex::FileState> HeadMeta(const std::string& path) const;

  // Fills the meta and model of a rollout indexed by an older build and
  // stamps it current: a state at 10 to 12 is only stamped; otherwise the
  // head's meta line is read and a missing model is taken from the last
  // 256 KiB, else from the head. Never fails (an unreadable rollout is
  // stamped and keeps its meta); adds no samples.
  void Backfill(txindex::FileState& st) const;

 private:
  Result<txread::OpenFile> Open(const std::string& path) const;

  txread::Roots roots_;
  OpenFunc open_;
};

}  // namespace kesh::codextx
