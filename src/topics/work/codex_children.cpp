/*
 * Turns the index's Codex thread files and the recorded Codex launches into run rows, and finds
 * which child runs belong on an agent's page. One build walks the index into thread rows, binds
 * launches to them or gives launches rows of their own, settles who holds each agent path, then
 * fills in parents and reasons and sorts. The steps share the row table, its id index and the path
 * lists, so they have to run in that order. Beside the rows, a build records index counters, a
 * digest of the files and a clock span, against which a later build can be compared.
 */
#include "topics/work/codex_children.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/hash.h"
#include "base/strings.h"
#include "base/zone.h"
#include "config/config.h"
#include "engine/marks/clock_flips.h"
#include "engine/scan/scan.h"
#include "outputs/codex_keys.h"
#include "registry/bind.h"
#include "registry/ids.h"
#include "topics/work/instances.h"
#include "topics/work/runs.h"
#include "txindex/store.h"

namespace kesh::topics::work {
namespace {

constexpr std::string_view kDisagree = "the launch and child metadata disagree about the agent";
constexpr std::string_view kThreadFinished = "the runtime reported this child finished";
constexpr std::string_view kInFlight = "this child has a tool call in progress";

bool CodexThreadFile(const config::Config& cfg, const std::string& path, const txindex::FileState& fs) {
  return !fs.ThreadID.empty() && engine::RuntimeOfPath(cfg, path) == "codex";
}

// The file's usage samples added up.
wire::Tokens SumOf(const txindex::FileState& fs) {
  wire::Tokens t;
  for (const txindex::Sample& s : fs.Samples) {
    t.input += s.Input;
    t.output += s.Output;
    t.cache_read += s.CacheRead;
    t.cache_write += s.CacheWrite;
  }
  return t;
}

// Counts the file's facts the rows read (sum: its samples added up) into
// the hashes of out.
void AddFile(codexFilesRead& out, const std::string& path, const txindex::FileState& fs, const wire::Tokens& sum) {
  // Seven int64_t values leave no padding, so the raw bytes hashed below hold nothing but these
  // facts. A new fact that a row depends on has to join them, or two digests would compare equal
  // after it changed.
  const int64_t nums[7] = {UnixNano(fs.ModTime), UnixNano(fs.FirstAt), static_cast<int64_t>(fs.Samples.size()),
                           sum.input, sum.output, sum.cache_read, sum.cache_write};
  Fnv1a64Hasher h;
  h.Update(path).Update("\n").Update(fs.SessionID).Update("\n").Update(fs.ThreadID).Update("\n");
  h.Update(fs.ThreadType).Update("\n").Update(fs.ThreadPath).Update("\n");
  h.Update(std::string_view(reinterpret_cast<const char*>(nums), sizeof nums));
  const uint64_t v = h.Sum();
  out.files++;
  // Addition and XOR give the same totals whatever order the files are walked in. XOR alone would
  // let two equal hashes cancel out; the sum still counts them.
  out.sum += v;
  out.mix ^= v * 0x9E3779B97F4A7C15ULL;
}

// Hashes a key given as a view as its stored string, so lookups copy nothing.
struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using ViewMap = std::unordered_map<std::string, V, ViewHash, std::equal_to<>>;

// The text of parts joined into buf, reusing its room.
template <class... P>
const std::string& Join(std::string& buf, const P&... parts) {
  // The result refers to buf itself, so the next Join into the same buffer changes the text behind
  // an earlier reference. No part may be a view of buf, which is emptied first.
  buf.clear();
  (buf.append(parts), ...);
  return buf;
}

void StartingValues(wire::Run& r) {
  r.mission_by = r.step_by = r.state = "unknown";
  r.runtime = "codex";
}

// One row of the build with the root session it was found under.
struct childRow {
  wire::Run run;
  std::string root;  // child thread rows only
};

// What one owner of thread files stands for, worked out once per build.
struct ownerFacts {
  std::string root;                      // its registry session id
  const registry::Session* session = nullptr;
  const wire::Run* run = nullptr;        // null: no row for its files
};

class childBuild {
 public:
  childBuild(Time now, const registry::State* st, const outputs::State* os, const RootRuns& roots,
             const codexChildInputs& in)
      : now_(now), st_(st), os_(os), roots_(roots), in_(in) {}

