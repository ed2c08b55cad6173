#pragma once
// The plan rows a summary carries for a team and the copy of each plan that
// goes to the team service beside it: which plans go out and in what order,
// how a copy keeps only texts that may leave this machine and stays under
// its size cap, its hash, which check addresses may leave, the copy guard,
// and the shedding of rows from a summary that is too large.
//
// Pure functions; safe for concurrent use (the guard's memo has its lock).

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "team/gate.h"
#include "team/not_sent.h"
#include "team/state.h"
#include "team/summary.h"

namespace kesh::team {

// What one build has held back, per reason.
using notSentTable = std::map<NotSentReason, int64_t>;

// A summary's JSON past this sheds untaken rows, then plan rows, then root
// tasks (the least urgent first).
inline constexpr size_t kMaxSummaryBytes = 61440;
inline constexpr size_t kMaxCopySteps = 120;
inline constexpr size_t kMaxCopyBytes = 262144;
inline constexpr textLimit kLongTextLimit{2000, false};

// The plan rows of one team, in send order, with their copies.
struct planRows {
  std::vector<SummaryPlan> rows;            // at most 8
  std::map<std::string, PlanCopy> copies;   // by plan id, kept rows only
  SummaryPlansLeftOut left_out;             // cap counted, full 0
  std::map<std::string, int64_t> texts_left_out;  // per plan id, when above 0
};

// The team's plans in motion, done or stopped, counted into the table where
// held back; rows with waits first, then latest change, repository, id.
planRows plansOf(const Membership& m, const std::vector<InputPlan>& plans, notSentTable& table);
// The plan's copy with its hash set, and how many texts it left out.
std::pair<PlanCopy, int64_t> copyOf(std::string_view repo, const InputPlan& plan);
// Holds the copy to kMaxCopyBytes: briefs, then questions, then
// expectations cleared from the last step back (marked "size"), then steps
// dropped from the end. Gives the number of fields cleared.
int64_t fitCopy(PlanCopy& copy);
// Bytes of the JSON form; 0 when it cannot be made.
size_t stepSize(const PlanCopyStep& step);
size_t copySize(const PlanCopy& copy);
// The first 8 bytes of the SHA-256 of the copy's JSON with an empty hash,
// as 16 hex digits; empty when the JSON cannot be made.
std::string CopyHash(const PlanCopy& copy);
// A public https address with no query, fragment, user, local or reserved
// host, nor a private, shared, loopback or link-local address.
bool PublicAddress(std::string_view address);
// Every text of the copy the guard inspects, with its label and limit.
struct copyGuarded {
  std::string label;
  std::string_view v;
  textLimit limit;
};
std::vector<copyGuarded> everyCopyString(const PlanCopy& copy);
// None when the copy may leave or be shown; else one sentence wrapping
// kErrShape.
[[nodiscard]] Status GuardCopy(const PlanCopy& copy);
// While the summary's JSON is over kMaxSummaryBytes and rows of the list
// remain, hands the last row to dropped, then drops it. The summary is
// measured once; each drop takes its row's length and its comma off.
template <class Row, class Dropped>
void shedRows(Summary& s, std::vector<Row> Summary::*list, Dropped dropped) {
  std::vector<Row>& rows = s.*list;
  if (rows.empty()) return;
  Result<std::string> whole = json::Encode(s);
  if (!whole) return;
  size_t size = whole->size();
  while (size > kMaxSummaryBytes && !rows.empty()) {
    Result<std::string> row = json::Encode(rows.back());
    if (!row) return;
    size -= std::min(size, row->size() + 1);
    dropped(rows.back());
    rows.pop_back();
  }
}
// shedRows of the plan rows: each dropped row takes its copy along and
// counts as full.
void shedPlans(Summary& s, SummaryPlansLeftOut& left_out, notSentTable& table,
               const std::map<std::string, int64_t>& texts_left_out);

}  // namespace kesh::team
