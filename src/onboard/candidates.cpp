#include "onboard/candidates.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "base/os/env.h"
#include "base/path.h"
#include "base/strings.h"
#include "hooks/declarations.h"
#include "integrate/charters.h"
#include "onboard/canonical.h"
#include "repos/keep_out.h"
#include "repos/scratch.h"
#include "platform/dirs.h"
#include "registry/model.h"

namespace kesh::onboard {

namespace {

bool IsCandidateFolder(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsCheckout(const std::string& p) {
  struct stat st {};
  return ::lstat(path::Join(p, ".git").c_str(), &st) == 0;
}

bool SameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool IsHiddenData(const std::string& p) {
  for (const std::string& root : HiddenDataRoots()()) {
    if (p == root || p.starts_with(root + "/")) return true;
  }
  return false;
}

bool DefaultIsTemporary(std::string_view p) {
  if (outputs::IsScratch(p)) return true;
  const std::string tmp = GetenvOr("TMPDIR", "");
  const std::string root = path::Clean(tmp.empty() ? "/tmp" : tmp);
  if (root.empty() || root == "." || root == "/") return false;
  const std::string clean = path::Clean(p);
  return clean == root || clean.starts_with(root + "/");
}

// The evidence of an existing checkout, or why there is none.
void EvidenceFor(Candidate& c) {
  if (outputs::KeepOut(c.Path)) return;
  if (!IsCandidateFolder(c.Path)) {
    c.Excluded = std::string(kExcludedGone);
    return;
  }
  if (!IsCheckout(c.Path)) {
    c.Excluded = std::string(kExcludedNotRepo);
    return;
  }
  c.Declared = DeclaredIn(c.Path);
  c.Charters = static_cast<int64_t>(integrate::FindCharters({c.Path}).size());
  c.Preselected = c.Declared > 0;
}

int Rank(const Candidate& c) {
  if (!c.Excluded.empty()) return 2;
  return c.Preselected ? 0 : 1;
}

bool Before(const Candidate& a, const Candidate& b) {
  const int ra = Rank(a), rb = Rank(b);
  if (ra != rb) return ra < rb;
  if (ra == 0) {
    if (a.Declared != b.Declared) return a.Declared > b.Declared;
    if (a.Sessions != b.Sessions) return a.Sessions > b.Sessions;
  } else if (ra == 1 && a.LastActivity != b.LastActivity) {
    return a.LastActivity > b.LastActivity;
  }
  return a.Path < b.Path;
}

struct Group {
  std::vector<std::string> raw;
  int64_t sessions = 0;
  int64_t ours = 0;
  Time last{};
};

}  // namespace

const std::vector<std::string_view>& ExcludedOrder() {
  static const std::vector<std::string_view> order = {
      kExcludedTemporary, kExcludedHidden, kExcludedOwn, kExcludedNotRepo, kExcludedGone};
  return order;
}

std::string ExcludedPhrase(std::string_view reason) {
  static const std::map<std::string_view, std::string_view> phrases = {
      {kExcludedTemporary, "in temporary directories"},
      {kExcludedHidden, "in hidden data directories (~/.local/share, ~/.cache, ~/.local/state)"},
      {kExcludedOwn, "in Kesh's own usage-cache sessions"},
      {kExcludedNotRepo, "in directories that are not repositories"},
      {kExcludedGone, "in directories no longer on disk"},
  };
  auto it = phrases.find(reason);
  return it == phrases.end() ? std::string(reason) : std::string(it->second);
}

std::function<std::vector<std::string>()>& HiddenDataRoots() {
  static std::function<std::vector<std::string>()> fn = [] {
    const std::string home = platform::HomeDir();
    if (home.empty()) return std::vector<std::string>{};
    return std::vector<std::string>{path::Join(home, ".local", "share"), path::Join(home, ".cache"),
                                    path::Join(home, ".local", "state")};
  };
  return fn;
}

std::function<bool(std::string_view)>& IsTemporary() {
  static std::function<bool(std::string_view)> fn = DefaultIsTemporary;
  return fn;
}

std::function<std::string(std::string_view)>& CandidateCanonical() {
  static std::function<std::string(std::string_view)> fn = [](std::string_view p) {
    return Canonical(p);
  };
  return fn;
}

int64_t DeclaredIn(const std::string& p) {
  auto [file, found] = hooks::ConfigPathFor(p);
  if (!found || !SameFile(file, path::Join(p, ".kesh", "agent.toml"))) return 0;
  return static_cast<int64_t>(hooks::ReadDeclarations(p).size());
}

std::vector<Candidate> Candidates(const registry::State* state, std::string_view cwd, Time now) {
  return Candidates(state, cwd, now, CandidateCanonical());
}

std::vector<FolderTally> TallyFolders(const registry::State* state) {
  std::vector<FolderTally> out;
  if (state == nullptr) return out;
  std::unordered_map<std::string_view, size_t> at;
  for (const auto& [id, s] : state->Sessions) {
    if (s == nullptr || s->Cwd.empty()) continue;
    auto [it, fresh] = at.try_emplace(s->Cwd, out.size());
    if (fresh) out.push_back(FolderTally{.Raw = s->Cwd});
    FolderTally& t = out[it->second];
    if (state->Ours.contains(s->NativeID) || state->Ours.contains(s->ID)) {
      ++t.Ours;
      continue;
    }
    ++t.Sessions;
    t.Last = std::max(t.Last, s->StartedAt);
  }
  return out;
}

std::vector<Candidate> Candidates(const registry::State* state, std::string_view cwd, Time,
                                  const std::function<std::string(std::string_view)>& canonical) {
  return CandidatesOf(TallyFolders(state), cwd, canonical);
}

std::vector<Candidate> CandidatesOf(const std::vector<FolderTally>& tallies, std::string_view cwd,
                                    const std::function<std::string(std::string_view)>& canonical) {
  std::unordered_map<std::string, std::string> canon;
  std::vector<std::string> keys;
  std::unordered_map<std::string, Group> groups;
  auto group_of = [&](const std::string& raw) -> Group* {
    auto it = canon.find(raw);
    const bool first = it == canon.end();
    if (first) it = canon.emplace(raw, canonical(raw)).first;
    if (it->second.empty()) return nullptr;
    auto [g, fresh] = groups.try_emplace(it->second);
    if (fresh) keys.push_back(it->second);
    // Each spelling once: the spellings are only asked whether one is
    // temporary.
    if (first) g->second.raw.push_back(raw);
    return &g->second;
  };
  if (!cwd.empty()) group_of(std::string(cwd));
  for (const FolderTally& t : tallies) {
    Group* g = group_of(t.Raw);
    if (g == nullptr) continue;
    g->ours += t.Ours;
    g->sessions += t.Sessions;
    g->last = std::max(g->last, t.Last);
  }
  std::vector<Candidate> out;
  out.reserve(keys.size());
  for (const std::string& key : keys) {
    const Group& g = groups[key];
    Candidate c{.Path = key, .Sessions = g.sessions, .LastActivity = g.last};
    const bool temporary = IsTemporary()(key) || std::ranges::any_of(g.raw, [](const std::string& r) {
                             return IsTemporary()(r);
                           });
    if (temporary) {
      c.Excluded = std::string(kExcludedTemporary);
    } else if (IsHiddenData(key)) {
      c.Excluded = std::string(kExcludedHidden);
    } else if (g.sessions == 0 && g.ours > 0) {
      c.Excluded = std::string(kExcludedOwn);
    } else {
      EvidenceFor(c);
    }
    out.push_back(std::move(c));
  }
  std::ranges::stable_sort(out, Before);
  return out;
}

Candidate CandidateFor(std::string_view p) {
  Candidate c{.Path = CandidateCanonical()(p), .Added = true};
  EvidenceFor(c);
  return c;
}

PickedEvidence PickEvidence(std::string_view p) {
  PickedEvidence e;
  e.path = CandidateCanonical()(p);
  e.ok = !e.path.empty() && IsCandidateFolder(e.path) && IsCheckout(e.path);
  if (e.ok) e.declared = DeclaredIn(e.path);
  return e;
}

Ticks PreTick(const std::vector<Candidate>& offered, const Selection& selection) {
  Ticks ticks;
  ticks.reserve(offered.size());
  for (const Candidate& c : offered) {
    const std::string path = Canonical(c.Path);
    auto same = [&](const std::string& p) { return Canonical(p) == path; };
    if (std::ranges::any_of(selection.selected, [&](const Confirmed& s) { return same(s.path); })) {
      ticks.push_back(true);
    } else if (std::ranges::any_of(selection.declined,
                                   [&](const DeclinedRepo& d) { return same(d.path); })) {
      ticks.push_back(false);
    } else {
      ticks.push_back(c.Preselected);
    }
  }
  return ticks;
}

}  // namespace kesh::onboard
