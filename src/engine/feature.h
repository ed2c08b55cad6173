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
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "engine/marks/topic_set.h"
#include "passes/pass.h"
#include "registry/family_schema.h"
#include "verbs/verb.h"
#include "wire/build_timing.h"

namespace kesh {
class Context;
}

namespace kesh::hooks {
struct Event;
}

namespace kesh::registry {
class Registry;
}

namespace kesh::json {
class Value;
}

namespace kesh::wire {
struct Snapshot;
class TopicValue;
}

namespace kesh::engine {

class Engine;
struct BuildInputs;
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
  // The derived inputs the groups feed (engine/tables.h names them).
  std::vector<std::string> inputs;
  // The groups are the transcript index's: their marks tell a wake that the
  // index was refreshed.
  bool index = false;
  // A mark of the groups advances its store's gate sequence.
  bool gates = false;
};

// A move of the source topics that makes the target topics stale. An edge
// belongs to the feature that builds its sources: one whose sources are
// built by several features is declared by each of them for its own
// sources, with the same targets and fields. Since a moved topic follows
// only the edges out of it, each feature's declaration order is the order
// its topics' edges are walked in, whatever the feature order.
struct EdgeDecl {
  std::vector<std::string> from;
  // Any topics; before them, when set, every topic that reads the
  // repositories of work rows (UnitDecl::reads), in topic order.
  std::vector<std::string> to;
  // Fields of the source's change key whose movement matters: "*" any,
  // "#rows" the set of records, or the field of a digest the source's unit
  // declares (UnitDecl::key_digest).
  std::vector<std::string> fields;
  bool to_work_repo_readers = false;
};

