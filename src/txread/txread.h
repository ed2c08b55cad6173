#pragma once
// The transcript reader: for every session it is asked about, one
// Transcript — the session's files (the main transcript and one file per
// sub-agent thread) read incrementally and merged into one ordered stream of
// events. An event's index in that stream is its sequence number, the `seq`
// of transcript pages, tails and fetch references.
//
// Each Load reads only the complete lines appended since the previous one,
// describes each new line once (Describe) and re-merges when anything
// changed. No texts are kept: an Entry names its line by file and offset.
// A file that shrank, or was replaced by another file, is read again from its
// start, and its old entries are dropped from the stream at once.
//
// Ownership and threads: the engine owns one Reader; Load hands out shared
// Transcripts that stay usable after Forget. The reader's lock guards only
// its cache and is never held with a transcript's lock; a transcript's lock
// is held for a whole Load and by every View, so a view never sees a
// half-read file. Loads of different sessions run in parallel.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/time.h"
#include "txread/records.h"
#include "txread/safefile.h"

namespace kesh::txread {

// What the caller says about one file of a session.
struct FileRef {
  // Non-blank lines at the head of the file that are read but not indexed
  // (the history a Codex thread file starts with); 0 otherwise.
  int64_t StartOrdinal = 0;
  std::string Path;
  std::string Runtime;  // "claude_code" or "codex"
  std::string Thread;   // the sub-agent thread; empty for the main file
  std::string Brief;    // the thread's one-line description
};

// Ranks of thread files start here: every main file ranks below every
// thread file.
inline constexpr int kThreadRank = 1 << 20;

// One event of the stream.
struct Entry {
  int File = 0;         // the rank of its file
  int64_t Offset = 0;   // byte offset of the line's first byte
  int64_t Length = 0;   // the line's length, without its newline
  int Block = 0;        // the event's position among its line's events
  Time At{};            // the record's time, or the file's previous one
  Time Sort{};          // At, raised to the file's running maximum
  EventKind Kind = EventKind::kSystem;
  bool UsageBearer = false;  // carries its message's token usage
  std::string Thread;
  std::string Tool;
  std::string ToolUseID;
  std::string MsgID;
};

// One file of a transcript.
struct TranscriptFile {
  FileRef Ref;
  int Rank = 0;
  int64_t Ordinal = 0;  // non-blank lines read since the file last started over
  int64_t Size = 0;     // at the last successful look
  Time Mod{};
  int64_t Offset = 0;   // just after the newline of the last complete line read
  Time LastSort{};
  Time LastAt{};        // the last non-zero record time
  std::vector<Entry> Entries;  // in file order
  bool Readable = true;
  std::string Reason;   // why it could not be read
  uint64_t Dev = 0;     // the file whose bytes were read (0: none yet)
  uint64_t Ino = 0;
};

// Everything a transcript holds; reached through Transcript::View.
struct TranscriptState {
  std::string SessionID;
  std::string Runtime;
  std::vector<TranscriptFile> Files;  // in the order first seen
  std::unordered_map<std::string, size_t> ByPath;
  // The merged stream, ordered by (Sort, File, Offset, Block); pointers into
  // the files' entries, rebuilt by every merge.
  std::vector<Entry*> Events;
  bool Merged = false;
  int64_t OutOfOrder = 0;  // events whose At is before the previous event's
  Time NewestMod{};        // newest modification time seen on any file
  int64_t ReadBytes = 0;   // bytes of the lines read, across all Loads

  // The file of that rank, or null.
  const TranscriptFile* FileByRank(int rank) const;
};

class Transcript {
 public:
  explicit Transcript(std::string session_id);

  // Runs fn(const TranscriptState&) under the transcript's lock and returns
  // what it returns. fn must not call back into this transcript.
  template <class F>
  decltype(auto) View(F&& fn) const {
    std::lock_guard<std::mutex> lock(mu_);
    return fn(static_cast<const TranscriptState&>(state_));
  }

  size_t Len() const;
  // Copies of the events in sequence order.
  std::vector<Entry> Entries() const;

 private:
  friend class Reader;
  mutable std::mutex mu_;
  TranscriptState state_;
};

class Reader {
 public:
  // The cut of tool texts in bytes; the engine sets it from its settings.
  static constexpr int64_t kDefaultMax = 16384;

  // Reads only files the roots allow (the transcript folders of both
  // runtimes); with no roots every file is unreadable.
  explicit Reader(Roots roots = Roots());

  int64_t Max() const { return max_; }
  void SetMax(int64_t max) { max_ = max; }

  // Reads what is new in every named file and returns the session's
  // transcript, merged. Never fails: a file that cannot be read is marked
  // unreadable with the reason, and keeps the entries read before.
  std::shared_ptr<Transcript> Load(std::string_view session_id, std::string_view runtime,
                                   const std::vector<FileRef>& refs);
  // Drops the session from the cache.
  void Forget(std::string_view session_id);

 private:
  bool ReadFile(TranscriptState& st, TranscriptFile& f);
  void Index(TranscriptState& st, TranscriptFile& f, std::string_view line, int64_t offset);
  static void Merge(TranscriptState& st);

  Roots roots_;
  int64_t max_ = kDefaultMax;
  std::mutex mu_;  // guards cache_
  std::unordered_map<std::string, std::shared_ptr<Transcript>> cache_;
};

}  // namespace kesh::txread
