#pragma once
// The two fingerprints that decide whether a repository's page must be
// built again: the inputs key, over what the builders read in the form that
// can change what they make, and the judgements key, over the model-check
// rows the last build read. Each is the SHA-256 of a JSON serialisation of a
// record made for the purpose (fields in the record's order, maps in key
// order, instants at full precision, errors as their texts).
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

#include "base/time.h"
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

namespace keyrecord {

struct session {
  std::string ID;
  std::string NativeID;
  std::string Runtime;
  bool InWindow = false;  // the last event is not before Now − 72 hours
  bool Live = false;
};

struct allowance {
  Time Granted;
  Time Closed;
  bool Late = false;
  bool Open = false;
  int64_t Used = 0;
};

// The inputs key's record. The fields the key takes as the inputs hold
// them are read through in; the rest are normalised copies.
struct scratchpadInputsKey {
  static constexpr int kVersion = 2;
  const scratchpadInputs* in = nullptr;
  std::string Loc;
  std::string Day;  // YYYY-MM-DD of Now in the inputs' zone
  std::vector<session> Sessions;      // by ID
  std::vector<scratchKeyTask> Tasks;  // in the inputs' order
  std::string BoardErr;
  std::vector<scratchPR> PRs;  // by URL; CheckedAt only where the page reads it
  std::string ReleaseErr;
  Time ReleaseCheckedAt;  // only while the release read fails
  std::string WorktreesErr;
  Time WorktreesCheckedAt;  // only while the worktrees read fails
  std::string RegistryErr;
  std::string MemoryErr;
  std::string JudgeToday;
  std::optional<allowance> Allowance;
  std::string Instructions;
};

struct scratchJudgementsKey {
  scratchJudgeReads Reads;
  std::vector<ScratchpadJudgement> Rows;
  std::vector<std::string> Stale;  // "pending" rows more than 240 s old
  bool AtCap = false;
  std::string LastFailed;
};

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
