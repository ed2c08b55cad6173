#pragma once
// One repository's Scratchpad page made from its inputs: the build record
// whose methods are the line finders, the build itself (finders in a fixed
// order, then marks, kept lines, ranking, folding, sections and words), and
// the small folds and lines the build and the reuse step share.
//
// A build is a pure function of its inputs and the clock value they carry:
// it reads no store and starts no child. The build record lives for one
// call; the inputs are copied into it, so the caller's never change. Builds
// of different repositories may run at once on separate threads: the only
// shared state is the entry memo (which locks itself) and the test seams
// (set before builds run).

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/time.h"
#include "base/zone.h"
#include "topics/scratchpad/tables/records.h"
#include "relatedwork/scratchpad_input.h"
#include "topics/scratchpad/answers.h"
#include "topics/scratchpad/byhand.h"
#include "topics/scratchpad/context.h"
#include "topics/scratchpad/index.h"
#include "topics/scratchpad/inputs.h"
#include "topics/scratchpad/judge.h"
#include "topics/scratchpad/keys.h"
#include "topics/scratchpad/page.h"
#include "topics/scratchpad/promises.h"
#include "topics/scratchpad/tokens.h"
#include "topics/scratchpad/wording.h"
#include "work/board/recent.h"

namespace kesh::topics::scratchpad {

// A line found kept by later work or by its own filing.
struct scratchKeptRecord {
  scratchpadEntry entry;
  std::string by;
  Time at;
  bool ownFiling = false;
  std::string line;                    // the kept list's line; empty: none
  std::optional<scratchJudged> judged;  // set when a verdict hid the line
};


// What the model-check step decided for one line.
struct scratchJudgeOutcome {
  std::optional<scratchKeptRecord> kept;  // hide the line under this
  bool drop = false;
  std::optional<scratchJudgeAsk> ask;
};

// A line that left the list, and the section it names.
struct scratchLeaving {
  std::string section;
  scratchpadLeft left;
};

struct scratchBuild;

// Test seams, process-wide: set before any build runs.
struct scratchBuildSeams {
  // Runs right after the release finder: appends a test's entries and may
  // set promisesKept and keptByRecords.
  std::function<void(scratchBuild&)> extra;
};
void SetBuildSeamsForTesting(scratchBuildSeams s);

// The state of one page build; nothing in it outlives the call.
struct scratchBuild {
  // Step 1 of a build: the inputs copied, the zone, the instant and the
  // start of the three-day window. The entry memo is not touched here.
  explicit scratchBuild(const scratchpadInputs& inputs);
  scratchBuild(const scratchBuild&) = delete;
  scratchBuild& operator=(const scratchBuild&) = delete;

  scratchpadInputs in;
  TimeZone loc;
  Time now;
  Time since;
  uint64_t memoGen = 0;
  std::array<uint8_t, 32> memoCtx{};
  bool memoCtxOK = false;
  bool memoCtxDone = false;
  // Token sets parallel to in.Tasks and in.PRs, each made on first need.
  std::vector<scratchToks> taskTok;
  std::vector<scratchToks> prTok;
  std::vector<bool> taskTokDone;
  std::vector<bool> prTokDone;
  std::optional<scratchIndex> cand;  // made by the first candidates() of the build
  // The entry memo's token rows and scored counter; null without one (the
  // entry memo attaches it; builds outside the pass have none).
  scratchMatchMemo* matchMemo = nullptr;
  std::set<std::string> judgeSHAs;
  bool judgeNoted = false;
  // The lookups point into in and are keyed by views into it: in's lists
  // are not changed after index.
  std::unordered_map<std::string_view, const ScratchpadMark*> marks;
  std::unordered_map<std::string_view, const ScratchpadItem*> memory;
  std::unordered_map<std::string_view, const kesh::work::ScratchpadTask*> tasks;
  std::unordered_map<std::string_view, std::vector<std::string_view>> sesOfNative;
  // Each registry session's attempts in board order (task, then attempt).
  struct sessionAttempt {
    size_t order = 0;
    const kesh::work::ScratchpadTask* task = nullptr;
    const kesh::work::Attempt* attempt = nullptr;
  };
  std::unordered_map<std::string_view, std::vector<sessionAttempt>> attemptsOf;
  std::set<std::string_view> liveNative;
  std::vector<scratchpadEntry> entries;
  std::vector<scratchKeptRecord> keptByRecords;
  int64_t promisesKept = 0;
  std::map<std::string, size_t> withdrawn;
  std::set<std::string> pinShown;
  std::vector<std::string> endedPins;
  std::shared_ptr<const scratchJudgeIndex> judge;
  std::set<std::string> faded;
  std::vector<ScratchpadItem> aliases;
  std::unordered_map<std::string_view, int64_t> blocks;
  int64_t orphaned = 0;
  std::vector<const registry::OwnerAnswerRow*> answersByAt;
  std::vector<const registry::OwnerStatementRow*> statementsByAt;
  bool byAtSorted = false;  // answersByAt and statementsByAt are made
  // Benchmarks only: lookups scan the input lists instead of the maps.
  bool scanLookups = false;

