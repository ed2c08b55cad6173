#pragma once
// Everything one repository's Scratchpad page may read, gathered into one
// record: the reads every repository shares, done once per pass
// (readScratchpadShared), and the gathering of one repository's record
// (gatherScratchpadWith) with each source's window, fallback and failure
// words. The engine's Scratchpad memo keeps the last good slow reads (the
// board's tasks, the release, the worktrees) and each repository's last
// build between passes.
//
// Threads: the shared read runs on the pass's thread and takes the engine's
// main lock only to copy the last built topics. Gatherings run on one
// thread per repository, all at once: they only read the shared record and
// meet in the memo, whose mutex is held for map reads and writes only,
// never across a store read, a git child or a work-store read. No read
// failure stops a gathering; each is logged once ("scratchpad: %v").

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "base/zone.h"
#include "engine/constants.h"
#include "engine/enrich.h"
#include "topics/scratchpad/unread.h"
#include "engine/marks/topic_set.h"
#include "outputs/state/records.h"
#include "registry/model.h"
#include "topics/scratchpad/tables/records.h"
#include "relatedwork/judge.h"
#include "runtimes/choice.h"
#include "topics/scratchpad/topic.h"
#include "repos/release.h"
#include "topics/scratchpad/page.h"
#include "work/board/recent.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::scratchpad {

// Kept by the model checks and the entry memo; none is filled here.
struct scratchJudgeIndex;
struct scratchAllowance;
struct scratchEntryMemo;

// A repository the pass builds a page for.
struct scratchpadRepo {
  std::string ID;
  std::string ShortName;
  std::string Dir;  // its checkout on this machine; empty when there is none
  friend bool operator==(const scratchpadRepo&, const scratchpadRepo&) = default;
};

struct scratchSession {
  std::string ID;
  std::string NativeID;
  std::string Runtime;
  Time LastEventAt;
  bool Live = false;
  friend bool operator==(const scratchSession&, const scratchSession&) = default;
};

struct scratchPR {
  std::string URL;
  std::string Number;
  std::string Title;
  std::string State;
  Time ChangedAt;
  Time CheckedAt;  // the state's last check
  std::vector<kesh::outputs::PRSection> Sections;
  std::vector<std::string> OpenedBy;  // session ids, sorted
  Time OpenedAt;                      // the earliest detection
  friend bool operator==(const scratchPR&, const scratchPR&) = default;
};
// Its JSON form, which the Scratchpad's inputs key is written from (its
// sections in the outputs' own form, outputs/state/internal/records_json.h,
// which keys.h includes).
KESH_JSON_RECORD(scratchPR,
    KESH_F(URL, "url"),
    KESH_F(Number, "number"),
    KESH_F(Title, "title"),
    KESH_F(State, "state"),
    KESH_F(ChangedAt, "changed_at", json::kTimeNano),
    KESH_F(CheckedAt, "checked_at", json::kTimeNano),
    KESH_F(Sections, "sections"),
    KESH_F(OpenedBy, "opened_by"),
    KESH_F(OpenedAt, "opened_at", json::kTimeNano));

// A question left unanswered by a session that went away.
struct scratchLostQuestion {
  std::string ID;
  std::string Session;
  std::string Agent;
  std::string Question;
  Time EndedAt;  // the asking session's end; zero when it has none
  friend bool operator==(const scratchLostQuestion&, const scratchLostQuestion&) = default;
};
// Its JSON form, which the Scratchpad's inputs key is written from.
KESH_JSON_RECORD(scratchLostQuestion,
    KESH_F(ID, "id"),
    KESH_F(Session, "session"),
    KESH_F(Agent, "agent"),
    KESH_F(Question, "question"),
    KESH_F(EndedAt, "ended_at", json::kTimeNano));

struct scratchLostPlaced {
  scratchLostQuestion q;
  std::vector<std::string> repos;  // repository keys, distinct, in the question's order
};