  codexChildBuild Run() {
    out_.made = true;
    if (in_.cfg == nullptr) return std::move(out_);
    threadRows();
    latestLaunches();
    launches();
    pathHolders();
    return finish();
  }

 private:
  const wire::Run* rootRun(std::string_view id) const {
    auto it = roots_.find(id);
    return it == roots_.end() ? nullptr : it->second;
  }
  const std::string* credit(const std::map<std::string, std::string>& m, const std::string& key) const {
    auto it = m.find(key);
    return it == m.end() || it->second.empty() ? nullptr : &it->second;
  }
  // Narrows the span around now_ in which the rows read the same. at is the first instant at which
  // a condition reads differently, so one equal to now_ has already happened. With now_ at 12:00
  // and flips at 11:00, 11:30, 13:00 and 14:00, the span runs from 11:30 up to, but not including,
  // 13:00.
  void noteFlip(Time at) {
    if (at <= now_) {
      out_.from = std::max(out_.from, at);
    } else {
      out_.until = std::min(out_.until, at);
    }
  }
  // IsGenericAgentType, once per name a build meets.
  bool generic(const std::string& agent) {
    auto it = generic_.find(agent);
    if (it == generic_.end()) it = generic_.emplace(agent, registry::IsGenericAgentType(agent)).first;
    return it->second;
  }
  // The returned reference stays valid while more owners are added, because unordered_map keeps
  // its elements in place on a rehash.
  const ownerFacts& factsOf(const std::string& owner) {
    auto [it, fresh] = owners_.try_emplace(owner);
    if (!fresh) return it->second;
    ownerFacts& f = it->second;
    f.root = registry::SessionID(st_ != nullptr ? st_->MachineID : std::string(), "codex", owner);
    f.run = rootRun(f.root);
    if (st_ != nullptr) f.session = st_->FindSession(f.root);
    return f;
  }