// What topics of a unit read beyond the journal; each list names topics of
// the unit.
struct TopicReads {
  // The repositories work rows name: they are marked when that derived
  // input moves.
  std::vector<std::string> work_repos;
  // The transcript index, and its samples.
  std::vector<std::string> index;
  std::vector<std::string> samples;
  // The inputs a build gathers: a wake that reaches them gathers first.
  std::vector<std::string> gathered;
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

// The change key of a present value of one of the unit's topics, for a
// record that holds what moves only with the clock: the key without it.
// Pure; an encoding failure gives an empty key.
using ChangeKeyFn = std::function<std::string(const wire::TopicValue& v)>;

// A digest of what a change key of one of the unit's topics holds beyond
// its members' own texts, from the key read as a JSON object; pure. "!" (or
// any text) for what does not decode.
using KeyDigestFn = std::function<std::string(json::Value root)>;
struct KeyDigest {
  // The name the moved fields hold when the digests of two keys differ.
  std::string field;
  KeyDigestFn digest;
};

// The generation a value of one of the unit's topics carries; 0: none. Pure.
using GenerationFn = std::function<uint64_t(const wire::TopicValue& v)>;

struct UnitDecl {
  std::vector<std::string> topics;
  UnitBuilder build;
  // The stage of the full build's timing its full builder counts in.
  wire::BuildStage stage = wire::BuildStage::kTotal;
  FullBuilder full;
  // A second full builder of the same unit, run at a later stage (one that
  // reads topics built after this unit's).
  wire::BuildStage then_stage = wire::BuildStage::kTotal;
  FullBuilder full_then;
  LiveBuilder live;
  // The unit's topics change with the clock: a full build starts their
  // clocks empty, before any full builder plans them.
  bool clocked = false;
  // Topics whose move marks this unit's topics record by record (the unit
  // reads them row by row), not whole.
  std::vector<std::string> by_record_from;
  // Topics of the unit whose move rebuilds the work topic the last build
  // holds (FastInputs::work_held) instead of carrying it: the progress the
  // held work keeps is theirs.
  std::vector<std::string> unhold_work_from;
  // The interactive lane rebuilds and publishes the unit's topics first.
  bool interactive = false;
  // The ingestion pass rebuilds the unit's marked topics beside the
  // interactive lane's, and the enrichment pass only those it left.
  bool ingest = false;
  // A reconciliation that counted misses rebuilds the unit's topics.
  bool after_reconcile = false;
  // The unit's topics take heartbeats: rebuilt whole every heartbeat period
  // of the maintainer while the engine's heartbeat probe says they are owed.
  bool heartbeat = false;
  // The unit's topics that show the sessions' open questions: hook events
  // that change one mark them for the interactive lane.
  std::vector<std::string> questions;
  TopicReads reads;
  // Groups whose marks are no input of the unit's enrichment sequences.
  std::vector<std::string> enrich_ignores;
  // Empty: the values' own change keys (engine/change_keys.h).
  ChangeKeyFn change_key;
  // A digest of the topics' keys, compared when a topic moves
  // (engine/change_keys.h TopicFields). Empty digest: none.
  KeyDigest key_digest;
  // The values carry generations: the socket publishes each topic's values
  // in generation order and owes its subscribers no fresh rendering. Empty:
  // they carry none.
  GenerationFn generation;
  // A subscribe that names no topics gets the unit's topics.
  bool by_default = false;
  // A subscriber served from the last publication marks the unit's topics
  // for the interactive lane: what moved since that publication reaches it
  // at once.
  bool fresh_on_serve = false;
  // The app's clicks wait for the unit's (first) topic: the socket sends a
  // build's click ids with it, and reports them lost when a build lacks it.
  bool carries_clicks = false;
};

// The feature's timed passes over the engine they work on, which outlives
// them; periods come from the engine's configuration. Empty: none.
using PassesFn = std::function<passes::PassList(Engine& engine)>;

// The feature's socket verbs over the engine they answer from, which
// outlives them. A verb the socket's table already has keeps its kind, run
// and refusal there and takes the entry's handler; any other is added as it
// stands. Empty: none.
using VerbsFn = std::function<std::vector<verbs::Entry>(Engine& engine)>;

// The topics a socket verb moves when it takes effect: the daemon marks
// them for the interactive lane then (around a feature's own once-only
// verb too).
struct VerbMarks {
  std::string verb;
  std::vector<std::string> topics;
  // A click the app times: the daemon logs its clock from the request to
  // the publication that carries the topics.
  bool clicked = false;
};

// Ends the work the feature started on threads of its own (a verb's
// follow-up, say) and waits for it; none starts after. Called by the
// daemon's stop, with no engine lock held; a second call only waits.
// Empty: the feature starts none.
using StopFn = std::function<void(Engine& engine)>;

// Takes newly gathered inputs (engine/assembly/inputs_take.h): compares what the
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

// Adds the feature's own part to newly gathered inputs: called in feature
// order by every gathering, before the engine's main lock is taken, which
// it may take only briefly. Empty: the feature adds nothing.
using GatherFn = std::function<void(Engine& e, BuildInputs& in)>;

// Plans the feature's topic clocks when a transcript walk began (began) or
// ended at `at`, into plan. Called in feature order with no engine lock
// held. Empty: no topic of the feature waits on the walk.
using WalkFn = std::function<void(Time at, bool began, ClockPlan& plan)>;

// Given each batch of hook events the fast path applied to the registry,
// after the write, on the thread that drained the spool, with no engine lock
// held. It must be quick: hook events wait behind it. Empty: the feature
// reads none.
using HooksAppliedFn = std::function<void(Engine& e, const std::vector<hooks::Event>& events)>;

// Runs on each of the daemon's scan ticks, after the transcript scan, on
// the daemon's loop with no engine lock held: it must return promptly, so
// longer work starts on a thread of its own. Empty: the feature runs
// nothing then.
using ScanTickFn = std::function<void(Engine& e, Time at)>;

// Runs before each pass of the daemon's maintainer, on its thread, and once
// by a one-shot verb's engine after its scan, with no engine lock held.
// Empty: the feature runs nothing then.
using BeforePassFn = std::function<void(Engine& e, Time at)>;

// Reads again what the feature keeps of the world outside the program (an
// account's quota, say), under ctx, with no engine lock held: at the daemon's
// start after its first scan, on the owner's refresh request, and by a
// one-shot verb's engine; children false: without starting a child
// process. Empty: the feature reads nothing then.
using RefreshFn = std::function<void(Engine& e, const Context& ctx, bool children)>;

// Looks once at what this machine has installed that the feature shows (a
// sign-in, say): slow, so the daemon runs it beside its start on a thread
// of its own, with no engine lock held. Empty: the feature looks at none.
using ProbeFn = std::function<void(Engine& e, const Context& ctx)>;

// Runs ahead of every full build the daemon's maintainer asks for, on its
// thread, with no engine lock held: a feature's own first pass, say. Empty:
// the feature runs nothing then.
using BeforeFullFn = std::function<void(Engine& e, Time at)>;

// Wires the feature's own machinery into a new engine that outlives it: its
// folds, polls, tells and kept state, before any of them runs. Called once,
// in feature order, with no engine lock held: by the daemon as it starts
// (daemon true) and by a one-shot verb's engine (daemon false), which keeps
// only what a verb's run needs. Empty: the feature wires nothing.
using InstallFn = std::function<void(Engine& engine, bool daemon)>;

// Sets what the feature answers through an engine port over this engine:
// its memo keys (engine/memo.h) and the readers its socket verbs reach.
// Called once, in feature order, when the daemon's engine port is made over
// the engine (in the daemon, a one-shot verb and the tests that serve from
// a port). Empty: the feature sets none.
using ServeFn = std::function<void(Engine& engine)>;

// Runs the cleaners over the stored words in the feature's own tables of
// reg that hold mark (the owner's statements and the headlines made of
// them), in one transaction, giving how many rows changed: the start-up
// removal of pasted blocks, given to the engine's owner-words intake.
// Called once per open, beside or before the first walk, with no engine
// lock held. Empty: the feature keeps no such words.
using WordsCleaner = std::function<std::string(std::string_view)>;
using CleanWordsFn = std::function<Result<int64_t>(registry::Registry& reg, std::string_view mark,
                                                   const WordsCleaner& statement,
                                                   const WordsCleaner& headline)>;

struct Feature {
  std::string name;
  std::vector<UnitDecl> units;
  std::vector<MarkRule> marks;
  // The journal kinds the feature's own rows write ("registry.<category>"),
  // which the engine's kind tables (engine/marks/marks.h) do not list: each
  // marks a group of its own name. A kind the tables list already is
  // refused.
  std::vector<std::string> journal_kinds;
  std::vector<EdgeDecl> edges;
  std::vector<MemoDecl> memo;
  PassesFn passes;
  VerbsFn verbs;
  std::vector<VerbMarks> verb_marks;
  StopFn stop;
  TakeInputsFn take_inputs;
  PassStartFn pass_start;
  GatherFn gather;
  WalkFn walk;
  HooksAppliedFn hooks_applied;
  BeforeFullFn before_full;
  ScanTickFn scan_tick;
  BeforePassFn before_pass;
  RefreshFn refresh;
  ProbeFn probe;
  InstallFn install;
  ServeFn serve;
  CleanWordsFn clean_words;
  // The tables the feature keeps in registry.db: every registry handle an
  // engine of this catalog opens makes sure of them, as does any other
  // writable opener the feature list hands them to. Empty: none.
  registry::FamilySchema tables;
};

}  // namespace kesh::engine
