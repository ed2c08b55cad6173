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
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/time.h"
#include "base/error.h"
#include "txread/records.h"
#include "txread/safefile.h"
#include "wire/transcript.h"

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

// A fetch reference, "tx:<session>:<seq>:<part>": it names one part
// ("input", "result" or "text") of one event of the merged stream, and
// keeps naming it while later merges sort after that event.
struct FetchRef {
  std::string Session;
  int64_t Seq = 0;
  std::string Part;
  friend bool operator==(const FetchRef&, const FetchRef&) = default;
};
std::string Ref(std::string_view session_id, int64_t seq, std::string_view part);
// Nothing when the text is not a reference. The session is all before the
// second-last ":" (it may hold ":" or be empty); the part is not checked.
std::optional<FetchRef> ParseRef(std::string_view ref);

class Transcript {
 public:
  // Files are opened only through roots.
  explicit Transcript(std::string session_id, Roots roots = Roots());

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

  // --- Views: each holds the lock for its whole run, file reads included.
  // They never fail: a line that cannot be read back renders as a "system"
  // event of role "unreadable". `max` is the cut of texts, tool inputs and
  // outputs in bytes (0 or less: 16384); `session_id` goes into the fetch
  // references of cut fields.

  int64_t ToolCalls() const;
  // One record per thread, in the order of its first event.
  std::vector<wire::TxThread> Threads() const;
  // One record per file, in the order first seen.
  std::vector<wire::TxFile> Files() const;
  // Every file readable (true without files).
  bool Complete() const;
  // At of the last event; the zero time when there is none.
  Time NewestAt() const;
  // The first sequence number whose sort time is not before t; Len when
  // every event is earlier.
  int64_t SeqAt(Time t) const;
  // Events from..end, end = from + limit when limit > 0, else Len.
  std::vector<wire::TxEvent> Page(int64_t from, int64_t limit, int64_t max,
                                  std::string_view session_id) const;
  // As Page; nothing when seq is at or beyond Len.
  std::vector<wire::TxEvent> Since(int64_t seq, int64_t limit, int64_t max,
                                   std::string_view session_id) const;
  // From `from` on, the tool calls, results and marked events; no limit.
  std::vector<wire::TxEvent> Spine(int64_t from, int64_t max, std::string_view session_id) const;
  // The whole text of one part of one event. Errors: a seq outside the
  // stream, an unknown file, the open or read error, an event without that
  // part, a part other than "input", "result" or "text".
  [[nodiscard]] Result<std::string> Full(int64_t seq, std::string_view part) const;

 private:
  friend class Reader;
  // Caller holds mu_.
  std::vector<wire::TxEvent> RenderLocked(const std::vector<int64_t>& seqs, int64_t max,
                                          std::string_view session_id) const;

  Roots roots_;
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
