/*
 * Works out which agents are declared and which recorded declarations have ended. ScanDeclarations
 * takes one registry snapshot, reads the declaration files that govern the sessions' folders,
 * folds duplicates in favour of a primary checkout, finds the file declarations that are gone, and
 * then places the built-in agents. Nothing is written to the registry here; the result carries the
 * snapshot it was judged against. Doubt travels as known or settled being false, and such an
 * answer never ends a declaration. Only the hooks and the memo of primary checkouts last from one
 * scan to the next.
 */
#include "engine/declarations.h"
#include "engine/scan/scan_steps.h"

#include "repos/checkout_resolver.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/path.h"
#include "base/stages.h"
#include "base/strings.h"
#include "builtins/builtins.h"
#include "gitenv/gitenv.h"
#include "gitkey/gitkey.h"
#include "hooks/binding.h"
#include "repos/scratch.h"
#include "registry/ids.h"
#include "registry/store.h"

namespace kesh::engine {
namespace declarations_internal {

// An empty filter keeps nothing out; it is tested first because calling an empty std::function
// throws.
bool KeptOut(const KeepOutFn& keep_out, const std::string& p) { return keep_out && keep_out(p); }

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// The cleaned git environment with a fixed locale (git's messages are read)
// and no prompt or optional lock: the folder comes from a session's working
// folder, not from the owner at a terminal.
std::vector<std::string> PrimaryGitEnv() {
  std::vector<std::string> env;
  // An inherited LC_ALL is dropped so that the one added below is the only entry; with two, which
  // one git sees would be uncertain.
  for (std::string& e : gitenv::CheckoutEnv())
    if (!e.starts_with("LC_ALL=")) env.push_back(std::move(e));
  env.push_back("LC_ALL=C");
  return env;
}

// The repository folder of a declarations file (<repository>/.kesh/agent.toml).
std::string RepositoryOf(const std::string& declared_in) {
  // For /r/app/.kesh/agent.toml the first Dir gives /r/app/.kesh and the second /r/app.
  return path::Dir(path::Dir(declared_in));
}

}  // namespace declarations_internal

using declarations_internal::Blank;
using declarations_internal::KeptOut;

// ---- Declaration ends --------------------------------------------------------

DeclarationSeams PassSeams(hooks::StandingPass& pass, ResolveRepositoryFn resolve) {
  DeclarationSeams s;
  s.names = [&pass](const std::string& p) { return pass.Names(p); };
  s.scope = [resolve = std::move(resolve)](const std::string& folder) -> ScopeAnswer {
    // Having no resolver or no repository returns known as false, which callers must tell apart
    // from a repository whose scope is empty.
    if (!resolve) return {};
    std::optional<RepositoryRef> repo = resolve(folder);
    if (!repo) return {};
    return {registry::AgentScope(&*repo), true};
  };
  s.stands = [&pass](const std::string& p, const std::string& name) {
    return pass.Stands(p, name);
  };
  return s;
}

// The checks run from cheap to costly, and each may settle the matter: the filter, the file's
// names, the id that name yields now, and last whether the declaration stands.
OnDisk DeclarationOnDisk(const std::string& id, const std::string& declared_in,
                         const DeclarationSeams& seams, const KeepOutFn& keep_out) {
  if (KeptOut(keep_out, declared_in)) return {};
  Result<std::vector<std::string>> names = seams.names(declared_in);
  // Only a missing file proves absence. A read or parse error leaves known false, so a file broken
  // halfway through an edit ends nothing.
  if (!names) return {.present = false, .known = HasCode(names.error(), Code::kNotFound)};
  const auto [slug, id_scope] = registry::SplitAgentID(id);
  // Names are compared through the id they yield without a scope, so a spelling that gives the
  // same slug still matches. found keeps the file's own spelling for the calls below.
  const std::string want = registry::AgentIDUnscoped(slug);
  auto found = std::find_if(names->begin(), names->end(), [&](const std::string& n) {
    return registry::AgentIDUnscoped(n) == want;
  });
  if (found == names->end()) return {.present = false, .known = true};
  ScopeAnswer scope = seams.scope(path::Dir(declared_in));
  // A scoped id cannot be checked without its repository's scope. An id without a scope can, and
  // goes on with an empty one.
  if (!scope.known && !id_scope.empty()) return {};
  // The id is rebuilt from what is on disk now. If the repository's scope went from acme-app to
  // acme-web, the same name yields another id and the recorded one is absent.
  if (registry::AgentID(scope.known ? scope.scope : "", *found) != id) {
    return {.present = false, .known = true};
  }
  hooks::Standing s = seams.stands(declared_in, *found);
  return {.present = s.stands, .known = s.known};
}

std::map<std::string, std::string> FileEndingAnswers(const registry::State& st,
                                                     std::span<const hooks::Declaration> produced,
                                                     const DeclarationSeams& seams,
                                                     const KeepOutFn& keep_out) {
  std::set<std::string> ids;
  for (const hooks::Declaration& d : produced)
    if (!builtins::IsCharter(d.DeclaredIn)) ids.insert(registry::AgentID(d.Scope, d.Name));
  std::map<std::string, std::string> ended;
  for (const auto& [id, a] : st.Agents) {
    // Skips agents that are not declared, built-ins, which BuiltInEndingAnswers judges, and ids
    // this scan produced again.
    if (!a->Declared || builtins::IsCharter(a->DeclaredIn) || ids.contains(id)) continue;
    // A blank path leaves no file to ask, so the declaration counts as gone at once.
    bool gone = Blank(a->DeclaredIn);
    if (!gone) {
      OnDisk on = DeclarationOnDisk(id, a->DeclaredIn, seams, keep_out);
      gone = !on.present && on.known;
    }
    if (gone) ended[id] = a->DeclaredIn;
  }
  return ended;
}

bool BuiltInHold::Keeps(const std::string& id, const KeepOutFn& keep_out) const {
  if (all) return true;
  auto it = roots.find(id);
  // With no root on record for this id, any unplaced root or skipped folder might have been its
  // own, so one of either is enough to keep it.
  if (it == roots.end() || it->second.empty()) return !unplaced.empty() || kept_out;
  // With roots on record only those count. An id placed at /r is not kept because /x is unplaced.
  for (const std::string& root : it->second) {
    if (unplaced.contains(root)) return true;
    if (kept_out && KeptOut(keep_out, root)) return true;
  }
  return false;
}

BuiltInEnds BuiltInEndingAnswers(const registry::State& st,
                                 std::span<const hooks::Declaration> produced,
                                 const BuiltInHold& hold, const KeepOutFn& keep_out) {
  std::set<std::string> ids;
  // File declarations count here too, so an id that a file now declares is neither ended nor
  // listed as kept.
  for (const hooks::Declaration& d : produced) ids.insert(registry::AgentID(d.Scope, d.Name));
  BuiltInEnds out;
  for (const auto& [id, a] : st.Agents) {
    if (!a->Declared || !builtins::IsCharter(a->DeclaredIn) || ids.contains(id)) continue;
    if (hold.Keeps(id, keep_out)) {
      out.kept.push_back(id);
    } else {
      out.ended[id] = a->DeclaredIn;
    }
  }
  return out;
}

// ---- Primary checkouts -------------------------------------------------------

PrimaryAnswer IsPrimaryCheckout(const std::string& declared_in, const gitenv::Runner& run) {
  using std::chrono::steady_clock;
  const std::string repo = declarations_internal::RepositoryOf(declared_in);
  const steady_clock::time_point deadline = steady_clock::now() + kPrimaryCheckoutDeadline;
  std::string dirs[2];
  bool failed = false;
  const char* const asks[2] = {"--git-dir", "--git-common-dir"};
  for (int i = 0; i < 2; ++i) {
    // The second run gets only what the first left: after 2900 ms of the 3000 ms, 100 ms remain. A
    // run with nothing left is not started and counts as a failure.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      failed = true;
      break;
    }
    gitenv::Command cmd;
    // The folder comes from a session's working folder.
    cmd.argv = gitenv::CheckoutArgv(repo, {"rev-parse", asks[i]});
    cmd.env = declarations_internal::PrimaryGitEnv();
    cmd.deadline = left;
    cmd.out_cap = 64 << 10;
    Result<gitenv::Output> got = run(cmd);
    if (!got) {
      // This answer is final even when the first question failed, which is why a failure goes on
      // to the second question instead of returning.
      if (Is(gitenv::Classify(std::move(got).error()), gitenv::kErrNotARepository)) {
        return {.primary = true, .known = true};
      }
      failed = true;
      continue;
    }
    dirs[i] = std::string(TrimSpace(got->out));
    if (dirs[i].empty()) failed = true;
  }
  if (failed) return {};
  // A relative answer is relative to the repository folder, so .git becomes repo/.git. In a linked
  // worktree the git directory lies under the common directory's worktrees folder, so the two
  // differ and the checkout is not primary.
  for (std::string& d : dirs) d = path::IsAbs(d) ? path::Clean(d) : path::Join(repo, d);
  // git prints one of the two with links resolved and the other relative to
  // the folder as given, so a checkout reached through a link must still
  // compare equal to itself.
  return {.primary = hooks::SamePath(dirs[0], dirs[1]), .known = true};
}