  // ---- The lookups (index.cpp) ----
  void index();
  // The winning mark, item or task of the key; null when there is none.
  const ScratchpadMark* markOf(std::string_view fingerprint) const;
  const ScratchpadItem* itemOf(std::string_view fingerprint) const;
  const kesh::work::ScratchpadTask* taskOf(std::string_view id) const;
  // ok: the line is in view; older: it is older than the window.
  struct inView {
    bool ok = false;
    bool older = false;
    friend bool operator==(const inView&, const inView&) = default;
  };
  inView inWindowOrListed(const std::string& fp, Time at, std::string_view section, bool calledOff, bool stays);
  void pins();
  const scratchPR* pr(std::string_view ref) const;
  const kesh::work::ScratchpadTask* taskOfAnswer(std::string_view native, Time at) const;
  const kesh::work::ScratchpadTask* sessionClaimAt(std::string_view native, Time at) const;

  // "7 Mar" and "09:05" in loc.
  std::string day(Time t) const;
  std::string clock(Time t) const;

  // ---- Headlines (wording.cpp) ----
  // An answer's line: what was picked (or that the owner answered in their
  // own words), the question, the task when it has a title, the day.
  answerLabelResult answerLabel(const registry::OwnerAnswerRow& a, const kesh::work::ScratchpadTask* task) const;
  // "Pull request #n (title), listed under "heading"", then " · open" or
  // " · merged " and the day of its change.
  std::string prLabel(const scratchPR& pr, std::string_view heading) const;

  // ---- The owner's answers (answers.cpp) ----
  // A line for each answer whose words put something off, call a task off,
  // promise, accept or report work done by hand, in the inputs' order.
  void answers();
  // The first hint that decides places the words; not placed when none
  // does. text is looked in for task ids; task is what they were said on.
  scratchPlacement placeWordCandidate(const std::vector<std::string>& hints, std::string_view text,
                                      const kesh::work::ScratchpadTask* task, Time at) const;
  // Fills the said-on fields of e for words said at at in the runtime
  // session native to agent.
  void sayOn(scratchpadEntry& e, std::string_view native, Time at, std::string_view agent) const;
  // The kind hints of an answer's words, typed words and own words.
  std::vector<std::string> hintsFor(std::string_view words, std::string_view typed, std::string_view own);

  // ---- What a model check is shown (context.cpp) ----
  relatedwork::ScratchpadCandidate candidate(const scratchpadEntry& e);
  // The task whose attempt in the session was running at at; else the one
  // the session had claimed within the day before (last set); else none.
  scratchSaidOnFound saidOnFor(std::string_view native, Time at) const;
  // The board's tasks the line mentions, other than the one it was said
  // on; at most four.
  std::vector<relatedwork::ScratchpadNear> namedFor(const scratchpadEntry& e) const;
  // The registry sessions of the line's conversation.
  const std::vector<std::string_view>* conversationSessions(const scratchpadEntry& e) const;
  // How long after the line one of its conversation's sessions opened the
  // pull request, when that was within a day; none otherwise.
  std::optional<Duration> openedNext(const scratchpadEntry& e, const scratchPR& pr) const;
  // The pull requests opened next, and how the work on the said-on task
  // ended within the day.
  relatedwork::ScratchpadNext nextFor(const scratchpadEntry& e) const;
  // The owner's next answers (a day, five) and typed words (an hour,
  // three) in the line's session.
  std::vector<relatedwork::ScratchpadSaid> laterFor(const scratchpadEntry& e);

