#pragma once
// The owner's words between the transcript reader and the registry. During
// a scan the reader hands every answer and typed statement to the buffer's
// sink; after the scan, under the scan lock, FlushOwnerWords writes them with the
// repository of the folder they were said in, gives back what the registry
// refused, and ties the stored words of folders whose repository was not
// known yet once it is. The registry's writes are safe to repeat, so a row
// given back and written again changes nothing twice.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "claudetx/owner.h"
#include "registry/owner_words.h"
#include "txindex/state.h"

namespace kesh::registry {
class Registry;
}

namespace kesh::ownerwords {

// Pending rows beyond this, per kind, are dropped oldest first.
inline constexpr size_t kPendingCap = 20000;
// Typed statements older than this are neither stored nor kept.
inline constexpr Duration kStatementsKept = 30 * 24 * kHour;

// The repository of a folder as far as it can be told now.
struct OwnerRepo {
  std::string key;       // the repository id, or empty
  bool known = false;    // settled, possibly as in no repository
  bool missing = false;  // the folder no longer exists
  friend bool operator==(const OwnerRepo&, const OwnerRepo&) = default;
};

// The calls that reach git and the registry; tests swap them.
struct Calls {
  std::function<OwnerRepo(const std::string& folder)> resolveOwnerRepo;
  std::function<Status(const std::vector<registry::OwnerAnswerRow>&)> addOwnerAnswers;
  std::function<Status(const std::vector<registry::OwnerStatementRow>&, Time keep_since)>
      addOwnerStatements;
  // Both kinds at once, for a write that has both; when unset the two
  // calls above are made in turn.
  std::function<registry::OwnerWordsWritten(const std::vector<registry::OwnerAnswerRow>&,
                                            const std::vector<registry::OwnerStatementRow>&,
                                            Time keep_since)>
      addOwnerWords;
  std::function<Result<std::set<std::string>>()> sessionsAwaitingOptions;
  std::function<claudetx::OwnerWordsRead(const txread::Roots&, const txindex::FileState&)>
      readOwnerWordsFile;
  // Runs the cleaners over the stored words that hold mark, giving how many
  // rows changed; handed in by whoever owns the tables those words are in.
  // Unset: nothing is cleaned.
  using WordsCleaner = std::function<std::string(std::string_view)>;
  std::function<Result<int64_t>(std::string_view mark, const WordsCleaner& statement,
                                const WordsCleaner& headline)>
      cleanPastedWords;
};

// The real calls over reg (which must outlive them): git through the
// process-wide checkout resolver, the registry's writes and reads, the
// transcript reader's whole-file read; no cleanPastedWords.
Calls RealCalls(registry::Registry* reg);

// The folder's repository: the working repository git resolves, known;
// none and not known while git cannot place it yet; none, not known and
// missing when the folder cannot be examined; otherwise none, known.
OwnerRepo ResolveOwnerRepo(const std::string& folder);

// Cuts list to the newest kPendingCap rows, adding the number cut to dropped.
template <class Row>
void CapPending(std::vector<Row>& list, int64_t& dropped) {
  if (list.size() <= kPendingCap) return;
  const size_t cut = list.size() - kPendingCap;
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(cut));
  dropped += static_cast<int64_t>(cut);
}

struct Taken {
  std::vector<claudetx::OwnerAnswer> answers;
  std::vector<claudetx::OwnerStatement> statements;
  int64_t dropped = 0;
};

// The words captured since the last flush. Safe for concurrent use.
class Buffer {
 public:
  // The pair of callbacks the transcript reader is given; they refer to
  // this buffer, which must outlive them.
  claudetx::OwnerSink Sink();
  // Everything pending and the dropped count; all three are reset.
  Taken Take();
  // Rows that could not be written go in front of what arrived since
  // (they are older), then the cap applies.
  void GiveBack(std::vector<claudetx::OwnerAnswer> answers,
                std::vector<claudetx::OwnerStatement> statements);

  // Whether a keying is due (unknown rows were just written, some folder
  // stayed unkeyed, or none has run since start); marks one as run.
  bool KeyingDue(bool wrote_unknown);
  void SetUnkeyed(bool unkeyed);