  // Step 1: one row per child thread, over every file of the thread.
  void threadRows() {
    if (in_.index == nullptr || !in_.owner) return;
    const config::Config& cfg = *in_.cfg;
    const Time horizon = now_ - cfg.Retention;
    // Taken before the walk: a change during it shows as a later count.
    out_.gen = in_.index->Gen();
    out_.owner_gen = in_.index->OwnerGen();
    in_.index->Each([&](const std::string& path, const txindex::StatePtr& p) {
      if (!p || !CodexThreadFile(cfg, path, *p)) return;
      const txindex::FileState& fs = *p;
      const wire::Tokens sum = SumOf(fs);
      // Counted before the age and owner tests, so the digest covers the same files as
      // codexFilesOf and the two can be compared.
      AddFile(out_.files, path, fs, sum);
      // The test below drops a file once now_ exceeds ModTime plus Retention, so the first instant
      // without it is one nanosecond past that sum.
      noteFlip(fs.ModTime + cfg.Retention + kNanosecond);
      if (fs.ModTime < horizon) return;
      const std::string owner = in_.owner(path, fs);
      if (owner.empty()) return;
      const ownerFacts& of = factsOf(owner);
      if (of.run == nullptr) return;
      // id refers to key_, which the credit lookup further down refills, so the uses of id have to
      // come before that lookup.
      const std::string& id = Join(key_, outputs::kCodexChildPrefix, fs.ThreadID);
      auto at = index_.find(id);
      if (at == index_.end()) {
        at = index_.emplace(id, rows_.size()).first;
        childRow& c = rows_.emplace_back();
        c.root = of.root;
        wire::Run& r = c.run;
        StartingValues(r);
        r.agent_by = "declared_edge";
        r.live_by = "no completion or recent child activity recorded";
        r.id = id;
        r.lineage.Edit().transcript_session = id;
        // A thread started by another thread has that thread as its parent, not the root: for U
        // under T under S, this is T's child key. Parent and agent id come from whichever file of
        // the thread is walked first.
        r.lineage.Edit().parent = fs.SessionID != owner ? outputs::CodexChildKey(fs.SessionID) : of.root;
        const std::string* credited =
            in_.credits != nullptr ? credit(in_.credits->thread, Join(key_, of.root, "|", fs.ThreadID)) : nullptr;
        r.agent_id = credited != nullptr ? *credited : of.run->agent_id;
        r.agent = fs.ThreadType;
        r.started_at = fs.FirstAt;
      }
      wire::Run& r = rows_[at->second].run;
      if (fs.ModTime > r.last_seen) r.last_seen = fs.ModTime;
      if (fs.FirstAt < r.started_at) r.started_at = fs.FirstAt;
      r.tokens += sum;
      if (!fs.Samples.empty()) r.tokens_known = true;
      bool in_flight = false;
      if (of.session != nullptr) {
        for (const auto& [key, call] : of.session->InFlight) {
          if (call.ThreadID == fs.ThreadID) {
            in_flight = true;
            break;
          }
        }
        if (auto t = of.session->Threads.find(fs.ThreadID); t != of.session->Threads.end()) {
          if (!t->second.Type.empty()) r.agent = t->second.Type;
          if (!IsZero(t->second.EndedAt)) {
            r.ended_at = t->second.EndedAt;
            r.state = "done";
            r.live = false;
            r.live_by = kThreadFinished;
          }
        }
      }
      // A recorded end outranks both signs of life. last_seen only grows from file to file, so an
      // older file does not undo a running state. Quiet of exactly WorkingGap still counts as
      // running.
      if (IsZero(r.ended_at) && (in_flight || now_ - r.last_seen <= cfg.WorkingGap)) {
        r.state = "running";
        r.live = true;
        r.live_by = in_flight ? kInFlight : engine::kLiveByRecentActivity;
      }
      if (r.agent.empty() || generic(r.agent)) r.agent_by = "unknown";
      if (!fs.ThreadPath.empty()) {
        // This spelling has to equal what CodexPathKey gives for the same root and path, since the
        // launch steps use that function and meet these entries by key.
        const std::string& key = Join(key_, outputs::kCodexPathPrefix, of.root, ":", fs.ThreadPath);
        auto p = paths_.find(key);
        if (p == paths_.end()) p = paths_.emplace(key, std::vector<size_t>{}).first;
        std::vector<size_t>& list = p->second;
        if (std::find(list.begin(), list.end(), at->second) == list.end()) list.push_back(at->second);
      }
    });
  }

  // The Codex launches whose parent has a run, in the outputs' order.
  template <class F>
  void eachLaunch(F&& f) {
    if (os_ == nullptr || !os_->Spawns) return;
    for (const auto& [key, rec] : *os_->Spawns) {
      if (!rec || !rec->Codex) continue;
      // A launch whose parent has no run is passed over here, so it neither makes a row nor counts
      // as the latest at its path.
      if (const wire::Run* parent = rootRun(rec->Parent)) f(*rec, *parent);
    }
  }

  // Step 2: the latest launch at each path.
  void latestLaunches() {
    eachLaunch([&](const outputs::SpawnRecord& rec, const wire::Run&) {
      if (rec.ChildPath.empty()) return;
      // Has to be complete before launches() runs, which compares a launch's time with the latest
      // one at its path.
      auto [it, fresh] = latest_.try_emplace(outputs::CodexPathKey(rec.Parent, rec.ChildPath), rec.At);
      if (!fresh && rec.At > it->second) it->second = rec.At;
    });
  }

