// Agent rows and session prices: the agents family's side of the
// registry's row book.
#include "topics/agents/rows.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/maps.h"
#include "base/path.h"
#include "base/thread.h"
#include "base/strings.h"
#include "topics/agents/agent_spend.h"
#include "topics/agents/twins.h"
#include "engine/engine.h"
#include "topics/runtimes/limits.h"
#include "engine/feature_state.h"
#include "engine/family_needs.h"
#include "places/state.h"
#include "registry/ids.h"
#include "registry/status.h"
#include "registry/store.h"
#include "txindex/store.h"

namespace kesh::topics::agents {

using engine::Engine;
using engine::FastInputs;
using engine::UnreadCounts;

namespace {

enum class Root { kNone, kClaude, kCodex };

Root RootOf(const config::Config& cfg, const std::string& p) {
  auto under = [&](const std::string& root) { return !root.empty() && p.starts_with(root); };
  if (under(cfg.ClaudeProjects)) return Root::kClaude;
  if (under(cfg.CodexSessions)) return Root::kCodex;
  return Root::kNone;
}

std::string_view RuntimeOf(Root r) { return r == Root::kClaude ? "claude_code" : "codex"; }

// The session a transcript file's usage belongs to, or "": a Codex thread's
// rollout counts for the session at the top of its chain.
std::string_view NativeOf(const engine::ownerIndex& owners, Root r, const txindex::FileState& fs) {
  if (r == Root::kCodex && !fs.ThreadID.empty()) return engine::OwnerIn(owners, true, fs.ThreadID, fs.SessionID);
  if (!fs.SessionID.empty()) return fs.SessionID;
  return fs.Samples.empty() ? std::string_view() : std::string_view(fs.Samples.front().Session);
}

// When a transcript file was last written; none for a path that is not a
// regular file (a stat only, so a FIFO named by a hook cannot hang it).
std::optional<Time> TranscriptWrittenAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

void AddTokens(wire::Tokens& to, const wire::Tokens& t) {
  to.input += t.input;
  to.output += t.output;
  to.cache_read += t.cache_read;
  to.cache_write += t.cache_write;
}

}  // namespace

AgentsState& StateOf(Engine& e) { return e.Needs().StateOf<AgentsState>(); }

const RowsMemo& MemoOf(const FastInputs& f) {
  static const RowsMemo kNone;
  const RowsMemo* m = f.slots.Get<RowsMemo>();
  return m ? *m : kNone;
}

void KeepMemo(FastInputs& f, RowsMemo m) {
  f.slots.Set(std::make_shared<const RowsMemo>(std::move(m)));
}

namespace {
// The slot's own type, so no other map of that shape takes it.
struct AgentSpendSlot {
  AgentSpends by_agent;
};
}  // namespace

std::shared_ptr<const AgentSpends> AgentSpendOf(const FastInputs& f) {
  std::shared_ptr<const AgentSpendSlot> s = f.slots.Share<AgentSpendSlot>();
  return s ? std::shared_ptr<const AgentSpends>(s, &s->by_agent) : nullptr;
}

void KeepAgentSpend(FastInputs& f, AgentSpends by_agent) {
  f.slots.Set(std::make_shared<const AgentSpendSlot>(AgentSpendSlot{std::move(by_agent)}));
}

const registry::BySession<wire::PendingWork>& PendingOf(const FastInputs& f) {
  static const registry::BySession<wire::PendingWork> kNone;
  const RowsInputs* in = f.slots.Get<RowsInputs>();
  return in ? in->pending : kNone;
}

int64_t RowBuilds(Engine& e) { return StateOf(e).row_builds.load(); }
int64_t RowRecordBuilds(Engine& e) { return StateOf(e).row_record_builds.load(); }

void SetRowSeamsForTesting(Engine& e, RowSeams s) {
  AgentsState& st = StateOf(e);
  std::lock_guard lock(st.seams_mu);
  st.seams = std::make_shared<const RowSeams>(std::move(s));
}

TokenTables TokensLocked(Engine& e, const registry::State& st, bool files) {
  const config::Config& cfg = e.ConfigLocked();
  auto tok = std::make_shared<std::map<std::string, wire::Tokens>>();
  auto threads = std::make_shared<std::map<std::string, std::map<std::string, wire::Tokens>>>();
  const std::shared_ptr<const engine::ownerIndex> owners = e.Needs().OwnerIndexLocked();
  std::vector<std::pair<const wire::Tokens*, txindex::StatePtr>> counted;
  e.Index().Each([&](const std::string& p, const txindex::StatePtr& fs) {
    if (!fs) return;
    Root root = RootOf(cfg, p);
    if (root == Root::kNone || fs->Samples.empty()) return;
    wire::Tokens sum;
    for (const auto& s : fs->Samples) {
      sum.input += s.Input;
      sum.output += s.Output;
      sum.cache_read += s.CacheRead;
      sum.cache_write += s.CacheWrite;
    }
    const std::string_view native = NativeOf(*owners, root, *fs);
    if (native.empty()) return;
    std::string id = registry::SessionID(st.MachineID, RuntimeOf(root), native);
    wire::Tokens& entry = (*tok)[id];
    AddTokens(entry, sum);
    if (files) counted.emplace_back(&entry, fs);
    bool child = root == Root::kClaude ? p.find("/subagents/") != std::string::npos
                                       : !fs->ThreadID.empty();
    if (!child) return;
    std::string thread = fs->ThreadID;
    if (thread.empty()) {
      std::string_view base = path::Base(p);
      if (base.ends_with(".jsonl")) base.remove_suffix(6);
      if (base.starts_with("agent-")) base.remove_prefix(6);
      thread = std::string(base);
    }
    AddTokens((*threads)[id][thread], sum);
  });
  return {std::move(tok), std::move(threads), std::move(counted)};
}

registry::BuildInputs RowInputsLocked(Engine& e, Time now, const registry::State& st,
                                      const wire::Runtimes* rt,
                                      const registry::BySession<wire::PendingWork>& pending,
                                      const FastInputs& f, const UnreadCounts* unread) {
  const config::Config& cfg = e.ConfigLocked();
  registry::BuildInputs in;
  in.Inputs = e.StatusInputsUnownedLocked(now, st);
  in.Inputs.Capped = registry::CappedFromRuntimes(rt, now);
  if (pending) in.Inputs.PendingWork = *pending;
  in.Activity = e.ActivityLocked();
  in.Blind = e.BlindPeriods().BlindRefs(now);
  if (engine::BlindLog* blind = e.BlindPeriods().Blind()) in.BlindKey = blind->Fingerprint();
  in.Tokens = MemoOf(f).tok;
  in.ThreadTokens = MemoOf(f).threads;
  in.MachineID = st.MachineID;
  in.Ours = std::make_shared<const std::map<std::string, bool>>(st.Ours);
  if (unread) in.Keep = unread->by_session;
  in.SessionWindow = cfg.SessionWindow;
  in.ThreadWindow = cfg.ThreadWindow;
  in.Repositories = places::SessionRepositoriesLocked(e);
  in.ReadWindow = cfg.Retention;
  in.WrittenAt = TranscriptWrittenAt;
  return in;
}

namespace {

using Tallies = std::map<std::string, sessioncost::SessionTally>;

// The session prices that need no row of the book: a session's price reads
// the agents' model history only where a segment names it, and a segment
// names only sessions bound to its agent. The bound sessions' tallies are
// left for the agents' rows.
struct PricedAhead {
  std::shared_ptr<sessioncost::SessionPrices> prices;
  Tallies bound;
};

PricedAhead PriceAheadLocked(Engine& e, const registry::State& st, const prices::Table& table,
                             Time now) {
  PricedAhead out;
  out.prices = std::make_shared<sessioncost::SessionPrices>();
  Tallies unbound = WholeLifeTalliesLocked(e, st);
  // Both in id order.
  AscendingFinder records(st.Sessions, unbound.size());
  for (auto it = unbound.begin(); it != unbound.end();) {
    const auto* rec = records.Find(it->first);
    if (rec != nullptr && *rec != nullptr && !(*rec)->AgentID.empty()) {
      out.bound.insert(out.bound.end(), unbound.extract(it++));
    } else {
      ++it;
    }
  }
  sessioncost::PriceTalliesInto(*out.prices, std::move(unbound), st.Sessions, table, nullptr, now);
  return out;
}

// The session prices over the agents' model history, made once per memo.
void PriceRowsLocked(Engine& e, Time now, const registry::State& st, const wire::Agents& agents,
                     FastInputs& f, const std::function<PricedAhead()>& ahead) {
  if (MemoOf(f).prices) return;
  RowsMemo memo = MemoOf(f);
  PricedAhead a = ahead();
  if (!a.bound.empty()) {
    const sessioncost::SegmentsBySession segs = SegmentsOf(agents.agents);
    sessioncost::PriceTalliesInto(*a.prices, std::move(a.bound), st.Sessions, e.Prices(), &segs,
                                  now);
  }
  memo.prices = std::move(a.prices);
  KeepMemo(f, std::move(memo));
}

void PriceRowsLocked(Engine& e, Time now, const registry::State& st, const wire::Agents& agents,
                     FastInputs& f) {
  PriceRowsLocked(e, now, st, agents, f, [&] { return PriceAheadLocked(e, st, e.Prices(), now); });
}

// The whole-life tallies of the rows' sessions alone, from the files their
// tokens were counted from, walked in the index's order as
// WholeLifeTalliesLocked walks every session's.
Tallies RowTallies(const registry::State& st, const registry::BySession<wire::Tokens>& tok,
                   const std::vector<std::pair<const wire::Tokens*, txindex::StatePtr>>& files,
                   const std::vector<wire::Session>& rows) {
  Tallies out;
  if (!tok) return out;
  // Each row's entry of tok, in address order, with the row's id.
  std::vector<std::pair<const wire::Tokens*, const InlineKey*>> wanted;
  wanted.reserve(rows.size());
  std::string key;
  for (const wire::Session& row : rows) {
    auto it = tok->find(row.id.Into(key));
    if (it != tok->end()) wanted.emplace_back(&it->second, &row.id);
  }
  std::sort(wanted.begin(), wanted.end());
  sessioncost::Tallier tallier(st.Sessions, out);
  for (const auto& [entry, fs] : files) {
    auto w = std::lower_bound(wanted.begin(), wanted.end(), entry,
                              [](const auto& x, const wire::Tokens* e) { return x.first < e; });
    if (w == wanted.end() || w->first != entry) continue;
    const std::string id = w->second->str();
    for (const txindex::Sample& s : fs->Samples) {
      const std::string& runtime = tallier.RuntimeOf(id, s.Runtime);
      tallier.Add(id, runtime, s.Model, wire::Tokens{s.Input, s.Output, s.CacheRead, s.CacheWrite},
                  true, false);
    }
  }
  return out;
}

// The prices of the given rows' sessions alone, from tallies that hold at
// least theirs: a session's price reads its own tally, record and segments
// only, so each comes out as the whole set's would.
std::shared_ptr<const sessioncost::SessionPrices> PriceOnlyLocked(
    Engine& e, Time now, const registry::State& st, const wire::Agents& agents, Tallies all,
    const std::vector<wire::Session>& rows) {
  Tallies unbound, bound;
  std::string key;
  for (const wire::Session& row : rows) {
    auto node = all.extract(row.id.Into(key));
    if (node.empty()) continue;
    auto rec = st.Sessions.find(node.key());
    const bool agent =
        rec != st.Sessions.end() && rec->second != nullptr && !rec->second->AgentID.empty();
    (agent ? bound : unbound).insert(std::move(node));
  }
  auto prices = std::make_shared<sessioncost::SessionPrices>();
  sessioncost::PriceTalliesInto(*prices, std::move(unbound), st.Sessions, e.Prices(), nullptr, now);
  if (!bound.empty()) {
    const sessioncost::SegmentsBySession segs = SegmentsOf(agents.agents);
    sessioncost::PriceTalliesInto(*prices, std::move(bound), st.Sessions, e.Prices(), &segs, now);
  }
  return prices;
}

// Joins each record kept under another id with the declaration of its
// repository (topics/agents/twins.h). The scopes of a row's folders are
// looked up only for a row that could join one.
void JoinTwinsLocked(Engine& e, const registry::State& st, wire::Agents& agents) {
  std::map<std::string, std::string> by_folder;
  JoinedIDs& joined = StateOf(e).joined;
  joined.clear();
  JoinDeclaredTwins(agents.agents, [&](const std::string& agent_id) {
    std::set<std::string> out;
    for (const auto& [id, s] : st.Sessions) {
      if (s == nullptr || s->AgentID != agent_id || s->Cwd.empty()) continue;
      auto [it, fresh] = by_folder.try_emplace(s->Cwd);
      if (fresh) it->second = e.ScopeOf(s->Cwd);
      out.insert(it->second);
    }
    return out;
  }, &joined);
}

// The rows a let-go sessions topic leaves behind, for the next topic to be
// assigned over.
std::vector<wire::Session> TakeSpareRows(SpareSessionRows& spare) {
  std::lock_guard lock(spare.mu);
  if (spare.builds_since_tick < kSpareRowsBurst) ++spare.builds_since_tick;
  return std::exchange(spare.rows, {});
}

// Thousands of rows are thousands of small blocks, which the allocator
// would otherwise keep.
void FreeRows(std::vector<wire::Session> rows) {
  const size_t n = rows.size();
  rows = {};
  if (n >= 1000) (void)::malloc_trim(0);
}

// The topic, which hands its rows to spare when the last holder lets it go.
std::shared_ptr<const wire::Sessions> Recycling(wire::Sessions&& t,
                                                std::shared_ptr<SpareSessionRows> spare) {
  return std::shared_ptr<const wire::Sessions>(
      new wire::Sessions(std::move(t)), [spare = std::move(spare)](const wire::Sessions* p) {
        // Made non-const above, so the rows may be taken.
        std::unique_ptr<wire::Sessions> own(const_cast<wire::Sessions*>(p));
        std::vector<wire::Session> rows = std::move(own->sessions);
        {
          std::lock_guard lock(spare->mu);
          const bool burst = spare->builds_since_tick >= kSpareRowsBurst;
          if (burst && rows.size() > spare->rows.size()) std::swap(rows, spare->rows);
        }
        // Whatever rows are left over are freed here, outside the lock.
        FreeRows(std::move(rows));
      });
}

// Records each runtime's billing answer in asked.
void ApplyPricesLocked(Engine& e, wire::Sessions& sessions,
                       const sessioncost::SessionPrices* prices,
                       std::map<std::string, std::pair<std::string, std::string>>& asked) {
  sessioncost::ApplySessionPrices(sessions.sessions, prices,
                                  [&e, &asked](const std::string& rt) {
                                    auto answer = topics::runtimes::BillingBasisLocked(e, rt);
                                    asked.insert_or_assign(rt, answer);
                                    return answer;
                                  });
}

void ApplyPricesLocked(Engine& e, wire::Sessions& sessions, const FastInputs& f) {
  std::map<std::string, std::pair<std::string, std::string>> asked;
  ApplyPricesLocked(e, sessions, MemoOf(f).prices.get(), asked);
}

// Whether the kept sessions topic is what pricing and placing the book's
// rows would give now: the same prices, the same billing answers and the
// same place for every row.
bool KeptStillReadsLocked(Engine& e, const KeptRows& kept,
                          const std::shared_ptr<const sessioncost::SessionPrices>& prices) {
  // A full build prices the rows afresh: equal prices serve as well.
  if (prices != kept.prices && (!prices || !kept.prices || !(*prices == *kept.prices))) {
    return false;
  }
  for (const auto& [rt, answer] : kept.billing) {
    if (topics::runtimes::BillingBasisLocked(e, rt) != answer) return false;
  }
  std::shared_ptr<const places::WhereIndex> w = places::WhereIndexLocked(e);
  for (const wire::Session& s : kept.sessions->sessions) {
    if (w ? !(s.where == w->Of(s.repositories)) : s.where.has_value()) return false;
  }
  return true;
}

}  // namespace

size_t LetSpareRowsGo(SpareSessionRows& spare) {
  std::vector<wire::Session> rows;
  {
    std::lock_guard lock(spare.mu);
    rows = std::exchange(spare.rows, {});
    spare.builds_since_tick = 0;
  }
  const size_t n = rows.size();
  FreeRows(std::move(rows));
  return n;
}

AgentRows AgentsLocked(Engine& e, Time now, const wire::Runtimes* rt,
                       const registry::BySession<wire::PendingWork>& pending, FastInputs& f,
                       const UnreadCounts* unread, std::shared_ptr<registry::Book> keep) {
  registry::Registry* reg = e.Reg();
  std::shared_ptr<const registry::State> st =
      reg ? reg->Model().Snapshot() : std::make_shared<const registry::State>();
  // The whole-life tallies need the record and the index only: when the
  // memo has no prices yet they are read, and the sessions bound to no
  // agent priced, while the book is made.
  const prices::Table* table = &e.Prices();
  // The memo's prices of every session serve the fast paths of a
  // maintainer's later builds. With none running (a one-shot), only the
  // rows this build sends are priced, from the files their tokens were
  // counted from, and nothing is kept for later.
  const bool rows_only = !MemoOf(f).prices && !e.Needs().MaintainerRunning();
  Beside<PricedAhead> beside(
      "the session tallies", !MemoOf(f).prices && !rows_only,
      [&e, st, table, now] { return PriceAheadLocked(e, *st, *table, now); });
  const std::function<PricedAhead()> tallies = [&] {
    std::optional<PricedAhead> got = beside.Take();
    return got ? std::move(*got) : PriceAheadLocked(e, *st, *table, now);
  };
  std::optional<std::vector<std::pair<const wire::Tokens*, txindex::StatePtr>>> counted;
  if (!MemoOf(f).tok) {
    RowsMemo memo = MemoOf(f);
    TokenTables t = TokensLocked(e, *st, rows_only);
    memo.tok = std::move(t.tok);
    memo.threads = std::move(t.threads);
    if (rows_only) counted = std::move(t.files);
    KeepMemo(f, std::move(memo));
  }
  registry::BuildInputs in = RowInputsLocked(e, now, *st, rt, pending, f, unread);
  StateOf(e).row_builds.fetch_add(1);
  std::shared_ptr<registry::Book> book;
  if (keep && keep->Refresh(st, std::move(in))) {
    book = std::move(keep);
  } else {
    book = std::make_shared<registry::Book>(registry::NewBook(st, std::move(in)));
  }
  AgentRows out;
  out.deadlines = book->Deadlines();
  KeptRows& kept = StateOf(e).kept;
  const bool same_book = kept.rows_only == rows_only && kept.generation == book->Generation() && kept.agents &&
                         kept.sessions;
  // A rows-only build's prices, from today's tallies of the rows it sends.
  // They depend on the rows' sessions and the agents alone, which the same
  // book gives again, so they are worked out once.
  std::shared_ptr<const sessioncost::SessionPrices> row_prices;
  const auto price_rows = [&](const wire::Agents& agents, const std::vector<wire::Session>& rows) {
    Tallies of_rows =
        counted ? RowTallies(*st, MemoOf(f).tok, *counted, rows) : WholeLifeTalliesLocked(e, *st);
    return PriceOnlyLocked(e, now, *st, agents, std::move(of_rows), rows);
  };
  if (same_book) {
    // The rows the book would give are the kept ones: priced again, they
    // are shared when the prices, billing answers and places come out the
    // same, rather than copied out of the book anew.
    std::shared_ptr<const sessioncost::SessionPrices> prices;
    if (rows_only) {
      row_prices = price_rows(*kept.agents, kept.sessions->sessions);
      prices = row_prices;
    } else {
      PriceRowsLocked(e, now, *st, *kept.agents, f, tallies);
      prices = MemoOf(f).prices;
    }
    if (KeptStillReadsLocked(e, kept, prices)) {
      out.agents = kept.agents;
      out.sessions = kept.sessions;
      out.book = std::move(book);
      return out;
    }
  }
  kept = {};  // its rows go spare once the last build lets them go
  std::shared_ptr<SpareSessionRows> spare = StateOf(e).spare_rows;
  auto [agents, sessions] = book->Topics(TakeSpareRows(*spare));
  JoinTwinsLocked(e, *st, agents);
  if (rows_only) {
    const std::shared_ptr<const sessioncost::SessionPrices> prices =
        row_prices ? std::move(row_prices) : price_rows(agents, sessions.sessions);
    std::map<std::string, std::pair<std::string, std::string>> asked;
    ApplyPricesLocked(e, sessions, prices.get(), asked);
    places::PlaceSessionsLocked(e, sessions);
    out.agents = std::make_shared<const wire::Agents>(std::move(agents));
    out.sessions = Recycling(std::move(sessions), std::move(spare));
    book->Lend(out.sessions);
    kept.rows_only = true;
    kept.generation = book->Generation();
    kept.agents = out.agents;
    kept.sessions = out.sessions;
    kept.prices = prices;
    kept.billing = std::move(asked);
    out.book = std::move(book);
    return out;
  }
  PriceRowsLocked(e, now, *st, agents, f, tallies);
  ApplyPricesLocked(e, sessions, MemoOf(f).prices.get(), kept.billing);
  places::PlaceSessionsLocked(e, sessions);
  out.agents = std::make_shared<const wire::Agents>(std::move(agents));
  out.sessions = Recycling(std::move(sessions), std::move(spare));
  book->Lend(out.sessions);
  kept.generation = book->Generation();
  kept.agents = out.agents;
  kept.sessions = out.sessions;
  kept.prices = MemoOf(f).prices;
  out.book = std::move(book);
  return out;
}

AgentRecordRows AgentsByRecordLocked(Engine& e, Time now, FastInputs& f,
                                     const registry::BookUpdate& u) {
  AgentRecordRows out;
  if (!f.book || !MemoOf(f).tok) return out;
  registry::Registry* reg = e.Reg();
  std::shared_ptr<const registry::State> st =
      reg ? reg->Model().Snapshot() : std::make_shared<const registry::State>();
  registry::BuildInputs in =
      RowInputsLocked(e, now, *st, f.Held<wire::Runtimes>().get(), PendingOf(f), f, f.unread.get());
  auto [changes, ok] = f.book->Update(st, std::move(in), u);
  out.changes = std::move(changes);
  if (!ok) return out;
  StateOf(e).row_record_builds.fetch_add(1);
  std::shared_ptr<SpareSessionRows> spare = StateOf(e).spare_rows;
  auto [agents, sessions] = f.book->Topics(TakeSpareRows(*spare));
  JoinTwinsLocked(e, *st, agents);
  PriceRowsLocked(e, now, *st, agents, f);
  ApplyPricesLocked(e, sessions, f);
  places::PlaceSessionsLocked(e, sessions);
  out.agents = std::make_shared<const wire::Agents>(std::move(agents));
  out.sessions = Recycling(std::move(sessions), std::move(spare));
  f.book->Lend(out.sessions);
  out.ok = true;
  return out;
}

std::pair<std::shared_ptr<const wire::Agents>, std::shared_ptr<const wire::Sessions>>
FastRowsLocked(Engine& e, Time now, const FastInputs& f) {
  StateOf(e).work_repos = WorkReposOf(f);
  FastInputs scratch = f;  // AgentsLocked fills the memo tables of its own copy
  AgentRows rows =
      AgentsLocked(e, now, f.Held<wire::Runtimes>().get(), PendingOf(f), scratch, f.unread.get());
  std::shared_ptr<const AgentSpends> spend = AgentSpendOf(f);
  if (!spend || !rows.agents) return {rows.agents, rows.sessions};
  auto agents = std::make_shared<wire::Agents>(*rows.agents);
  for (auto& a : agents->agents) {
    auto it = spend->find(a.id);
    if (it != spend->end()) a.spend = it->second;
  }
  return {std::move(agents), rows.sessions};
}

}  // namespace kesh::topics::agents
