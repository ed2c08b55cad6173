#pragma once
// The two fingerprints that decide whether a repository's page must be
// built again: the inputs key, over what the builders read in the form that
// can change what they make, and the judgements key, over the model-check
// rows the last build read. Each is the SHA-256 of the JSON of a record made
// for the purpose, written by its field table and the tables of the records
// it holds (fields in table order, maps in key order, instants at full
// precision, errors as their texts), so a field added to any of them is
// keyed with no edit to the key. Neither key is stored: both live in the
// pass's memory only.
//
// Pure functions over values, safe for concurrent use; the test seam that
// fails a key is set before any key is made.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "outputs/state/internal/records_json.h"
#include "topics/scratchpad/inputs.h"
#include "topics/scratchpad/judge.h"
#include "topics/scratchpad/page.h"
#include "work/board/recent.h"

namespace kesh::topics::scratchpad {

// A key and whether it could be made.
struct scratchKey {
  std::array<uint8_t, 32> key{};
  bool ok = false;
};

// One board task as the key holds it: lease expiries, kept counts and an
// open task's update time cleared; Working set while a lease runs.
struct scratchKeyTask {
  kesh::work::ScratchpadTask task;
  bool Working = false;
};
KESH_JSON_RECORD(scratchKeyTask,
    KESH_F(task, "Task"),
    KESH_F(Working, "Working"));

namespace keyrecord {

struct session {
  std::string ID;
  std::string NativeID;
  std::string Runtime;
  bool InWindow = false;  // the last event is not before Now − 72 hours
  bool Live = false;
};
KESH_JSON_RECORD(session,
    KESH_F(ID, "ID"),
    KESH_F(NativeID, "NativeID"),
    KESH_F(Runtime, "Runtime"),
    KESH_F(InWindow, "InWindow"),
    KESH_F(Live, "Live"));

struct allowance {
  Time Granted;
  Time Closed;
  bool Late = false;
  bool Open = false;
  int64_t Used = 0;
};
KESH_JSON_RECORD(allowance,
    KESH_F(Granted, "Granted", json::kTimeNano),
    KESH_F(Closed, "Closed", json::kTimeNano),
    KESH_F(Late, "Late"),
    KESH_F(Open, "Open"),
    KESH_F(Used, "Used"));

// A member of the inputs the key takes as the inputs hold it, read in place
// rather than copied; written as the value itself (through the codec L when
// one is given). Never read back.
template <class T, class L = void>
struct borrowed {
  const T* p = nullptr;
};

// The inputs key's record. The fields the key takes as the inputs hold
// them are borrowed from the inputs; the rest are normalised copies.
struct scratchpadInputsKey {
  static constexpr int kVersion = 3;
  int64_t V = kVersion;
  borrowed<std::string> RepoID;
  borrowed<std::string> ShortName;
  std::string Loc;
  std::string Day;  // YYYY-MM-DD of Now in the inputs' zone
  borrowed<std::vector<registry::OwnerAnswerRow>> Answers;
  borrowed<std::vector<registry::OwnerStatementRow>> Statements;
  borrowed<std::vector<ScratchpadMark>> Marks;
  borrowed<std::vector<ScratchpadItem>> Items;
  borrowed<Time, json::TimeNanoCodec> SeenThrough;
  std::vector<session> Sessions;      // by ID
  std::vector<scratchKeyTask> Tasks;  // in the inputs' order
  std::string BoardErr;
  borrowed<bool> BoardReadBefore;
  std::vector<scratchPR> PRs;  // by URL; CheckedAt only where the page reads it
  borrowed<std::vector<std::string>> Headings;
  borrowed<kesh::outputs::Release> Release;
  std::string ReleaseErr;
  Time ReleaseCheckedAt;  // only while the release read fails
  borrowed<std::vector<kesh::outputs::WorktreeAge>> Worktrees;
  std::string WorktreesErr;
  Time WorktreesCheckedAt;  // only while the worktrees read fails
  std::string RegistryErr;
  std::string MemoryErr;
  borrowed<std::map<std::string, Time>, json::TimeNanoCodec> FirstSeen;
  std::string JudgeToday;
  borrowed<std::string> JudgeAbsent;
  std::optional<allowance> Allowance;
  borrowed<std::map<std::string, std::string>> AgentPurposes;
  std::string Instructions;
  borrowed<std::vector<scratchLostQuestion>> LostQuestions;
  borrowed<bool> QuestionsUnread;
  borrowed<std::optional<scratchLostSessions>> LostSessions;
};
KESH_JSON_RECORD(scratchpadInputsKey,
    KESH_F(V, "V"),
    KESH_F(RepoID, "RepoID"),
    KESH_F(ShortName, "ShortName"),
    KESH_F(Loc, "Loc"),
    KESH_F(Day, "Day"),
    KESH_F(Answers, "Answers"),
    KESH_F(Statements, "Statements"),
    KESH_F(Marks, "Marks"),
    KESH_F(Items, "Items"),
    KESH_F(SeenThrough, "SeenThrough"),
    KESH_F(Sessions, "Sessions"),
    KESH_F(Tasks, "Tasks"),
    KESH_F(BoardErr, "BoardErr"),
    KESH_F(BoardReadBefore, "BoardReadBefore"),
    KESH_F(PRs, "PRs"),
    KESH_F(Headings, "Headings"),
    KESH_F(Release, "Release"),
    KESH_F(ReleaseErr, "ReleaseErr"),
    KESH_F(ReleaseCheckedAt, "ReleaseCheckedAt", json::kTimeNano),
    KESH_F(Worktrees, "Worktrees"),
    KESH_F(WorktreesErr, "WorktreesErr"),
    KESH_F(WorktreesCheckedAt, "WorktreesCheckedAt", json::kTimeNano),
    KESH_F(RegistryErr, "RegistryErr"),
    KESH_F(MemoryErr, "MemoryErr"),
    KESH_F(FirstSeen, "FirstSeen"),
    KESH_F(JudgeToday, "JudgeToday"),
    KESH_F(JudgeAbsent, "JudgeAbsent"),
    KESH_F(Allowance, "Allowance"),
    KESH_F(AgentPurposes, "AgentPurposes"),
    KESH_F(Instructions, "Instructions"),
    KESH_F(LostQuestions, "LostQuestions"),
    KESH_F(QuestionsUnread, "QuestionsUnread"),
    KESH_F(LostSessions, "LostSessions"));

struct scratchJudgementsKey {
  scratchJudgeReads Reads;
  std::vector<ScratchpadJudgement> Rows;
  std::vector<std::string> Stale;  // "pending" rows more than 240 s old
  bool AtCap = false;
  std::string LastFailed;
};
KESH_JSON_RECORD(scratchJudgementsKey,
    KESH_F(Reads, "Reads"),
    KESH_F(Rows, "Rows"),
    KESH_F(Stale, "Stale"),
    KESH_F(AtCap, "AtCap"),
    KESH_F(LastFailed, "LastFailed"));

}  // namespace keyrecord


// The inputs' fields that do not enter the inputs key, each with why.
const std::map<std::string_view, std::string_view>& scratchpadInputsUnkeyed();

keyrecord::scratchpadInputsKey scratchpadInputsKeyRecord(const scratchpadInputs& in);
scratchKey scratchpadInputsKey(const scratchpadInputs& in);
keyrecord::scratchJudgementsKey scratchJudgementsKeyRecord(const scratchpadInputs& in, const scratchJudgeReads& reads);
scratchKey scratchJudgementsKey(const scratchpadInputs& in, const scratchJudgeReads& reads);

// The tasks normalised for a key; the list given is not changed.
std::vector<scratchKeyTask> scratchKeyTasks(const std::vector<kesh::work::ScratchpadTask>& tasks, Time now);
// Whether a page reads the pull request's check time: its change time is
// zero or its state "unknown", and a section with an item has a heading
// one of the phrases names.
bool scratchPRReadsCheckedAt(const scratchPR& pr, const std::vector<std::string>& phrases);

// Tests: when set, a key whose name ("inputs" or "judgements") it accepts
// cannot be made. Set before any key is made; empty clears it.
void SetKeySeamsForTesting(std::function<bool(std::string_view which)> fail);

}  // namespace kesh::topics::scratchpad

namespace kesh::json {

// A borrowed member is written as the value it points at; the key records
// are written only, so reading one back is refused.
template <class T, class L>
struct Codec<topics::scratchpad::keyrecord::borrowed<T, L>> {
  using Type = topics::scratchpad::keyrecord::borrowed<T, L>;
  static void Encode(Writer& w, const Type& v) {
    if (v.p == nullptr) {
      w.Null();
    } else {
      internal::EncodeAny<L, false, false, T>(w, *v.p);
    }
  }
  static Status Decode(DecodeState& st, const Value& v, Type&) {
    return Fail(st.TypeError(v, "borrowed"));
  }
};

}  // namespace kesh::json
