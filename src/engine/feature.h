#pragma once
// What a feature tells the engine core about itself, once: the topics it
// builds, each group of them built together as one unit with its builder;
// the journal groups that mark those topics (and through which entities);
// the memo inputs it owns and the topics they stand behind; its timed
// passes and its socket verbs, made once the engine exists. The core knows
// features only through these declarations: its tables (engine/catalog.h)
// are derived from them and its maintain pass loops over the declared
// units. The daemon lists its features in one explicit function.
//
// Plain values: built once by the feature, then moved into a Catalog and
// only read.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/time.h"
#include "passes/pass.h"
#include "verbs/verb.h"
#include "wire/build_timing.h"

namespace kesh::wire {
struct Snapshot;
}

namespace kesh::engine {

class Engine;
class FullRun;
class InputsTake;
class UnitRun;
struct FastInputs;

enum class MemoKind { kKey, kFile };

// A topic a group reaches, whole or through one kind of record.
struct MarkTarget {
  std::string topic;
  // "session", "agent" or "native_session"; empty: the whole topic.
  std::string by;
};

// Journal groups and the targets each of them marks. A rule with no
// targets names groups that are known and mark nothing.
struct MarkRule {
  std::vector<std::string> groups;
  std::vector<MarkTarget> targets;
};

// The stamp of a file input from the engine and its state folder (never
// empty); it runs on any thread with no engine lock held.
using FileStampFn = std::function<uint64_t(Engine& e, const std::string& state_dir)>;

// One memo input the feature owns: in-memory state (a key, read under the
// engine's main lock) or files on disk (a stamp) that the named topics are
// built from, in the order their marks are given.
struct MemoDecl {
  std::string name;
  std::vector<std::string> topics;
  MemoKind kind = MemoKind::kKey;
  // A file input's stamp; empty: the input has no file in this program.
  FileStampFn stamp;
  // A stamp that moved when the engine adopts it (after a build) is kept
  // as unsettled, so the next wake still rebuilds the topics: for a file
  // the topics' builder reads and changes between the stamp and the build.
  bool settles_later = false;
};

// Builds the unit's topics inside a maintain pass: it reads the pass's
// clone of the fast inputs and hands each topic's value to the run. It runs
// with the engine's main lock held and may throw; the pass then fails as
// this unit's. Empty: the unit has no builder in this program and its
// topics keep what the full build left.
using UnitBuilder = std::function<void(UnitRun& run)>;

// Builds the unit's topics inside a full build, from the gathered inputs
// into the new fast inputs, the clock plan and the returned snapshot. It
// runs with the engine's main lock held, in declaration order, just before
// its stage of the build's timing is lapped. Empty: the unit's topics stay
// absent from the full build.
using FullBuilder = std::function<void(FullRun& run)>;

// Builds the unit's live topics (those a verb reads fresh between builds)
// over the last build's fast inputs into out, with the engine's main lock
// held. Empty: the unit has none.
using LiveBuilder =
    std::function<void(Engine& e, Time now, const FastInputs& f, wire::Snapshot& out)>;

struct UnitDecl {
  std::vector<std::string> topics;
  UnitBuilder build;
  // The stage of the full build's timing its full builder counts in.
  wire::BuildStage stage = wire::BuildStage::kTotal;
  FullBuilder full;
  LiveBuilder live;
  // The unit's topics change with the clock: a full build starts their
  // clocks empty, before any full builder plans them.
  bool clocked = false;
};

// The feature's timed passes over the engine they work on, which outlives
// them; periods come from the engine's configuration. Empty: none.
using PassesFn = std::function<passes::PassList(Engine& engine)>;

// The feature's socket verbs over the engine they answer from, which
// outlives them. A verb the socket's table already has keeps its kind, run
// and refusal there and takes the entry's handler; any other is added as it
// stands. Empty: none.
using VerbsFn = std::function<std::vector<verbs::Entry>(Engine& engine)>;

// Takes newly gathered inputs (engine/inputs_take.h): compares what the
// feature reads of them with the slice its slot holds, marks its own topics
// stale as a whole where they differ, and keeps the new slice in its slot.
// Called in feature order, with the engine's main lock held, by a full
// build (which marks nothing) and by a maintain pass given gathered inputs.
// Empty: the feature reads none.
using TakeInputsFn = std::function<void(InputsTake& take)>;

// Called on the fast inputs f, in feature order, with the engine's main
// lock held, when a maintain pass starts (pass is the pass, after its
// inputs were taken) and when a wake drops what a refresh made stale
// between passes (pass is null; called only when index or week is set):
// index, the transcript index was refreshed; week, the seven-day window
// was. Empty: nothing of the feature's depends on either.
using PassStartFn = std::function<void(FastInputs& f, bool index, bool week, UnitRun* pass)>;

struct Feature {
  std::string name;
  std::vector<UnitDecl> units;
  std::vector<MarkRule> marks;
  std::vector<MemoDecl> memo;
  PassesFn passes;
  VerbsFn verbs;
  TakeInputsFn take_inputs;
  PassStartFn pass_start;
};

}  // namespace kesh::engine