  // The launch's thread row: the one it names, else the first started of
  // those at its path under its parent no earlier than the launch (less the
  // slack); none when that row is not made under the parent.
  childRow* boundRow(const outputs::SpawnRecord& rec, const std::string& path_key) {
    std::optional<size_t> cand;
    if (!rec.Thread.empty()) {
      // A thread that is named but has no row gives no candidate; the path is not tried instead.
      if (auto it = index_.find(Join(key_, outputs::kCodexChildPrefix, rec.Thread)); it != index_.end()) {
        cand = it->second;
      }
    } else if (!rec.ChildPath.empty()) {
      if (auto p = paths_.find(path_key); p != paths_.end()) {
        for (size_t i : p->second) {
          const childRow& c = rows_[i];
          // For a launch at 12:00:00.5 the bar is 11:59:59.5: of threads started at 11:59:59.4,
          // 11:59:59.6 and 12:00:03, the second is the earliest that passes. On a tie the strict
          // comparison below keeps the first listed.
          if (c.root != rec.Parent || c.run.started_at < rec.At - kCodexStampSlack) continue;
          if (!cand || c.run.started_at < rows_[*cand].run.started_at) cand = i;
        }
      }
    }
    if (!cand || rows_[*cand].root != rec.Parent) return nullptr;
    return &rows_[*cand];
  }

  static void takeBriefAndStep(wire::Run& r, const outputs::SpawnRecord& rec) {
    if (!rec.Brief.empty()) r.lineage.Edit().brief = rec.Brief;
    if (!rec.Step.empty()) {
      r.step = rec.Step;
      r.step_by = "spawn_call";
    }
  }

  // Step 3: each launch names its thread's row or makes a row of its own.
  void launches() {
    eachLaunch([&](const outputs::SpawnRecord& rec, const wire::Run& parent) {
      const std::string path_key = rec.ChildPath.empty() ? std::string() : outputs::CodexPathKey(rec.Parent, rec.ChildPath);
      if (childRow* c = boundRow(rec, path_key)) {
        wire::Run& r = c->run;
        // Names are compared exactly, so Reviewer and reviewer disagree, while an empty name takes
        // the launch's. A fix once set stays: for a thread typed reviewer, launches typed builder
        // and then reviewer leave it unknown. Brief and step are taken either way.
        if (!r.fix.empty() || (!r.agent.empty() && r.agent != rec.Type)) {
          r.agent_by = "unknown";
          r.fix = kDisagree;
        } else {
          r.agent = rec.Type;
          r.agent_by = "spawn_call";
        }
        takeBriefAndStep(r, rec);
        return;
      }
      std::string id = outputs::CodexLaunchKey(rec.Parent, rec.Receipt);
      auto [at, fresh] = index_.try_emplace(id, rows_.size());
      if (!fresh) return;  // the same receipt under the same parent
      // root stays empty on a launch row; finish() relies on that to find the parent through the
      // lineage and to note no flip.
      wire::Run& r = rows_.emplace_back().run;
      StartingValues(r);
      r.agent_by = "spawn_call";
      r.live_by = "the child transcript has not been linked";
      r.id = std::move(id);
      r.lineage.Edit().parent = rec.Parent;
      const std::string* credited = in_.credits != nullptr ? credit(in_.credits->spawn, rec.Receipt) : nullptr;
      r.agent_id = credited != nullptr ? *credited : parent.agent_id;
      r.agent = rec.Type;
      r.started_at = rec.At;
      takeBriefAndStep(r, rec);
      if (!path_key.empty() && in_.plans != nullptr) {
        if (auto l = latest_.find(path_key); l != latest_.end() && l->second == rec.At) {
          (*in_.plans)[r.id.str()].pathKey = path_key;
        }
      }
    });
  }

