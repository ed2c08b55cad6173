#pragma once
// The privacy guard: one inspection of a free text under a length limit,
// telling transcript text, descriptions, cost figures and local paths from
// what may leave this machine, and the row screening the summary build runs
// with it. A failing row is held back whole or sent with the field blanked,
// counted under one of the fixed reasons of not_sent.h.
//
// Every function is pure but for the inspection memo (texts of at most 1024
// bytes), which has its own lock held only around its table, and each
// thread's own small cache of verdicts in front of it. Safe for concurrent
// use. Nothing here fails: a bad text is answered with a fault or
// a reason.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "team/not_sent.h"
#include "team/summary.h"

namespace kesh::team {

// What is wrong with a text, in the order the rules look.
enum class textFault {
  kNone = 0,
  kTranscript = 1,   // spans lines, a fenced block, a diff or a listing
  kDescription = 2,  // longer than the limit
  kCost = 3,         // a token count or a cost
  kPath = 4,         // a path on this machine
  kSecret = 5,       // a word shaped like a key, token or password
};

// How long a text may be: n characters (code points; an invalid byte counts
// one), or n bytes.
struct textLimit {
  int64_t n = 300;
  bool bytes = false;
  friend bool operator==(const textLimit&, const textLimit&) = default;
};
inline constexpr textLimit kTitleLimit{300, false};
inline constexpr textLimit kOverviewLimit{600, true};

struct inspectAnswer {
  textFault fault = textFault::kNone;
  std::string why;  // the fixed sentence of the fault; empty for none
};

// The rules, first that holds: line breaks (LF, CR, VT, FF, U+0085, U+2028,
// U+2029; not a tab), a fenced block, a diff or listing, longer than the
// limit (the limit itself passes), a word shaped like a secret (a row of
// the table in team/internal/secret_shapes.h, looked for with format
// characters dropped), a cost figure, a local path.
inspectAnswer inspectRules(std::string_view v, textLimit limit);
// inspectRules through the memo; texts over 1024 bytes are never kept.
inspectAnswer inspectAt(std::string_view v, textLimit limit);
// A token count or a cost ("$0.42", "about 3.5k tokens", "budget of
// 12,000"), not an id or a date ("budget for T-1234", "12k requests").
bool isCostFigure(std::string_view v);
// No fault at 300 characters.
bool allowsFreeText(std::string_view v);
// A non-empty field with a fault at the limit is emptied and counted: true.
bool admitSentence(std::string& field, textLimit limit, int64_t& not_shown);

// Begins with "https://" or "http://".
bool isLink(std::string_view v);

// The reasons a sentence field is counted under, by fault.
struct sentenceReasons {
  const NotSentReason* cost;
  const NotSentReason* transcript;
  const NotSentReason* path;
  const NotSentReason* secret;
};
const sentenceReasons& summarySentence();
const sentenceReasons& lastTaskSentence();
const sentenceReasons& questionSentence();
const sentenceReasons& completedSentence();
const sentenceReasons& deliverableSentence();
const sentenceReasons& overviewSentence();
const sentenceReasons& planSentence();

// Each returns the reason that holds the value back, or nullptr for none.
// The empty text has none; a text merely too long counts as transcript.
const NotSentReason* sentenceReason(std::string_view v, textLimit limit,
                                    const sentenceReasons& reasons);
// sentenceReason at 300 characters of each value in turn; the first found.
const NotSentReason* reason(std::initializer_list<std::string_view> values,
                            const sentenceReasons& reasons);
const NotSentReason* taskReason(std::string_view v);
// A path CheckRepoRelative refuses, else taskReason of it.
const NotSentReason* pathFault(std::string_view p);
// Whole-row checks (a task's summary and an agent's tasks are not part).
const NotSentReason* taskFault(const SummaryTask& t);
const NotSentReason* agentFault(const SummaryAgent& a);
const NotSentReason* completedFault(const SummaryCompleted& c);
const NotSentReason* deliverableFault(const SummaryDeliverable& d);

// The room the free sentences of one summary share, in bytes.
inline constexpr int64_t kSentenceBudget = 8192;

// Row caps of one summary: the build trims to them, the gate refuses a
// summary past them.
inline constexpr size_t kMaxTaskPaths = 24;  // a task's paths, and its touched paths
inline constexpr size_t kMaxCompletedRows = 20;
inline constexpr size_t kMaxUntakenRows = 30;
inline constexpr size_t kMaxPlanRows = 8;
inline constexpr size_t kMaxPlanWaits = 120;

// The order root tasks are shown in: active, waiting_for_human, blocked,
// ready, then other states by word; newer since first; ties in list order.
// Gives indexes into tasks.
std::vector<size_t> displayOrder(const std::vector<SummaryTask>& tasks);

// Spends the budget: questions sorted oldest first (then by task, then
// repo) and dropped from the first that does not fit on; then the root
// tasks' summaries in display order and the completed summaries, blanked
// from the first that does not fit on. Counts the summaries kept in
// s.local.summaries; returns how many questions were dropped.
int64_t budgetSentences(Summary& s);

}  // namespace kesh::team
