#pragma once
// The book of agent and session rows: the agents and sessions topics built
// from one published State and one BuildInputs, with everything computed on
// the way kept so that the next State costs work in proportion to what
// changed in it. For every session it holds the end decision, the session
// row, when that row must be decided again, its place in the shown or hidden
// half of the sessions topic and its claim on a runtime process; for every
// agent its row, its live session and where its last model segment starts.
//
//   Book book = NewBook(snapshot, inputs);
//   auto [changes, current] = book.Update(next_snapshot, next_inputs, marked);
//   if (!current) book = NewBook(next_snapshot, next_inputs);
//
// Ownership: the book holds the State it was last given (and every session
// record its rows point at) alive; the State must be a published copy that
// nobody changes afterwards. Not safe for concurrent use and takes no lock:
// the engine serialises every call under its own lock. The probe function
// PIDProbes returns holds nothing of the book and may be used after the lock
// is released, by one caller at a time.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/memory/key_times.h"
#include "base/time.h"
#include "registry/ends.h"
#include "registry/model.h"
#include "registry/rows.h"
#include "wire/topics_sessions.h"

namespace kesh::registry {

// The words the sessions topic gives for its order and window.
inline constexpr std::string_view kSessionsRule =
    "shown sessions first — active, or with something pending — most recently active first; "
    "then the hidden ones, most recently active first, so they can be looked at deliberately";

// When each row must be looked at again; rows without a deadline are left out.
struct Deadlines {
  KeyTimes Sessions;  // by session id
  KeyTimes Agents;    // by agent id
  friend bool operator==(const Deadlines&, const Deadlines&) = default;
};

// A session process to probe for liveness.
struct PIDProbe {
  std::string Session;  // session id
  int64_t PID = 0;
  Time Anchor;  // the later of the record's start and last event
  friend bool operator==(const PIDProbe&, const PIDProbe&) = default;
};

// What the caller's change marks name.
struct BookUpdate {
  std::vector<std::string> Sessions;  // session ids to decide again
  std::vector<std::string> Natives;   // runtime session ids whose sessions to decide again
  std::vector<std::string> Agents;    // agent ids to fold again
  bool AllAgents = false;             // fold every agent again
};

// What an update redid.
struct BookChanges {
  std::map<std::string, Time> Sessions;  // every session decided, with its new deadline
  std::map<std::string, Time> Agents;    // every agent folded, with its new deadline
  int64_t Decided = 0;
  int64_t Superseded = 0;  // added because a process changed owner
  int64_t Recovered = 0;   // without a pid of their own, whose recovered pid moved
  int64_t Folded = 0;
  int64_t FoldsUnmoved = 0;  // folded rows unchanged but for the passing of time
  bool Membership = false;   // a row appeared, disappeared or changed agent
};

class Book {
 public:
  Book(Book&&) noexcept;
  Book& operator=(Book&&) noexcept;
  ~Book();

  // Builds the book in full. A null state is an empty one. The inputs'
  // PIDOwner is replaced by the owners the book finds; a null Ours means the
  // State's.
  friend Book NewBook(std::shared_ptr<const State> st, BuildInputs in);

  // The agents topic (agent ids in byte order) and the sessions topic. The
  // session rows are assigned over reuse's (an earlier topic's rows), so
  // that their buffers serve again; its contents do not matter.
  std::pair<wire::Agents, wire::Sessions> Topics(std::vector<wire::Session> reuse = {}) const;
  // Lets the rows sent in t, the sessions topic of the last Topics() call
  // (with prices and places written since, and nothing else), read from t
  // instead of each keeping a copy of its own; holds t alive. Rows lent
  // from an earlier topic and not in t take their own copy again. Does
  // nothing when the book changed since that call.
  void Lend(std::shared_ptr<const wire::Sessions> t);
  registry::Deadlines Deadlines() const;
  // The rows whose end decision found a known, alive process, by session id,
  // and a probe of (pid, anchor): the inputs' Alive by pid alone when set,
  // else a fresh probe asking each pid once in its life.
  std::pair<std::vector<PIDProbe>, Probe> PIDProbes() const;

  // Brings the book to a new state and inputs, deciding again the sessions
  // named, those whose pending work or recovered pid moved, and those whose
  // process changed owner, and folding the agents whose rows can have moved.
  // The second value is true when the book is now what NewBook would build
  // from the same state and inputs (given that every session whose record or
  // per-session inputs changed was named). It is false, and nothing changed,
  // when an update failed before, the inputs carry their own PIDOwner, or
  // inputs every row depends on changed (thresholds, sources, Alive's
  // presence, machine id, windows, blind periods, caps); and false, with the
  // book unusable from then on, when the book's rows no longer match the
  // state's sessions (a session appeared or went unnamed). Build anew then.
  std::pair<BookChanges, bool> Update(std::shared_ptr<const State> st, BuildInputs in,
                                      const BookUpdate& up);

  // Brings the book to what NewBook would build from the state and inputs,
  // for a full build: every row is decided again at the inputs' instant and
  // every agent folded again, while the rows whose record and per-session
  // inputs are unchanged keep what they took from them, and their places in
  // the indexes. False, with the book and in as they were, when an update
  // failed before, the inputs carry their own PIDOwner, or the shared inputs
  // or Ours differ: build anew then. On true, in has been moved from.
  bool Refresh(std::shared_ptr<const State> st, BuildInputs&& in);

