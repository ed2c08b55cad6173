#pragma once
// The runs topic: every session and every sub-agent it launched, with the
// evidence for who, what and whether it is live, and the window of rows
// sent. Built once per snapshot build from the sessions topic of that build.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/memory/row_at_iterator.h"
#include "base/time.h"
#include "engine/scan/owners.h"
#include "outputs/state/shelves.h"
#include "registry/model.h"
#include "topics/work/codex_children.h"
#include "wire/topics_runs.h"
#include "wire/topics_sessions.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::work {

// What the enrichers of a build read of each root run: whether its session
// waits on the owner (graded without a clock), the runtime's own session id,
// and whether it has ended.
struct rootFact {
  bool waiting = false;
  std::string native;
  bool ended = false;
  friend bool operator==(const rootFact&, const rootFact&) = default;
};
// The facts by session id, sorted, every id and native id in one buffer: a
// map's node per session, and then a string per id, weighed more than the
// facts they held.
class RootFacts {
 public:
  // A row as read back: its id, a view into the facts, and its facts.
  struct Row {
    std::string_view first;
    rootFact second;
  };
  using const_iterator = RowAtIterator<RootFacts, Row>;

  RootFacts() = default;
  RootFacts(std::initializer_list<std::pair<std::string, rootFact>> rows) {
    for (const auto& [id, f] : rows) Set(id, f);
    Settle();
  }

  // Sets id's facts, the last set of an id winning; read only after Settle.
  void Set(std::string_view id, const rootFact& f);
  // Sorts what was set and lets go of what it replaced.
  void Settle();

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, rows_.size()}; }
  size_t size() const { return rows_.size(); }
  const_iterator find(std::string_view id) const;
  bool contains(std::string_view id) const { return find(id) != end(); }

 private:
  friend const_iterator;
  // One row: where its id starts in text_, then its id's and its native
  // id's sizes, each with one of the two flags in its top bit.
  struct span {
    uint32_t at = 0;
    uint32_t id = 0;      // size; top bit: waiting
    uint32_t native = 0;  // size; top bit: ended
  };
  static constexpr uint32_t kFlag = 1u << 31;
  std::string_view idOf(const span& s) const { return std::string_view(text_).substr(s.at, s.id & ~kFlag); }
  Row rowAt(size_t i) const;

  std::vector<span> rows_;
  std::string text_;
};

// What one build of the runs topic reads; every pointer may be null.
struct RunsInputs {
  Time now;
  const wire::Sessions* sessions = nullptr;
  const registry::State* reg = nullptr;
  const outputs::State* outs = nullptr;  // null: root rows only
  Duration stall_after{0};
  int64_t window = 0;
  RootFacts* root_facts = nullptr;  // filled per root row when set
  // Spawn receipt → the agent id its launch is credited to; null: none.
  const std::map<std::string, std::string>* spawn_credits = nullptr;
  // The Codex child rows' inputs; null: no Codex child rows.
  const codexChildInputs* codex = nullptr;
  // Given the path holders and clock span of a build that made the Codex
  // child rows (its runs are moved into the topic); may be null.
  codexChildBuild* codex_out = nullptr;
};

// The topic from its inputs; pure but for the path keys the Codex child
// rows write into in.codex's run plan states.
wire::Runs runsWith(const RunsInputs& in);

// The topic, or `before` itself when every row comes out as it is there
// (the same value, shared instead of built again); before may be null.
// Before's rows may carry readings, plans and ETA lines attached after its
// build (the topic as published): those are set aside in the comparison.
std::shared_ptr<const wire::Runs> runsOver(const RunsInputs& in, std::shared_ptr<const wire::Runs> before);

// What a build of the runs read: each session's members the rows take,
// the stores' states looked up, the settings, and the span of clock within
// which no session crosses its offline mark. A later build whose reads are
// all as here comes out as the topic built with it.
// A session member the rows come to read must be added to the packed roots
// too (runs.cpp, packRoot), or kept builds would miss its moves.
struct RunsRead {
  bool valid = false;
  std::weak_ptr<const registry::State> reg_owner;
  std::weak_ptr<const outputs::State> outs_owner;
  const registry::State* reg = nullptr;
  const outputs::State* outs = nullptr;
  // The sessions topic read, when its owner was given: a published topic
  // never changes, so while it is still held the roots need no comparing.
  std::weak_ptr<const wire::Sessions> sessions_owner;
  const wire::Sessions* sessions = nullptr;
  Duration stall_after{0};
  int64_t window = 0;
  bool zero_now = false;
  Time from = Time::min();  // the span's first instant
  Time until = Time::max();  // the first instant past it
  // Each session's members the rows read (id, runtime, native id, state,
  // signal, hidden reason, start, end, tokens, activity, last event, pid
  // and its liveness, agent, repositories, place, threads and their
  // tokens), packed into bytes that are equal exactly when the members
  // are: a fraction of the members' own weight, kept per session. The
  // packings lie one after another in roots, each ending at its place in
  // root_ends (one buffer, not a string per session).
  std::string roots;
  std::vector<uint32_t> root_ends;
  std::map<std::string, std::string> spawn_credits;
  // What the Codex child rows read: the settings, the index (its change
  // counters, and the thread files' facts when those moved), the credits.
  struct codexRead {
    const txindex::Store* index = nullptr;
    uint64_t gen = 0, owner_gen = 0;
    codexFilesRead files;
    std::string claude_root, codex_root;
    Duration retention{0}, working_gap{0};
    engine::childCredits credits;
  };
  std::optional<codexRead> codex;
};

// As runsOver, but `before` itself, without making a row, when every read
// of `read` is as in this build; read then holds this build's reads. The
// owners are those of in.reg, in.outs and in.sessions (null with them, and
// ses may be null with in.sessions set).
std::shared_ptr<const wire::Runs> runsOverRead(const RunsInputs& in, std::shared_ptr<const wire::Runs> before,
                                               RunsRead& read, const std::shared_ptr<const registry::State>& reg,
                                               const std::shared_ptr<const outputs::State>& outs,
                                               const std::shared_ptr<const wire::Sessions>& ses = nullptr);

// The topic of the engine's stores for the given sessions topic, over the
// one this family built last; the engine's main lock is held.
std::shared_ptr<const wire::Runs> runsLocked(engine::Engine& e, Time now,
                                             const std::shared_ptr<const wire::Sessions>& ses);

// The threads this family's run plans recorded, looked up by run id; also
// offered to the other families as the engine's RunPlanThreads when none
// is set there. The engine's main lock is held, here and whenever the
// lookup is called.
engine::RunThreadFn runPlanThreadsLocked(engine::Engine& e);

// The rows to send, in topic order; may exceed the window.
std::vector<wire::Run> windowRuns(const std::vector<wire::Run>& rows, int64_t window);

// (step, evidence word) of a session.
std::pair<std::string, std::string> stepFor(const outputs::State* outs, const std::string& session,
                                            const wire::Session& row);
// The first non-blank stated step under the keys, untrimmed; "" for none.
std::string stepStatedUnder(const outputs::State* outs, const std::vector<std::string>& keys);
// The same without a copy; the view lives as long as outs.
std::string_view stepStatedAt(const outputs::State* outs, std::initializer_list<std::string_view> keys);
// The stated step of a launched sub-agent.
std::string childStatedStepLocked(const outputs::State* outs, const outputs::SpawnRecord& spawn);

}  // namespace kesh::topics::work