  // ---- Token matching (tokens.cpp) ----
  // The memoised token set under the token id (computed directly without a
  // memo).
  scratchToks tokensFor(const std::string& id, std::string_view title, std::string_view words);
  // Task i's set (title; title, blank, summary); pull request i's (its
  // title for both).
  const scratchToks& taskToks(size_t i);
  const scratchToks& prToks(size_t i);
  // Raises the memo rows of every task and pull request of the board to
  // this build's generation.
  void keepBoardTokens();
  // The build's index, made on the first call.
  scratchIndex& candidates();

  // ---- Promises (promises.cpp) ----
  // Whether later work kept the promise: then it is recorded kept and the
  // caller does not list the entry. A weaker match marks e as may be kept;
  // an unread board keeps nothing and leaves e unchanged.
  bool keepPromise(scratchpadEntry& e, std::string_view text, std::string_view native, std::string_view agent,
                   Time at);
  scratchKeepOutcome keepPromiseScan(const scratchpadEntry& e, std::string_view text, std::string_view native,
                                     std::string_view agent, Time at);
  // Records e kept by by at keptAt; counted when madeAt is in the window.
  void keep(const scratchpadEntry& e, std::string_view by, Time keptAt, Time madeAt);
  // The task overlapping text best (0.2 at least), open or updated at or
  // after after; null when none.
  const kesh::work::ScratchpadTask* bestTask(std::string_view text, Time after);

  // ---- Near items (near.cpp) ----
  // At most 5 open tasks, then 5 completed, then 3 pull requests near the
  // line, each group best first.
  std::vector<relatedwork::ScratchpadNear> nearFor(const scratchpadEntry& e);

  // ---- Things done by hand (byhand.cpp) ----
  // Groups in creation order, and the walk's three tables (each may point
  // at a folded group: readers follow into to the root).
  std::vector<byHandGroup> byHand;
  std::unordered_map<std::string, size_t> byHandByWords;
  std::unordered_map<std::string, size_t> byHandByQuestion;
  std::unordered_map<std::string, size_t> byHandByHeader;
  std::optional<scratchDistinct> distinct;  // made by the first distinctiveWords()
  // Adds one by-hand answer (byHand: its by-hand words) to its group.
  void joinByHand(const registry::OwnerAnswerRow& a, std::string_view byHand);
  // One "by_hand" line per root group, after the last answer; alias rows
  // for the group's other ids.
  void byHandEntries();
  // The group's line id (the eligible remembered id first seen earliest,
  // else the first member) and its other ids.
  struct byHandIDs {
    std::string id;
    std::vector<std::string> aliases;
  };
  byHandIDs byHandID(const std::vector<std::string>& members) const;
  // The header-word counts over the recent headed answers, made once.
  const scratchDistinct& distinctiveWords();

  // ---- Line finders and steps filled by later work; each gives nothing yet ----
  // Whether the model's standing verdict on the line withdraws the task
  // withdraws (judge.cpp).
  bool ruleTwo(std::string_view line, std::string_view withdraws) const;
  // ---- Statements and pull-request sections (statements.cpp) ----
  // A "still_open" line for each typed statement that calls off a task
  // still open on the board, in the inputs' order.
  void statements();
  // A "promise" line for each item under a watched heading of a merged,
  // open or unread pull request, unless its own filing or a keep scan
  // keeps it.
  void prSections();

  // ---- Own filings and paused work (paused.cpp) ----
  // The open or completed task the item says its author filed for it; null
  // when there is none, or when the board was not read.
  const kesh::work::ScratchpadTask* ownFilingTask(std::string_view item, const scratchPR& pr) const;
  // Records the item kept by its own filing (the record marked ownFiling).
  void keepOwnFiling(const scratchpadEntry& e, std::string_view task, Time at);
  // One "paused" line per group of ready tasks nobody picked up again.
  void paused();