  // Whether the new inputs agree with the book's in everything a row may
  // depend on without its session being named.
  bool SameShared(const BuildInputs& in) const;

  // How many rows refreshes found reading the same but for the passing of
  // time, so that they kept them as they were.
  int64_t Unmoved() const { return unmoved_; }

  // Changes whenever Topics(), Deadlines() or PIDProbes() may come out
  // differently; never the same for two books. A refresh that found nothing
  // moved keeps it: the same State, the same inputs, the same answers from
  // every known process, and a clock that stayed short of every instant a
  // row or agent turns at.
  uint64_t Generation() const { return generation_; }
  // How many refreshes found nothing moved.
  int64_t Steady() const { return steady_; }

 private:
  struct Face;
  struct Row;
  struct AgentEntry;
  struct RowBlock;
  // Frees a session row made alone, or ends one made in a block, freeing
  // the block with its last row once no more go in.
  struct RowFree {
    RowBlock* block = nullptr;
    void operator()(wire::Session* p) const;
  };
  // An empty session row for a new book's open session, made in a block.
  std::unique_ptr<wire::Session, RowFree> MakeRow();
  // Takes no more rows into the current block.
  void EndBlock();

  Book();

  // whole: the row is made anew; else only what follows from the end
  // decision is set again on a row made from the same record and inputs.
  // fresh: the row was just made by a new book, so its session row is
  // written in place, its facts left for facts_in_.
  void Decide(Row* r, bool whole = true, bool fresh = false);
  bool ReadsTheSame(const Row* r, const End& e) const;
  void Deadline(Row* r);
  void FileCounts(Row* r);
  void Insert(Row* r);
  void Unfile(Row* r);
  void Index(Row* r);
  void Unindex(Row* r);
  // Indexes every row by its runtime's own id, from then on kept by Index.
  void MakeNatives();
  std::string OwnerOf(const PidClaim& claim) const;
  void Fold(const std::string& agent_id);
  bool EndMovesAgent(const Face& before, const Face& after, const Row* r, bool was_live) const;
  bool AgentsMissing(const std::set<std::string>& refold) const;
  bool Always(const Row* r) const;
  std::vector<const Row*> CapHalf(const std::vector<Row*>& half, bool shown) const;
  wire::Sessions SessionsTopic(std::vector<wire::Session> reuse) const;
  const Session* SessionOf(const Row* r) const;
  bool NothingMoved(const State* st, BuildInputs& in);
  void Settle();

  // Fills the facts of every row still waiting for them, and lets go of
  // the inputs they were to come from.
  void TakeFacts();
  // Writes the fields a row left for later (restate_later) into w, a copy
  // of the row's session row.
  void Restate(wire::Session& w, const Row* r) const;

  std::shared_ptr<const State> st_;
  BuildInputs in_;  // in_.Inputs.PIDOwner is the book's owners
  // A new book's rows leave their facts (FillSessionFacts) until a topic
  // sends them or the book is first updated or refreshed: most rows are
  // never sent. These are the inputs of the build they come from; null once
  // every row has its facts.
  std::unique_ptr<const BuildInputs> facts_in_;
  // The inner maps of claims_, natives_ and by_agent_ are keyed by a view
  // of the row's own id, which never moves: a row leaves them (Unindex)
  // before it is freed.
  std::map<PidClaim, std::map<std::string_view, Row*>> claims_;
  // Keyed by a view of the row's own id, which lives as long as the entry.
  std::unordered_map<std::string_view, std::unique_ptr<Row>> rows_;
  // Every row in session id order, while ordered_ok_: an update that adds
  // or removes rows leaves it for the next refresh to make again.
  std::vector<Row*> ordered_;
  bool ordered_ok_ = false;
  // Rows by their runtime's own id, made when an update first names one:
  // a new book's is most often never asked.
  std::unordered_map<std::string, std::map<std::string_view, Row*>> natives_;
  bool natives_made_ = false;
  std::unordered_map<std::string, std::map<std::string_view, Row*>> by_agent_;
  std::unordered_map<std::string, std::unique_ptr<AgentEntry>> agents_;
  std::vector<std::string> agent_ids_;
  std::vector<Row*> shown_;
  std::vector<Row*> hidden_;
  int64_t live_ = 0;
  std::map<std::string, int64_t> hidden_by_;
  std::unordered_set<Row*> probes_;
  Probe probe_;  // set only during a build or update
  bool busy_ = false;
  int64_t unmoved_ = 0;
  uint64_t generation_ = 0;
  int64_t steady_ = 0;
  // Set by Settle once the rows are decided: the first instant after
  // in_.Inputs.Now at which a row or agent may read differently, and the
  // rows whose process the next refresh must ask about again.
  Time steady_until_ = Time::min();
  std::vector<Row*> known_pids_;
  // The topic rows are lent from (Lend), and the generation the last
  // Topics() call was made at.
  std::shared_ptr<const wire::Sessions> lent_;
  uint64_t lend_round_ = 0;
  mutable uint64_t topics_generation_ = 0;
  RowBlock* block_ = nullptr;  // the block MakeRow fills; null outside NewBook
};

Book NewBook(std::shared_ptr<const State> st, BuildInputs in);

// The steady change key of an agents topic holding only the row.
std::string AgentRowKey(const wire::Agent& row);

}  // namespace kesh::registry
