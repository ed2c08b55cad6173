#pragma once
// An exploration's records as the store keeps and returns them (the row, its
// rounds, research and history, and the view every reader sees), the rules
// of exploration ids, round keys and document paths, the loads and guards
// the exploration verbs run inside their transactions, and the derivation of
// views in a fixed number of queries.
//
// Plain values and functions; the reads run on the caller's connection or
// transaction and keep nothing between calls.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "work/core/records.h"

namespace kesh::store {
class Db;
class Stmt;
}  // namespace kesh::store

namespace kesh::work {

// ---- records ----

// One explorations row. The stored state is "open", "shelved" or "handed";
// any other word passes through.
struct Exploration {
  std::string ID;
  std::string Title;
  std::string Question;
  std::string State;
  std::string Repository;
  std::string DocumentRef;
  std::string PosterRef;
  std::string CreatedBySession;
  std::string CreatedByAgent;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> ShelvedAt;
  std::string ShelveWords;
  std::optional<Time> ReopenedAt;
  std::optional<Time> HandedAt;
  std::string HandoffRef;
  std::string HandWords;
  friend bool operator==(const Exploration&, const Exploration&) = default;
};
KESH_JSON_RECORD(Exploration, KESH_F(ID, "id"), KESH_F(Title, "title"),
                 KESH_F(Question, "question", json::kOmitEmpty), KESH_F(State, "state"),
                 KESH_F(Repository, "repository"),
                 KESH_F(DocumentRef, "document_ref", json::kOmitEmpty),
                 KESH_F(PosterRef, "poster_ref", json::kOmitEmpty),
                 KESH_F(CreatedBySession, "created_by_session", json::kOmitEmpty),
                 KESH_F(CreatedByAgent, "created_by_agent", json::kOmitEmpty),
                 KESH_F(CreatedAt, "created_at", json::kTimeNano),
                 KESH_F(UpdatedAt, "updated_at", json::kTimeNano),
                 KESH_F(ShelvedAt, "shelved_at", json::kTimeNano, json::kOmitEmpty),
                 KESH_F(ShelveWords, "shelve_words", json::kOmitEmpty),
                 KESH_F(ReopenedAt, "reopened_at", json::kTimeNano, json::kOmitEmpty),
                 KESH_F(HandedAt, "handed_at", json::kTimeNano, json::kOmitEmpty),
                 KESH_F(HandoffRef, "handoff_ref", json::kOmitEmpty),
                 KESH_F(HandWords, "hand_words", json::kOmitEmpty));

struct ExplorationRound {
  std::string Exploration;
  int64_t N = 0;
  std::string Session;
  Time StartedAt;
  std::optional<Time> EndedAt;  // absent while the round is open
  std::string Stated;
  std::string PRURL;
  std::string DocumentVersion;
  std::string PosterVersion;
  friend bool operator==(const ExplorationRound&, const ExplorationRound&) = default;
};
KESH_JSON_RECORD(ExplorationRound, KESH_F(Exploration, "exploration"), KESH_F(N, "n"),
                 KESH_F(Session, "session"), KESH_F(StartedAt, "started_at", json::kTimeNano),
                 KESH_F(EndedAt, "ended_at", json::kTimeNano, json::kOmitEmpty),
                 KESH_F(Stated, "stated", json::kOmitEmpty),
                 KESH_F(PRURL, "pr_url", json::kOmitEmpty),
                 KESH_F(DocumentVersion, "document_version", json::kOmitEmpty),
                 KESH_F(PosterVersion, "poster_version", json::kOmitEmpty));

struct ExplorationResearch {
  std::string Exploration;
  int64_t Round = 0;
  std::string Topic;
  std::string Ref;
  std::string HelperRun;
  Time At;
  friend bool operator==(const ExplorationResearch&, const ExplorationResearch&) = default;
};
KESH_JSON_RECORD(ExplorationResearch, KESH_F(Exploration, "exploration"), KESH_F(Round, "round"),
                 KESH_F(Topic, "topic"), KESH_F(Ref, "ref"),
                 KESH_F(HelperRun, "helper_run", json::kOmitEmpty),
                 KESH_F(At, "at", json::kTimeNano));

// One exploration_events row. Data that is not a JSON object reads as empty.
struct ExplorationEvent {
  int64_t ID = 0;
  std::string Exploration;
  Time At;
  std::string Kind;
  std::string Actor;
  std::map<std::string, json::Raw> Data;
};
KESH_JSON_RECORD(ExplorationEvent, KESH_F(ID, "id"), KESH_F(Exploration, "exploration"),
                 KESH_F(At, "at", json::kTimeNano), KESH_F(Kind, "kind"), KESH_F(Actor, "actor"),
                 KESH_F(Data, "data", json::kOmitEmpty));

// The running document or the poster, with the round that last recorded it.
struct ExplorationDocument {
  std::string Ref;
  std::string Version;
  int64_t Round = 0;
  bool Merged = false;
  std::optional<Time> MergedAt;
  friend bool operator==(const ExplorationDocument&, const ExplorationDocument&) = default;
};
KESH_JSON_RECORD(ExplorationDocument, KESH_F(Ref, "ref", json::kOmitEmpty),
                 KESH_F(Version, "version", json::kOmitEmpty), KESH_F(Round, "round", json::kOmitEmpty),
                 KESH_F(Merged, "merged"),
                 KESH_F(MergedAt, "merged_at", json::kTimeNano, json::kOmitEmpty));

// The round question that waits on the owner.
struct ExplorationWaiting {
  int64_t Request = 0;
  int64_t Round = 0;
  std::string AskedBy;
  friend bool operator==(const ExplorationWaiting&, const ExplorationWaiting&) = default;
};
KESH_JSON_RECORD(ExplorationWaiting, KESH_F(Request, "request"), KESH_F(Round, "round"),
                 KESH_F(AskedBy, "asked_by"));

// Where the idea went: the plan document, and the newest plan while it runs.
struct ExplorationHandoff {
  std::string Ref;
  std::string PlanID;
  friend bool operator==(const ExplorationHandoff&, const ExplorationHandoff&) = default;
};
KESH_JSON_RECORD(ExplorationHandoff, KESH_F(Ref, "ref", json::kOmitEmpty),
                 KESH_F(PlanID, "plan_id", json::kOmitEmpty));

struct ExplorationPullRequest {
  int64_t Round = 0;
  std::string URL;
  bool Merged = false;
  std::optional<Time> MergedAt;
  friend bool operator==(const ExplorationPullRequest&, const ExplorationPullRequest&) = default;
};
KESH_JSON_RECORD(ExplorationPullRequest, KESH_F(Round, "round"), KESH_F(URL, "url"),
                 KESH_F(Merged, "merged"),
                 KESH_F(MergedAt, "merged_at", json::kTimeNano, json::kOmitEmpty));

// A round that ended without asking; never serialised.
struct SilentRound {
  std::string Exploration;
  int64_t Round = 0;
  std::string Session;
  Time EndedAt;
  friend bool operator==(const SilentRound&, const SilentRound&) = default;
};

// An exploration as every reader sees it; the row's keys stand in the view's.
struct ExplorationView {
  ::kesh::work::Exploration Exploration;
  std::string StateWord;  // "open", "shelved", "handed", "planned", or an unknown stored word
  int64_t RoundsTotal = 0;
  std::optional<Time> LastRoundAt;
  std::string Live;
  ExplorationDocument Document;
  ExplorationDocument Poster;
  std::optional<ExplorationWaiting> Waiting;
  std::optional<ExplorationHandoff> Handed;
  std::vector<std::string> Plans;  // newest first
  bool PlanStopped = false;
  std::vector<ExplorationRound> Rounds;
  std::vector<ExplorationResearch> Research;
  std::optional<HumanRequest> RoundQuestion;
  std::vector<ExplorationEvent> Events;
  std::vector<ExplorationPullRequest> PullRequests;
  // Never written: the pull request links of the rounds that produced the
  // document's and the poster's versions.
  std::string documentPR;
  std::string posterPR;
};
KESH_JSON_RECORD(ExplorationView, KESH_INLINE(Exploration), KESH_F(StateWord, "state_word"),
                 KESH_F(RoundsTotal, "rounds_total"),
                 KESH_F(LastRoundAt, "last_round_at", json::kTimeNano, json::kOmitEmpty),
                 KESH_F(Live, "live", json::kOmitEmpty), KESH_F(Document, "document"),
                 KESH_F(Poster, "poster"), KESH_F(Waiting, "waiting", json::kOmitEmpty),
                 KESH_F(Handed, "handed", json::kOmitEmpty), KESH_F(Plans, "plans", json::kOmitEmpty),
                 KESH_F(PlanStopped, "plan_stopped", json::kOmitEmpty),
                 KESH_F(Rounds, "rounds", json::kOmitEmpty), KESH_F(Research, "research", json::kOmitEmpty),
                 KESH_F(RoundQuestion, "round_question", json::kOmitEmpty),
                 KESH_F(Events, "events", json::kOmitEmpty),
                 KESH_F(PullRequests, "pull_requests", json::kOmitEmpty));

// ---- ids, keys and subjects ----

struct RoundSubject {
  std::string Exploration;
  int64_t Round = 0;
  bool PR = false;  // the round's pull-request question
  bool ok = false;
  friend bool operator==(const RoundSubject&, const RoundSubject&) = default;
};
// E-n/round-k or E-n/round-k-pr, trimmed; anything else is not ok.
RoundSubject SplitRoundSubject(std::string_view text);
struct roundKey {
  int64_t Round = 0;
  bool PR = false;
  bool ok = false;
  friend bool operator==(const roundKey&, const roundKey&) = default;
};
// round-k or round-k-pr, k without a leading zero; a k past int64 is no round.
roundKey roundOfKey(std::string_view key);
// "there is no exploration %s." for an id, else the sentence saying what an
// id looks like.
Error NoExploration(std::string_view id);

// ---- loads and guards ----

// The seventeen columns scanExploration reads, in its order.
extern const std::string_view kExplorationColumns;
[[nodiscard]] Result<Exploration> scanExploration(const store::Stmt& st);
// NoExploration when no row has the trimmed id. Error: "work: reading
// exploration %s: %w".
[[nodiscard]] Result<Exploration> loadExplorationRow(store::Db& q, std::string_view id);
// The row, its newest plan and whether that plan is stopped, and the state
// word; nothing else of the view. Errors: loadExplorationRow's, "work:
// reading the plans made from %s: %w".
[[nodiscard]] Result<ExplorationView> loadExplorationGuard(store::Db& q, std::string_view id);
// "planned" for an open or handed exploration whose newest plan goes on,
// else the stored state.
std::string explorationStateWord(const ExplorationView& v);
// A Refusal unless the state word is "open"; participle says what the verb
// does ("explored", "asked", "refreshed").
[[nodiscard]] Status refuseUnlessExploring(std::string_view participle, const ExplorationView& v);

// An SQL condition fixed in the program text: empty, or beginning " AND".
// Only a literal converts, so no outside text reaches the query.
struct roundCondition {
  consteval roundCondition(const char* s) : text(s) {  // NOLINT: literals only
    const std::string_view t(s);
    if (!t.empty() && !t.starts_with(" AND ")) throw "a round condition begins with \" AND \"";
  }
  std::string_view text;
};
// The newest round matching the condition; none when no row does. Error:
// "work: reading %s's rounds: %w".
[[nodiscard]] Result<std::optional<ExplorationRound>> oneRound(store::Db& q, std::string_view id,
                                                               roundCondition extra = "");
// The newest open round when the session is tied to it, else a Refusal
// naming what only that round's session does (phrase). Errors: oneRound's.
[[nodiscard]] Result<ExplorationRound> tiedRound(store::Db& q, std::string_view id, std::string_view session,
                                                 std::string_view phrase);
// The newest round question (not a pull-request one). Error: "work:
// reading %s's round question: %w".
[[nodiscard]] Result<std::optional<HumanRequest>> newestRoundQuestion(store::Db& q, std::string_view id);

// ---- paths inside the repository ----

// The clean slash path of a file inside a repository; none for a blank
// path, a line break, a link, an absolute path, one that climbs out or goes
// under a home, the root itself, and anything through .git.
std::optional<std::string> repoPath(std::string_view raw);
// The refusal of a path repoPath did not accept.
Error repoPathRefusal(std::string_view raw, std::string_view name, std::string_view description);
// Whether clean names a file ending in ext (lower case, with its dot).
bool hasExt(std::string_view raw, std::string_view clean, std::string_view ext);
Error extRefusal(std::string_view raw, std::string_view kind, std::string_view rule, std::string_view example,
                 std::string_view instruction);

// ---- views ----

// The document or poster's merge state by the newest round-k-pr question
// for that link, newest first in questions.
struct mergeState {
  bool merged = false;
  std::optional<Time> at;
};
mergeState roundMerged(const std::vector<HumanRequest>& questions, int64_t round, std::string_view link);
// One view per exploration, in order, in at most four queries (rounds,
// research, plans, questions) whatever their number. With openOnly, views
// whose state word is not "open" read no question. Errors: "work: reading
// the explorations' rounds: %w" (research, questions), "work: reading the
// plans made from the explorations: %w".
[[nodiscard]] Result<std::vector<ExplorationView>> deriveExplorations(store::Db& q,
                                                                      std::vector<Exploration> rows,
                                                                      bool openOnly);
// One pull request per round that declared one, in round order. Error:
// "work: reading %s's pull requests: %w".
[[nodiscard]] Result<std::vector<ExplorationPullRequest>> roundPullRequests(store::Db& q,
                                                                            const ExplorationView& v);
// The view of one exploration, with its history and pull requests when
// asked. Errors: loadExplorationRow's, deriveExplorations', "work: reading
// %s's history: %w", roundPullRequests'.
[[nodiscard]] Result<ExplorationView> loadExplorationView(store::Db& q, std::string_view id, bool withEvents);
// The explorations of the repository (every one when empty), newest first.
// Error: "work: reading the explorations: %w", then deriveExplorations'.
[[nodiscard]] Result<std::vector<ExplorationView>> listExplorationsOn(const Context& ctx, store::Db& q,
                                                                      std::string_view repository,
                                                                      bool openOnly);
// The one sentence that says where the exploration stands.
std::string StateSentence(const ExplorationView& v);

}  // namespace kesh::work