std::string CheckoutKey(const std::string& declared_in) {
  const std::string repo = declarations_internal::RepositoryOf(declared_in);
  std::optional<gitkey::Loc> loc = gitkey::Walk(repo);
  // An empty key never matches in PrimaryMemo, so such a file is asked about on every lookup.
  if (!loc) return "";
  return repo + loc->Key;
}

PrimaryMemo::PrimaryMemo(AskFn ask, KeyFn key, const Clock& clock, Duration ttl)
    : ask_(std::move(ask)), key_(std::move(key)), clock_(clock), ttl_(ttl) {}

PrimaryAnswer PrimaryMemo::Resolve(const std::string& declared_in) {
  // The key is taken before asking. If the git state changes while git runs, the older key is
  // stored, and the next lookup sees a mismatch and asks again.
  const std::string key = key_(declared_in);
  const Time now = clock_.Now();
  PrimaryAnswer out;
  auto it = entries_.find(declared_in);
  if (it != entries_.end()) {
    // Marked on stale entries too, so an answer that is still looked up is not swept while git
    // cannot tell.
    it->second.seen = now;
    if (!key.empty() && key == it->second.key && now - it->second.at < ttl_) {
      // The entry was just marked as seen, so the sweep cannot erase it and the iterator stays
      // valid for the return.
      Sweep(now);
      return {.primary = it->second.primary, .known = true};
    }
  }
  PrimaryAnswer asked = ask_(declared_in);
  if (asked.known) {
    entries_[declared_in] = Entry{asked.primary, key, now, now};
    out = asked;
  } else if (it != entries_.end()) {
    // The old answer is returned but its time and key are left alone, so the next lookup does not
    // take it as fresh.
    out = {.primary = it->second.primary, .known = true};
  }
  Sweep(now);
  return out;
}