  // Step 4: the newest thread at each path holds its key while current.
  void pathHolders() {
    for (const auto& [key, list] : paths_) {
      size_t newest = list.front();
      for (size_t i : list) {
        if (rows_[i].run.started_at > rows_[newest].run.started_at) newest = i;
      }
      const Time started = rows_[newest].run.started_at;
      auto l = latest_.find(key);
      // A thread is current unless it started more than the slack before the latest launch:
      // against a launch at 12:00:00, a start at 11:59:58.5 is not current and one at 11:59:59.5
      // is.
      const bool current = l == latest_.end() || !(started < l->second - kCodexStampSlack);
      if (in_.plans != nullptr) {
        for (size_t i : list) {
          const std::string id = rows_[i].run.id.str();
          if (i == newest && current) {
            (*in_.plans)[id].pathKey = key;
          } else if (auto p = in_.plans->find(id); p != in_.plans->end()) {
            // Clears a key held from an earlier build, without making a plan state just to hold an
            // empty one.
            p->second.pathKey.clear();
          }
        }
      }
      out_.paths.emplace(key, workbridge::codexPathThread{
                                  std::string(TrimPrefix(rows_[newest].run.id, outputs::kCodexChildPrefix)), started});
    }
  }

  // Step 5: the parent's agent, the missing facts' reasons, the stated step.
  codexChildBuild finish() {
    for (childRow& c : rows_) {
      wire::Run& r = c.run;
      const wire::Run* parent = nullptr;
      // A thread directly under its root finds the root's run here, and a launch row finds its
      // parent's through the second test. A nested thread matches neither and is left without
      // parent_agent.
      if (!c.root.empty() && r.lineage->parent == c.root) {
        parent = rootRun(c.root);
      } else if (!r.lineage->parent.empty() && !r.lineage->parent.starts_with(outputs::kCodexChildPrefix)) {
        parent = rootRun(r.lineage->parent);
      }
      if (parent != nullptr) {
        // Present but empty says that the parent has a run whose agent was neither bound nor
        // identified; absent says that no parent run was looked up or found.
        r.lineage.Edit().parent_agent = parent->agent_by == "binding" || parent->agent_by == "identify" ? parent->agent : "";
      }
      if (!r.tokens_known) r.lineage.Edit().tokens_unknown_because = "no spend records read yet for this sub-agent";
      if (r.lineage->transcript_session.empty()) {
        r.lineage.Edit().transcript_because = "transcript not found yet — Kesh has not seen this sub-agent's file";
      }
      const std::string_view stated = stepStatedAt(os_, {r.id, TrimPrefix(r.id, outputs::kCodexChildPrefix)});
      if (!stated.empty()) {
        r.step = stated;
        r.step_by = "stated";
      }
      // The first instant at which the quiet exceeds WorkingGap. Launch rows and ended threads do
      // not change state with the clock.
      if (!c.root.empty() && IsZero(r.ended_at)) noteFlip(r.last_seen + in_.cfg->WorkingGap + kNanosecond);
    }
    // Rows are large: their order is sorted first, then each is moved once.
    std::vector<size_t> order(rows_.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    // index_ keeps run ids unique, so equal starts are always settled by id and the order does not
    // depend on the walk.
    std::sort(order.begin(), order.end(), [this](size_t x, size_t y) {
      const wire::Run& a = rows_[x].run;
      const wire::Run& b = rows_[y].run;
      if (a.started_at != b.started_at) return a.started_at > b.started_at;
      return a.id < b.id;
    });
    out_.runs.reserve(order.size());
    for (size_t i : order) out_.runs.push_back(std::move(rows_[i].run));
    return std::move(out_);
  }

  const Time now_;
  const registry::State* st_;
  const outputs::State* os_;
  const RootRuns& roots_;
  const codexChildInputs& in_;
  std::deque<childRow> rows_;  // its rows stay where they are
  ViewMap<size_t> index_;     // run id -> row
  ViewMap<ownerFacts> owners_;
  ViewMap<std::vector<size_t>> paths_;  // path key -> thread rows, first seen first
  ViewMap<Time> latest_;                // path key -> latest launch
  ViewMap<bool> generic_;
  std::string key_;                     // the key being looked up
  codexChildBuild out_;
};

}  // namespace

codexChildBuild codexChildRunsWith(Time now, const registry::State* st, const outputs::State* os,
                                   const RootRuns& roots, const codexChildInputs& in) {
  return childBuild(now, st, os, roots, in).Run();
}

codexFilesRead codexFilesOf(const config::Config& cfg, const txindex::Store& index) {
  codexFilesRead out;
  index.Each([&](const std::string& path, const txindex::StatePtr& p) {
    if (p && CodexThreadFile(cfg, path, *p)) AddFile(out, path, *p, SumOf(*p));
  });
  return out;
}

bool sameLocalDay(Time a, Time b) {
  // The local calendar day is the count of whole days of local seconds: two
  // times share a date exactly when they share that count.
  const TimeZone local = TimeZone::Local();
  // The offset is taken at each instant, so times on either side of a clock change are each
  // counted in their own local time. Integer division rounds toward zero, so negative counts are
  // shifted first: -1 gives (-1 - 86399) / 86400 = -1, the day before day 0.
  const auto day = [&local](Time t) {
    const int64_t secs = UnixSeconds(t) + local.OffsetAt(t);
    return secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  };
  return day(a) == day(b);
}

bool launchNameIsRow(std::string_view typ, const wire::FlowchartRow& row) {
  const std::string_view t = TrimSpace(typ);
  if (EqualFold(t, row.agent)) return true;
  auto [name, plugin] = registry::PluginAgentName(t);
  // Without the empty test, a plugin form with no name after its colon would match a row that has
  // no built-in.
  return plugin && !row.built_in.empty() && EqualFold(row.built_in, name);
}

std::pair<std::vector<wire::Run>, int64_t> childRunsOf(const wire::FlowchartRow& row, const wire::Runs& runs,
                                                        const boundSessions& bound, Time now) {
  std::pair<std::vector<wire::Run>, int64_t> out{{}, 0};
  const std::vector<wire::Run>& all = runs.tree ? *runs.tree : runs.runs;
  for (const wire::Run& r : all) {
    if (r.lineage->parent.empty() || r.agent_by == "unknown" || !launchNameIsRow(r.agent, row)) continue;
    std::string_view identity = r.agent_id;
    if (identity.empty()) {
      if (auto b = bound.find(r.lineage->parent); b != bound.end()) identity = b->second;
    }
    if (identity.empty() || row.id.empty() || identity != row.id) continue;
    // Runs that have not ended stay whatever their age; ended ones stay for the local day of now.
    if (!IsZero(r.ended_at) && !sameLocalDay(r.ended_at, now)) continue;
    wire::Run& kept = out.first.emplace_back(r);
    kept.where.reset();
    if (kept.live) out.second++;
  }
  return out;
}

void attachChildRuns(std::vector<wire::FlowchartRow>& rows, const wire::Runs& runs, const boundSessions& bound,
                     Time now) {
  for (wire::FlowchartRow& row : rows) {
    if (!row.page) continue;
    // live counts runs of every runtime, while the loop below appends Codex runs alone, so a page
    // can turn working without gaining a child run.
    auto [children, live] = childRunsOf(row, runs, bound, now);
    wire::AgentPage& page = *row.page;
    for (wire::Run& r : children) {
      if (r.runtime == "codex") page.child_runs.push_back(std::move(r));
    }
    // A page waiting on the user keeps that state, and one already working keeps its own reason.
    if (live > 0 && page.state != "waiting_on_you" && page.state != "working") {
      page.state = "working";
      page.state_because = subagentBecause(row.agent, live);
    }
  }
}

}  // namespace kesh::topics::work