// Who detected one pull request, and when first.
struct scratchOpened {
  std::vector<std::string> by;  // session ids, sorted
  Time at;
  friend bool operator==(const scratchOpened&, const scratchOpened&) = default;
};

// A lost question's session as the page reads it.
using scratchLostSessions = std::map<std::string, std::string>;  // id → "live", "ended" or "gone"

// Everything one repository's build reads.
struct scratchpadInputs {
  std::string RepoID;
  std::string ShortName;
  Time Now;
  TimeZone Loc;
  std::vector<registry::OwnerAnswerRow> Answers;
  std::vector<registry::OwnerStatementRow> Statements;
  std::vector<ScratchpadMark> Marks;
  std::vector<ScratchpadItem> Items;
  Time SeenThrough;
  std::vector<scratchSession> Sessions;
  std::vector<kesh::work::ScratchpadTask> Tasks;
  std::optional<Error> BoardErr;
  bool BoardReadBefore = false;
  std::vector<scratchPR> PRs;
  std::vector<std::string> Headings;
  kesh::outputs::Release Release;
  std::optional<Error> ReleaseErr;
  Time ReleaseCheckedAt;
  std::vector<kesh::outputs::WorktreeAge> Worktrees;
  std::optional<Error> WorktreesErr;
  Time WorktreesCheckedAt;
  std::optional<Error> RegistryErr;
  std::optional<Error> MemoryErr;
  std::map<std::string, Time> FirstSeen;
  std::vector<ScratchpadJudgement> Judgements;
  std::string JudgeAbsent;
  std::shared_ptr<const scratchJudgeIndex> JudgeIndex;
  std::shared_ptr<const scratchAllowance> Allowance;
  std::map<std::string, std::string> AgentPurposes;
  std::shared_ptr<scratchEntryMemo> Memo;
  std::vector<scratchLostQuestion> LostQuestions;
  bool QuestionsUnread = false;
  std::optional<scratchLostSessions> LostSessions;  // none while the questions are unread
};

// The reads of one pass that every repository shares; maps are keyed by
// RepositoryKey. Not changed after the shared read.
struct scratchpadShared {
  std::map<std::string, std::vector<registry::OwnerAnswerRow>> answers;
  std::map<std::string, std::vector<registry::OwnerStatementRow>> statements;
  std::map<std::string, std::vector<scratchSession>> sessions;
  std::map<std::string, std::vector<std::string>> headings;
  std::map<std::string, std::vector<scratchPR>> prs;
  std::map<std::string, std::string> agentPurposes;
  std::optional<Error> registryErr;
  std::vector<ScratchpadJudgement> judgements;
  std::shared_ptr<const scratchJudgeIndex> judgeIndex;
  std::map<std::string, std::shared_ptr<const scratchAllowance>> allowances;
  std::optional<Error> allowancesErr;
  std::map<std::string, std::vector<scratchLostQuestion>> lost;
  bool questionsUnread = false;
  std::set<std::string> topicLive;
  registry::SessionTable regSessions;
};

// Logs "scratchpad: " and the error's text, once.
void scratchpadSay(const Error& err);

// ---- Windows and the two errors that are their own words ----

inline constexpr Duration kScratchAnswersWindow = 21 * 24 * kHour;
inline constexpr Duration kScratchStatementsWindow = 30 * 24 * kHour;
inline constexpr Duration kScratchSessionsWindow = 21 * 24 * kHour;
inline constexpr Duration kScratchTasksWindow = 21 * 24 * kHour;
inline constexpr Duration kScratchJudgementsWindow = 30 * 24 * kHour;
// How long a lost question's line keeps its session's state after it left.
inline constexpr Duration kScratchLostLeftKeep = 24 * kHour;
// How long a release or worktree read is reused.
inline constexpr Duration kScratchGitReuse = 60 * kSecond;

// "this work store cannot be read for the scratchpad"
Error scratchpadNoReaderError();
// "no checkout of this repository on this machine"
Error scratchpadNoCheckoutError();