void PrimaryMemo::Sweep(Time now) {
  if (now - swept_at_ < ttl_) return;
  swept_at_ = now;
  // With a ttl of 15 minutes, a sweep at 12:00 drops an entry last seen at 11:29 and keeps one
  // seen at 11:30.
  std::erase_if(entries_, [&](const auto& e) { return e.second.seen < now - 2 * ttl_; });
}

// ---- The scan ----------------------------------------------------------------

std::vector<hooks::Declaration> PreferPrimaryDeclaration(
    const std::vector<hooks::Declaration>& decls,
    const std::function<PrimaryAnswer(const std::string& declared_in)>& primary) {
  // The map sorts by key, so the order of first appearance is kept separately and decides the
  // order of the result.
  std::vector<std::string> order;
  std::map<std::string, std::vector<const hooks::Declaration*>> groups;
  for (const hooks::Declaration& d : decls) {
    std::string key = d.Scope;
    // The zero byte keeps scope and name apart; without it a with bc and ab with c would share a
    // group.
    key.push_back('\0');
    key += hooks::NameKey(d.Name);
    auto [it, fresh] = groups.try_emplace(key);
    if (fresh) order.push_back(key);
    it->second.push_back(&d);
  }
  std::vector<hooks::Declaration> out;
  out.reserve(order.size());
  for (const std::string& key : order) {
    const std::vector<const hooks::Declaration*>& members = groups[key];
    const hooks::Declaration* best = members.front();
    bool best_primary = primary(best->DeclaredIn).primary;
    for (size_t i = 1; i < members.size(); ++i) {
      PrimaryAnswer a = primary(members[i]->DeclaredIn);
      // The first primary member wins and later ones do not replace it. With A in a worktree and B
      // and C primary, B is chosen and A and C go to AlsoDeclaredIn.
      if (a.known && a.primary && !best_primary) {
        best = members[i];
        best_primary = true;
      }
    }
    hooks::Declaration chosen = *best;
    if (members.size() > 1) {
      std::vector<std::string> also;
      for (const hooks::Declaration* m : members)
        if (m->DeclaredIn != best->DeclaredIn) also.push_back(m->DeclaredIn);
      std::sort(also.begin(), also.end());
      // unique removes only neighbouring duplicates, so it depends on the sort before it.
      also.erase(std::unique(also.begin(), also.end()), also.end());
      chosen.AlsoDeclaredIn = std::move(also);
    }
    out.push_back(std::move(chosen));
  }
  return out;
}

