#pragma once
// The Claude Code transcript scanner: folds the lines appended to one
// transcript file (a session's main file or a sub-agent's file) into the
// file's index state (txindex::FileState): the session id, working folder,
// first time, thread id and brief of a sub-agent file, the session's title
// and first prompt, the agent it declared, the recap and the title the
// runtime wrote, the time of the last exchange and of a usage-limit hit, the
// model, and one usage sample per assistant message (counted once however
// many records carry it). It also keeps each file's meta version: whether a
// file indexed by an older build must be read again (Backfill), and whether
// its owner's words are still owed.
//
// Every step looks for fixed bytes in the raw line first and decodes it only
// when they are there; a line is decoded at most once.
//
// Thread safety: a Scanner is immutable and safe for concurrent use; each
// call changes only the file state it is given, which the caller holds for
// one call at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "claudetx/owner.h"
#include "txindex/state.h"
#include "txread/safefile.h"

namespace kesh::claudetx {

// Meta versions of a Claude Code file.
inline constexpr int64_t kMetaCurrent = 13;       // meta filled, owner's words read or not owed
inline constexpr int64_t kMetaOwesOptions = 12;   // words read by a rule that kept no options
inline constexpr int64_t kMetaOwesWords = 11;     // words owed, not yet read
// How long after its last change a file's owner's words are still owed.
inline constexpr Duration kOwnerWordsWindow = std::chrono::hours(504);

// A transcript file: the path ends in ".jsonl".
bool Match(std::string_view path);
// A sub-agent's file: the path holds "/subagents/".
bool IsSidechain(std::string_view path);
// Claude Code's project folder name for a working folder: every character
// that is not an ASCII letter or digit becomes "-", one beyond the basic
// plane "--" ("/a/b_c.d" → "-a-b-c-d", "/h/café" → "-h-caf-").
std::string ProjectSlug(std::string_view cwd);
// The display clip of a name, title or prompt: white space runs made one
// space, trimmed, and cut near 80 bytes (at the last space after byte 40,
// else at byte 80) with "…".
std::string ClipName(std::string_view text);
// At most n characters: a longer text keeps n−1 and ends in "…".
std::string ClipRunes(std::string_view text, size_t n);

struct ScanResult {
  int64_t Added = 0;  // usage samples added
  Status Err;         // the tail reader's error (stat, open, seek or read)
};

// What the backfill of a file needs from the lines of its head, taken while
// a scan from the file's start decodes them, so that each line is decoded
// once. Filled by Scan, read by Backfill of the same state; only a file the
// backfill will read (older meta, changed at or after `Horizon`) is noted.
struct HeadNotes {
  Time Horizon{};

  // Filled by Scan.
  bool Taken = false;
  uint64_t Inode = 0;
  // The file as the scan read it, when its buffer held all of it: a view
  // into this thread's transcript read buffer, good while
  // txpoll::ReadSerial() is still `Serial` (the backfill right after the
  // scan, on the same thread); empty otherwise.
  std::string_view Whole;
  uint64_t Serial = 0;
  std::vector<size_t> Lens;  // the length of each line read, in order
  // Every line the scan read from a file it noted: where it lay, its length
  // and the markers found in it, in file order. Their bytes are Whole's
  // when that was kept.
  struct SeenLine {
    const char* at;
    size_t len;
    uint32_t marks;
  };
  std::vector<SeenLine> Lines;
  size_t AgentAt = SIZE_MAX;  // the first line with an agent id
  std::string Agent;
  size_t BriefAt = SIZE_MAX;  // the first line a sub-agent's brief comes from
  std::string Brief;
  std::vector<std::pair<size_t, std::string>> Titles;  // each summary line's title
};

class Scanner {
 public:
  // Reads only files the roots allow; `clock` decides whether owner's words
  // are still due and must outlive the scanner.
  explicit Scanner(txread::Roots roots, const Clock& clock = SystemClock());

  const txread::Roots& Roots() const { return roots_; }

  // Reads the lines appended since st.Offset and folds them into st; the
  // owner's words of a main file go to the sink when one is given.
  // With notes, a scan from the start also fills them for Backfill.
  ScanResult Scan(txindex::FileState& st, const OwnerSink* sink = nullptr,
                  HeadNotes* notes = nullptr) const;

  // Fills the meta of a file indexed by an older build from its first and
  // last 256 KiB (and, for names, at most 8 MiB more), and stamps its
  // version. Never fails; adds no samples. Notes from the scan just made of
  // st stand in for decoding the head lines they cover.
  void Backfill(txindex::FileState& st, const HeadNotes* notes = nullptr) const;

  // The owed-words bookkeeping.
  bool OwnerWordsOwed(const txindex::FileState& st) const;
  bool OwesOnlyTheOptions(const txindex::FileState& st) const;
  bool StampsWithoutRead(const txindex::FileState& st) const;
  static void StampOwnerWords(txindex::FileState& st, int64_t unparsed);

 private:
  bool OwnerWordsDue(const txindex::FileState& st) const;

  txread::Roots roots_;
  const Clock* clock_;
};

}  // namespace kesh::claudetx