 private:
  std::mutex mu_;  // leaf
  std::vector<claudetx::OwnerAnswer> answers_;
  std::vector<claudetx::OwnerStatement> statements_;
  int64_t dropped_ = 0;
  bool unkeyed_ = false;
  bool started_ = false;
};

// Answers folders from its cache, else from resolveOwnerRepo; a missing
// folder is looked up, by its cleaned path, in the recorded repositories,
// which are read at most once and only when a folder is missing.
class Resolver {
 public:
  Resolver(std::function<OwnerRepo(const std::string&)> resolve,
           std::function<std::map<std::string, std::string>()> recorded);
  OwnerRepo operator()(const std::string& folder);

 private:
  std::function<OwnerRepo(const std::string&)> resolve_;
  std::function<std::map<std::string, std::string>()> recorded_;
  std::optional<std::map<std::string, std::string>> recorded_map_;
  std::map<std::string, OwnerRepo> cache_;
};

// A session-directory record of the outputs store, as recordedRepositories
// reads it.
struct RecordedFolder {
  std::string source;
  std::string folder;
  std::vector<std::string> repositories;  // ids, in order
};
// Cleaned folder → first repository id, for "session directory" records
// with a folder and a repository; a folder two records map to different
// ids is left out.
std::map<std::string, std::string> RecordedRepositories(const std::vector<RecordedFolder>& recs);

// Whether a file owing only its answers' offered options is still awaited:
// it has no session id, or its session id (or its base name less ".jsonl")
// has a stored answer without options.
bool AwaitsOptions(const txindex::FileState& st, const std::set<std::string>& awaiting);

struct WriteResult {
  bool wrote_unknown = false;
  Status answers;
  Status statements;
  // When the statements were refused: them, as given, for a later write.
  std::vector<claudetx::OwnerStatement> statements_back;
};

// What the owed read needs of the transcript index and its reader.
struct OwedFiles {
  std::function<txindex::StatePtr(const std::string& path)> get;
  // Changes the entry through the index's update operation.
  std::function<void(const std::string& path, const std::function<void(txindex::FileState&)>&)>
      update;
  std::function<bool(const txindex::FileState&)> owed;          // still owes its words
  std::function<bool(const txindex::FileState&)> onlyOptions;   // owes only the options
  txread::Roots roots;
  int max_files = 0;
  int64_t max_bytes = 0;
};

// The flush and the keying; one runs at a time (the scan lock holds them).
class Intake {
 public:
  // recorded gives the outputs store's folder records (empty without it).
  Intake(Calls calls, registry::Registry* reg,
         std::function<std::vector<RecordedFolder>()> recorded);

  Buffer& Words() { return buffer_; }
  Resolver OwnerRepoResolver() const;

  WriteResult WriteOwnerWords(const std::vector<claudetx::OwnerAnswer>& answers,
                              std::vector<claudetx::OwnerStatement> statements, Time now,
                              Resolver& resolve);
  void FlushOwnerWords(Time now);
  // Reads, within the bounds, the words of files indexed before they were
  // captured, and settles the files whose words were stored.
  void ReadOwedOwnerWords(const std::vector<std::string>& owed, const OwedFiles& files, Time now);
  void KeyOwnerWords(bool wrote_unknown, Resolver& resolve);
  // After a scan, under the scan lock: FlushOwnerWords, then
  // ReadOwedOwnerWords of the files owed() names (asked after the flush),
  // when the files can be read (files not null).
  void AfterScanOwnerWords(Time now, const std::function<std::vector<std::string>()>& owed,
                           const OwedFiles* files);
  // Once at start: pasted blocks out of stored words.
  void CleanPastedWords();
  // Has the registry find the folders whose words are unkeyed now, so that
  // the first keying takes them from what it keeps: for a one-shot, beside
  // its open and first walk. The registry reads them again at the keying
  // when anything changed them meanwhile. Errors are left to the keying.
  void FindUnkeyedAhead();
  // Has the registry compile the flush's writes ahead, off the flush's
  // thread; errors are left to the flush.
  void PrepareAhead();

 private:
  Calls calls_;
  registry::Registry* reg_;
  std::function<std::vector<RecordedFolder>()> recorded_;
  Buffer buffer_;
};

}  // namespace kesh::ownerwords