DeclarationScan DeclareBuiltIns(std::vector<hooks::Declaration> folded,
                                const std::set<std::string>& held,
                                const std::vector<std::string>& folders, hooks::StandingPass& pass,
                                const PlaceBuiltInRootFn& place, std::string_view plugin_dir) {
  DeclarationScan out;
  out.decls = std::move(folded);
  std::set<std::string> handled;
  for (const std::string& folder : folders) {
    const std::string root = pass.CheckoutRoot(folder);
    // Several folders can share one checkout root; each root is placed once, and a folder without
    // a root is passed over.
    if (root.empty() || !handled.insert(root).second) continue;
    PlaceAnswer placed = place(root);
    if (!placed.repo) {
      // A root known to have no repository is simply skipped. An unsettled one is recorded so that
      // BuiltInHold can keep the built-ins placed there earlier.
      if (!placed.settled) out.unplaced.insert(root);
      continue;
    }
    const std::string scope = registry::AgentScope(&*placed.repo);
    if (scope.empty()) continue;
    const std::vector<builtins::Local> here = builtins::Here(
        [&](std::string_view name) { return held.contains(registry::AgentID(scope, name)); });
    for (const builtins::Local& b : here) {
      const std::string id = registry::AgentID(scope, b.Name);
      // Two checkouts of one repository, /r and /r-wt, give the same id: the first adds the
      // declaration and the home, the second only its root.
      auto [roots, first] = out.roots.try_emplace(id);
      if (first) {
        hooks::Declaration d = hooks::BuiltInDeclaration(*b.agent, plugin_dir, scope);
        // The local name replaces the built-in's own, so the declaration yields the same id that
        // keys roots and homes.
        d.Name = b.Name;
        out.decls.push_back(std::move(d));
        out.homes[id] = placed.repo->id;
      }
      roots->second.push_back(root);
    }
  }
  return out;
}

// ---- On the engine -------------------------------------------------------------

struct DeclarationsState {
  DeclarationHooks hooks;
  std::unique_ptr<PrimaryMemo> primary;  // made by the first scan that needs it
};

void EngineScans::SetDeclarationHooks(DeclarationHooks h) {
  if (!scan_->decls) scan_->decls = std::make_shared<DeclarationsState>();
  scan_->decls->hooks = std::move(h);
}

PlaceAnswer EngineScan::PlaceBuiltInRoot(const std::string& root) const {
  if (!n_.resolve_repository) {
    // Without a given resolver, PlaceCheckout itself reports whether the root was settled, so a
    // settled answer may also hold no repository.
    outputs::CheckoutPlace placed = outputs::PlaceCheckout(root);
    return {.repo = std::move(placed.repo), .settled = placed.placed};
  }
  // A given resolver cannot tell "no repository" from "git failed": only a
  // repository found settles the root, so a built-in is never ended on a
  // guess.
  std::optional<RepositoryRef> repo = n_.resolve_repository(root);
  if (!repo) return {};
  return {.repo = std::move(repo), .settled = true};
}