// ---- The memo ----

struct scratchpadReleaseMemo {
  kesh::outputs::Release release;
  Time at;  // when read; zero: never
};

struct scratchpadTreesMemo {
  std::vector<kesh::outputs::WorktreeAge> trees;
  Time at;
};

struct scratchpadRecorded {
  std::string digest;
  Time at;
};

struct scratchpadBuilt {
  std::array<uint8_t, 32> key{};
  scratchpadPage page;
  Time at;
  std::array<uint8_t, 32> judged{};
  scratchJudgeReads reads;
};

// The tables, by repository id as the pass names it.
struct scratchpadMemoTables {
  std::map<std::string, std::vector<kesh::work::ScratchpadTask>> tasks;
  std::map<std::string, scratchpadReleaseMemo> rel;
  std::map<std::string, scratchpadTreesMemo> trees;
  std::map<std::string, std::map<std::string, Time>> firstSeen;
  std::map<std::string, scratchpadRecorded> recorded;
  std::map<std::string, scratchpadBuilt> built;
  std::map<std::string, std::shared_ptr<scratchEntryMemo>> entries;
};

// One per engine. Safe for concurrent use; its mutex is a leaf, held only
// for the map reads and writes below.
class scratchpadMemo {
 public:
  void putTasks(const std::string& repo, std::vector<kesh::work::ScratchpadTask> tasks);
  void putRelease(const std::string& repo, scratchpadReleaseMemo m);
  void putTrees(const std::string& repo, scratchpadTreesMemo m);
  // Stores the build when keyed, else deletes the repository's build.
  void putBuilt(const std::string& repo, scratchpadBuilt b, bool keyed);
  // The repository's entry memo, made on first use.
  std::shared_ptr<scratchEntryMemo> entryMemo(const std::string& repo);
  // Drops the builds and entry memos of repositories no longer listed; the
  // rest stays.
  void keepOnly(const std::vector<std::string>& repos);

  // fn runs over the tables with the mutex held: one map read or write,
  // never a store read, a child or a computation.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)(t_);
  }

 private:
  std::mutex mu_;
  scratchpadMemoTables t_;  // guarded by mu_
};

// ---- What the pass keeps between passes ----

// A mark a verb stored (or, del, removed) while a pass may be reading; the
// final step replays it over the inputs that pass read.
struct scratchMarkOp {
  ScratchpadMark mark;
  bool del = false;
};

// What the last pass with repositories saw, for deciding whether the next
// tick may be skipped. A zero at means none was written.
struct scratchGate {
  Time at;
  engine::StoreSeqs inputs;
  bool clean = false;  // no row for the topic arrived while it read
  std::vector<scratchpadRepo> repos;
  std::string person;
  uint64_t markSeq = 0;
  std::string judgeAbsent;
};

// The Scratchpad's memory between passes; every field is guarded by the
// state's mu.
struct scratchpadMemory {
  scratchpadHeld pub;  // the published topic, its minute key and the counter
  std::string person;  // the person the held pages were built for
  std::map<std::string, scratchpadInputs> inputs;
  std::map<std::string, Time> seen;  // moved by the seen verb since the inputs were read
  std::map<std::string, Time> newest;
  std::map<std::string, std::map<std::string, scratchMarkable>> markable;
  engine::MarkLog<scratchMarkOp> marks;  // keyed by repository id
  std::map<std::string, std::vector<scratchJudgeAsk>> asks;
  std::map<std::string, bool> settled;
  engine::EnrichStamp stamp;
  scratchGate gate;
  std::map<std::string, std::string> overdue;  // why a page is marked stale
  // Tests: called once after every repository was read.
  std::function<void()> afterReads;
};

// ---- The feature's state in the engine ----

using scratchResolveFn = std::function<std::string(const std::string& folder)>;
using scratchReleaseFn =
    std::function<Result<kesh::outputs::Release>(const Context& ctx, const std::string& folder)>;
