#pragma once
// The exploration store: the reads every exploration reader goes through;
// the exploration verbs join it. Explorations implements it
// (explorations.h).

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "work/core/explore_model.h"

namespace kesh::work {

// The explorer's working requests. Texts are trimmed before use; an event's
// actor is the session as given (a blank one is "an unbound session").
struct OpenExplorationReq {
  std::string Title;     // required
  std::string Question;  // may be empty
  std::string Repository;  // required
  std::string Session;
  std::string Agent;  // stored lower-cased
};
struct StartRoundReq {
  std::string Exploration;
  std::string Session;  // required: the session tied to the round
  std::string Agent;
};
struct RefreshRoundReq {
  std::string Exploration;
  std::string Session;          // must be the open round's
  std::string DocumentRef;      // an .html page inside the repository
  std::string DocumentVersion;  // required: the commit the page is at
  std::string Stated;           // optional
  std::string PRURL;            // optional
  std::string PosterRef;        // optional: an .svg inside the repository
};
struct AddResearchReq {
  std::string Exploration;
  std::string Session;  // must be the open round's
  std::string Topic;    // required
  std::string Ref;      // a path inside the repository
  std::string HelperRun;
};

struct AskRoundReq {
  std::string Exploration;
  std::string Session;   // the asking session; "the daemon's scan" for the rounds' pass
  std::string Question;  // optional words in place of the default question
};
// The request of the owner's moves on an exploration.
struct MoveExplorationReq {
  std::string Exploration;
  std::string Words;    // the owner's words, verbatim; required
  std::string Via;      // "app", "cli" or "relay"; not read by hand
  std::string Session;  // the relaying session, or the calling one for hand
  std::string Ref;      // hand: the plan document inside the repository
};
// go_on, shelve, hand: the choices of every round question, in that order.
const std::vector<QuestionOption>& RoundOptions();

class ExploreStore {
 public:
  virtual ~ExploreStore() = default;
  // The view with its history and pull requests, in one read. Errors:
  // "work: beginning a read: %w", loadExplorationView's.
  [[nodiscard]] virtual Result<ExplorationView> GetExploration(const Context& ctx, std::string_view id) = 0;
  // The repository's explorations (every one when empty), newest first; only
  // the open ones read their questions. Errors: "work: beginning a read: %w",
  // listExplorationsOn's.
  [[nodiscard]] virtual Result<std::vector<ExplorationView>> ListExplorations(const Context& ctx,
                                                                             std::string_view repository) = 0;
  // The stored row of a new E-n. Refusals: a blank title, then an unplaceable
  // repository. Errors: nextCounterID's, "work: opening exploration %s: %w",
  // the event's.
  [[nodiscard]] virtual Result<Exploration> OpenExploration(const Context& ctx, OpenExplorationReq req) = 0;
  // The round now tied to the session: its own open round unchanged, or a
  // new one, ending the newest first when its question was answered or its
  // session has gone. Refusals: a blank session, the guard's, another
  // session's sitting, a question that waits on the owner. Errors: "work:
  // reading %s's open round: %w", "work: starting round %d of %s: %w",
  // endRoundTx's.
  [[nodiscard]] virtual Result<ExplorationRound> StartRound(const Context& ctx, StartRoundReq req) = 0;
  // The view (without events) after recording the round's document, poster,
  // stated words and pull request; nothing is written when nothing moved.
  [[nodiscard]] virtual Result<ExplorationView> RefreshRound(const Context& ctx, RefreshRoundReq req) = 0;
  // The write-up recorded, or the earlier identical one (same round, path
  // and topic) unchanged.
  [[nodiscard]] virtual Result<ExplorationResearch> AddResearch(const Context& ctx, AddResearchReq req) = 0;
  // The newest round's question, newly asked or already waiting. Refusals:
  // the guard's, no round yet, a session that may not ask it, a question
  // already answered. Errors: stepRequest's, insertRecordQuestion's, the
  // event's.
  [[nodiscard]] virtual Result<HumanRequest> AskRound(const Context& ctx, AskRoundReq req) = 0;
  // The view (without events) after handing an open exploration to mirel
  // with the plan document, once the owner answered its newest round
  // question "hand". Refusals: blank words, the document's path, the state
  // word's, a caller not the newest round's session, no "hand" answer.
  // Error: "work: handing %s: %w", the event's.
  [[nodiscard]] virtual Result<ExplorationView> HandExploration(const Context& ctx, MoveExplorationReq req) = 0;
  // The view (without events) after shelving on the owner's words, from
  // open or handed, whatever plan was made from it. Refusals: blank words,
  // checkOwnerDoor's (both before the transaction), the row's, shelveTx's.
  [[nodiscard]] virtual Result<ExplorationView> ShelveExploration(const Context& ctx, MoveExplorationReq req) = 0;
  // The view (without events) after reopening a shelved exploration, or a
  // handed one no running plan was made from. Refusals: blank words,
  // checkOwnerDoor's, the guard's, the state's. Error: "work: reopening %s:
  // %w", the event's.
  [[nodiscard]] virtual Result<ExplorationView> ReopenExploration(const Context& ctx, MoveExplorationReq req) = 0;
  // ---- the rounds' pass ----
  // Ends every open round whose session has gone, all in one
  // "work.explore_sweep" transaction; the subjects ended (E-n/round-k), by
  // exploration id as text. Errors: "work: reading the open rounds: %w",
  // endRoundTx's.
  [[nodiscard]] virtual Result<std::vector<std::string>> EndRounds(const Context& ctx, Time now) = 0;
  // The newest ended rounds of open explorations with no round question and
  // no plan made from them, by exploration number. Errors: "work: beginning
  // a read: %w", "work: reading the rounds that ended unasked: %w".
  [[nodiscard]] virtual Result<std::vector<SilentRound>> SilentRounds(const Context& ctx) = 0;
  // Without SessionLive nothing. Otherwise EndRounds, then each silent
  // round's question asked by "the daemon's scan"; refusals are passed
  // over, other failures come back one per line.
  [[nodiscard]] virtual Status SettleRounds(const Context& ctx, Time now) = 0;
};

}  // namespace kesh::work