DeclarationScan EngineScan::ScanDeclarations(hooks::StandingPass& pass) {
  if (!s_.decls) s_.decls = std::make_shared<DeclarationsState>();
  DeclarationsState& ds = *s_.decls;
  const KeepOutFn& keep_out = n_.keep_out;

  // Without a registry the scan runs on an empty state: no folders to read and nothing to end.
  registry::Registry* reg = n_.registry;
  std::shared_ptr<const registry::State> st =
      reg ? reg->Model().Snapshot() : std::make_shared<const registry::State>();

  // Each working folder once, in byte order: many sessions share one, and
  // copying and sorting every session's took most of this step's work.
  std::unordered_set<std::string_view> distinct;
  // The set holds views into the snapshot's strings, so st must stay alive while it is used.
  distinct.reserve(st->Sessions.size());
  std::vector<std::string> cwds;
  for (const auto& [id, s] : st->Sessions)
    if (!s->Cwd.empty() && distinct.insert(s->Cwd).second) cwds.push_back(s->Cwd);
  // The order matters beyond neatness: when no member of a group is primary, the first one read is
  // chosen.
  std::sort(cwds.begin(), cwds.end());

  StageTimer reading("    declaration files");
  bool kept_out = false;
  // Places read and declarations taken. Working folders are kept apart: a
  // main checkout already read for a worktree's session is still a root of
  // its own, or its built-ins would lose that root and could end while it
  // is unplaced.
  std::set<std::string> seen;
  std::vector<std::string> roots;
  std::map<std::string, std::string> scopes;  // declaration folder → scope
  std::vector<hooks::Declaration> collected;
  for (const std::string& cwd : cwds) {
    // Scratch folders are passed over before the filter is asked, so they never set kept_out and
    // hold no built-in alive.
    if (outputs::IsScratch(cwd)) continue;
    if (KeptOut(keep_out, cwd)) {
      kept_out = true;
      continue;
    }
    roots.push_back(cwd);
    const std::string from = pass.ReadFrom(cwd);
    if (!seen.insert(from).second) continue;
    for (hooks::Declaration& d : hooks::ReadDeclarations(from)) {
      std::string key = d.DeclaredIn;
      // seen holds both places and declarations; the zero byte, which no path can contain, keeps
      // the two kinds from colliding.
      key.push_back('\0');
      key += d.Name;
      if (!seen.insert(std::move(key)).second) continue;
      const std::string folder = path::Dir(d.DeclaredIn);
      // Declarations from one folder share a single scope lookup.
      auto scope = scopes.find(folder);
      if (scope == scopes.end()) scope = scopes.emplace(folder, n_.scope_of(folder)).first;
      d.Scope = scope->second;
      collected.push_back(std::move(d));
    }
  }

  if (!ds.primary) {
    // The runner is captured when the memo is made, so a git hook must be set before the first
    // scan, while the other hooks are read on each scan.
    gitenv::Runner git = ds.hooks.git ? ds.hooks.git : gitenv::Runner(gitenv::RunLocal);
    ds.primary = std::make_unique<PrimaryMemo>(
        [git](const std::string& p) { return IsPrimaryCheckout(p, git); }, CheckoutKey, *n_.clock);
  }
  std::vector<hooks::Declaration> folded = PreferPrimaryDeclaration(
      collected, [&ds](const std::string& p) { return ds.primary->Resolve(p); });

  const DeclarationSeams seams = ds.hooks.scan_seams
                                     ? ds.hooks.scan_seams(pass)
                                     : engine::PassSeams(pass, n_.resolve_repository
                                                                     ? n_.resolve_repository
                                                                     : ResolveRepositoryFn(
                                                                           outputs::ResolveWorkingRepository));
  reading.Stop();
  StageTimer ending("    declaration ends");
  // Must run before folded is moved away and before held is filled, which leaves out the ids found
  // ended here.
  std::map<std::string, std::string> file_ends = FileEndingAnswers(*st, folded, seams, keep_out);
  ending.Stop();

  const std::string plugin_dir = n_.plugin_dir();
  // Without the plugin folder no built-in can be declared, but the file declarations and their
  // ends are still reported.
  if (plugin_dir.empty()) {
    DeclarationScan out;
    out.decls = std::move(folded);
    out.no_rulebook = true;
    out.st = std::move(st);
    out.file_ends = std::move(file_ends);
    return out;
  }

  std::set<std::string> held;
  for (const hooks::Declaration& d : folded) held.insert(registry::AgentID(d.Scope, d.Name));
  for (const auto& [id, a] : st->Agents) {
    if (!a->Declared) continue;
    auto [dir, built_in] = builtins::DeclaringDir(a->DeclaredIn);
    // A recorded file declaration that was not produced again but has not ended still holds its
    // id. Recorded built-ins are left out, so a built-in's earlier id does not count as held
    // against itself.
    if (!built_in && !file_ends.contains(id)) held.insert(id);
    if (dir.empty()) continue;
    if (KeptOut(keep_out, dir)) {
      kept_out = true;
    } else {
      // Folders from recorded declarations are walked too, so a repository with no session left
      // still gets its built-ins. They come after the working folders, which therefore decide the
      // home first.
      roots.push_back(dir);
    }
  }

  PlaceBuiltInRootFn place = ds.hooks.place_built_in_root
                                 ? ds.hooks.place_built_in_root
                                 : [this](const std::string& root) { return PlaceBuiltInRoot(root); };
  DeclarationScan out = DeclareBuiltIns(std::move(folded), held, roots, pass, place, plugin_dir);
  out.kept_out = kept_out;
  // Moved only now, because the loops and the ends above read the agents from this snapshot.
  out.st = std::move(st);
  out.file_ends = std::move(file_ends);
  return out;
}

}  // namespace kesh::engine