using scratchWorktreesFn =
    std::function<Result<std::vector<kesh::outputs::WorktreeAge>>(const Context& ctx, const std::string& folder)>;

// The outside reads: the id of the working repository outputs resolves
// for a folder (empty when none); the newest version tag and the merges
// since, with a release forge that knows no releases; the worktrees.
scratchResolveFn defaultScratchResolve();
scratchReleaseFn defaultScratchRelease();
scratchWorktreesFn defaultScratchWorktrees();

// The model checks' own state: why they cannot run, empty when they can.
// mu is a leaf: taken after scratchpadLast's mu, never with another held
// inside it.
struct scratchJudgeState {
  std::mutex mu;
  std::string absent;  // guarded by mu
};

// The runtime the model checks run in, at an instant.
using scratchJudgeChoiceFn = std::function<kesh::runtimes::Choice(engine::Engine& e, Time now)>;
// The Claude Code runtime resolved over the registry's sessions.
scratchJudgeChoiceFn defaultScratchJudgeChoice();

struct ScratchpadState {
  scratchpadMemo scratchMemo;
  // How many pages were built rather than reused; tests read it.
  std::atomic<int64_t> scratchBuilds{0};
  // Replaceable for tests; set before any gathering starts, then only read.
  scratchResolveFn resolveScratchpadSessionRepo = defaultScratchResolve();
  scratchReleaseFn scratchpadRelease = defaultScratchRelease();
  scratchWorktreesFn scratchpadWorktrees = defaultScratchWorktrees();
  // One pass at a time (the tick, the first pass); taken before every
  // engine lock.
  std::mutex passMu;
  // Guards scratchpadLast; taken after the engine's main lock, before the
  // journal tail's.
  std::mutex mu;
  scratchpadMemory scratchpadLast;
  // A topic was published at least once; never cleared.
  std::atomic<bool> held{false};
  // The last logged pass was a skipped one.
  std::atomic<bool> skipping{false};
  // Each repository's read budget; replaceable for tests before a pass.
  Duration repoBudget = kScratchpadRepoBudget;
  scratchJudgeState judge;
  // The model checks' runtime and runner; replaceable for tests before the
  // first tick, then only read. An empty runner is the judge's own.
  scratchJudgeChoiceFn scratchpadJudgeChoice = defaultScratchJudgeChoice();
  relatedwork::Runner scratchpadJudgeRun;
};

ScratchpadState& scratchpadStateOf(engine::Engine& e);

// ---- The reads ----

struct scratchLostRead {
  std::vector<scratchLostPlaced> placed;  // by session id, then question id
  std::set<std::string> live;             // sessions of the sessions topic with no end
  bool unread = false;                    // no build yet
};
// The lost questions of the last built work topic; takes the main lock
// only to copy the topics.
scratchLostRead lostQuestionsRead(engine::Engine& e);

// The reads every repository shares, once per pass.
scratchpadShared readScratchpadShared(engine::Engine& e, Time now);

// The sessions of the "lost:" items that are listed, or left within a day
// of now; none while the questions were unread.
std::optional<scratchLostSessions> lostSessionsOf(const std::vector<ScratchpadItem>& items,
                                                  const scratchpadShared& shared, Time now);

// Who detected each pull request ("pull_request" outputs with a reference,
// a session and a time), by URL.
std::map<std::string, scratchOpened> scratchOpenedPRs(
    const std::map<std::string, std::shared_ptr<const kesh::outputs::Detected>, std::less<>>& detected);

// One repository's record. ctx bounds the slow reads (board, git); person
// is the owner's seen-mark key, empty when none is known.
scratchpadInputs gatherScratchpadWith(engine::Engine& e, const Context& ctx, const scratchpadRepo& repo,
                                      std::string_view person, Time now, const scratchpadShared& shared);

}  // namespace kesh::topics::scratchpad