  // ---- Lost questions, release, totals, lines that left (lost.cpp, release.cpp) ----
  // A "paused" entry for each lost question whose session ended since the
  // window's start, in the inputs' order.
  void lostQuestions();
  // Why a remembered "lost:" item left: its window passed, its session's
  // record is gone, its session came back, or its question was closed.
  std::string lostLeftWhy(const ScratchpadItem& item) const;
  // Work merged since the release: one "not_proven" entry; with no release
  // tag the page's NoRelease note instead; nothing when the release did not
  // read or nothing came since the tag.
  void release(scratchpadPage& page);
  // At most four lines: up to three answers said three times or more since
  // the window's start, and the linked worktrees on disk.
  std::vector<scratchpadTotal> totals();
  // ---- The model's verdicts (judge.cpp) ----
  // judge := the inputs' shared index, else one of the inputs' rows.
  void indexJudgements();
  // Which stored verdict applies to the line and what it does to it, whether
  // the line is dropped before the window, and the check it wants.
  scratchJudgeOutcome judgeEntry(scratchpadEntry& e);
  // The verdict's effect on the line; a record when it hides the line.
  std::optional<scratchKeptRecord> applyVerdict(scratchpadEntry& e, const ScratchpadJudgement& v);
  // A by-hand line said three times, or a certain withdrawal of a task
  // still open on the board; v may be null.
  bool alwaysShown(const scratchpadEntry& e, const ScratchpadJudgement* v) const;
  // "You cancelled T-4 (Fix login), but it is still claimed on the board."
  void showCancelled(scratchpadEntry& e) const;
  // An old promise or open item the repository's first look still checks.
  bool firstBuildBacklog(const scratchpadEntry& e) const;
  // Moves an assistant's promise whose run has ended to "agent_promise".
  void agentPromise(scratchpadEntry& e, const ScratchpadJudgement& v) const;
  // A near task created, or a near pull request changed, after at.
  bool newKeeperSince(const std::vector<relatedwork::ScratchpadNear>& near, Time at) const;
  // Records h as looked up; true when the board is unread or h has an
  // answered row or one failed today or later.
  bool askedAlready(const std::string& h);
  // The remembered items not in present that left within a day (or, with no
  // leaving time, leave now unless the page is held), newest first.
  std::vector<scratchLeaving> left(const std::set<std::string>& present, bool hold);
  // The sentence after "Left the list today: " for a remembered item.
  std::string leftWhy(const ScratchpadItem& item) const;
  std::string judgeNote(int64_t waiting);
  scratchJudgeReads judgeReads();

  // ---- The entry memo (memo.cpp) ----
  // The entry memo's bracket of this build's use of it: the generation it
  // hands out, and the sweep.
  uint64_t memoBegin();
  void memoEnd(uint64_t gen);
  // The digest of the board's tasks, pull requests, conversations and
  // blocker counts, made once per build; not ok without a memo or when it
  // could not be serialised.
  scratchKey memoContext();
  // SHA-256 of the part name, the context and the value's bytes; not ok
  // without a memo or context, or when the value could not be serialised.
  scratchKey memoKey(std::string_view part, const Result<std::string>& value);
  // What a model check of the line is shown, and the judgement's names.
  struct judgeInputs {
    relatedwork::ScratchpadCandidate candidate;
    std::vector<relatedwork::ScratchpadNear> near;
    std::string input;
    std::string key0;
    std::string sha;
  };
  judgeInputs judgeInput(const scratchpadEntry& e);
  // The promise scan's outcome, served by the memo when its key stands.
  scratchKeepOutcome keepScan(const scratchpadEntry& e, std::string_view text, std::string_view native,
                              std::string_view agent, Time at);
};

// One repository's page and the judgements its build read. Never fails.
std::pair<scratchpadPage, scratchJudgeReads> buildScratchpadReads(const scratchpadInputs& in);

// Sets aboveFold on the shown lines and returns the page's fold.
scratchpadFold scratchRankFold(std::vector<scratchpadEntry>& shown);
// The fold of a kept list of n lines.
scratchpadKeptFold scratchKeptFoldOf(int64_t n);
// "Last 3 days, and anything older still open · checked 09:05 against the
// board, git and GitHub".
std::string scratchSupportLine(Time now, const TimeZone& loc);

namespace internal {
// The benchmarks' reference: the same build with every lookup a scan of
// the input lists.
std::pair<scratchpadPage, scratchJudgeReads> buildScratchpadScanning(const scratchpadInputs& in);
}  // namespace internal

}  // namespace kesh::topics::scratchpad
