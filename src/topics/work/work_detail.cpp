/*
 * Answers the detail read of one task and the extras read of the work board. For a task it loads
 * the stored detail, finds the assigned agent's declaring repository with its worktrees, and then
 * turns outputs, free text, recorded paths and checkpoints into one ordered, bounded list of
 * artifacts. The locations must be found before the artifacts, which are resolved against them.
 * Forge facts, main output, documents and standing are then added to the same detail, and a
 * deadline that has passed by the end replaces the whole answer with a failure.
 */
#include "topics/work/work_detail.h"

#include "platform/words.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <tuple>

#include <re2/re2.h>

#include "base/strings.h"
#include "base/url.h"
#include "builtins/builtins.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "engine/work_bridge.h"
#include "engine/family_needs.h"
#include "outputs/store.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "registry/store.h"
#include "repos/checkout_resolver.h"
#include "topics/work/detail_reads.h"
#include "repos/keep_out.h"
#include "topics/work/board_questions.h"
#include "topics/work/lease_runs.h"
#include "topics/work/observed_runs.h"
#include "topics/work/plan_docs.h"
#include "planview/documents.h"
#include "planview/inputs.h"
#include "topics/work/work.h"
#include "topics/work/standing.h"
#include "work/core/refs.h"
#include "work/core/repository.h"
#include "work/verbs.h"
#include "workbridge/repository_index.h"

namespace kesh::topics::work {

namespace {

namespace wdfs = std::filesystem;

constexpr std::string_view kWdGitHubHost = "github.com";
constexpr std::string_view kWdGitHubOrigin = "https://github.com";
// In bytes, applied separately to the reference, the title and the URL of a main output.
constexpr size_t kWdMainOutputBound = 4096;

// Plain range tests keep the answer independent of the locale, and a char with a negative value
// simply fails them.
bool wdAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool wdSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool wdAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Keeps empty pieces: "/a/" gives "", "a" and "", and an empty text gives one empty piece. Callers
// that count pieces rely on this or drop the empty ones themselves.
std::vector<std::string> wdSplit(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

std::string wdFileURL(const std::string& path) {
  // Percent-encode everything outside the unreserved set and "/".
  std::string out = "file://";
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The byte must be unsigned: the shift below then gives an index from 0 to 15 even for bytes
  // above 127. A space becomes %20, and each byte of a UTF-8 character is encoded on its own.
  for (unsigned char c : path) {
    if (wdAsciiAlnum(static_cast<char>(c)) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The canonical path, or none when it cannot be resolved.
std::optional<std::string> wdReal(const std::string& p) {
  std::error_code ec;
  wdfs::path r = wdfs::canonical(p, ec);
  if (ec) return std::nullopt;
  return r.string();
}

// Used for the owner and the repository name alike. "." and ".." consist of allowed characters but
// would change the path of the URL built from them, so they are refused by name.
bool wdOwnerPart(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return wdAsciiAlnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool wdDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The task_ref candidate of an issue or pull-request reference.
kesh::work::DetailArtifact wdForgeArtifact(const kesh::work::DetailRef& r, const detailLocations& loc) {
  // Starts as unresolved and becomes openable only when host, owner, name and number all pass. The
  // displayed reference keeps the repository as recorded, even when the lookup below borrows the
  // declaring one.
  kesh::work::DetailArtifact a;
  const bool pr = r.Kind == "pull_request";
  a.Kind = pr ? "pr" : "issue";
  a.Availability = "unresolved";
  a.Reason = "No supported forge URL can be established for this reference.";
  a.Source.Kind = "task_ref";
  a.Ref = r.Repo + "#" + r.ID;
  if (r.SeenAt != Time{}) a.At = r.SeenAt;
  std::string text = r.Repo.empty() ? loc.repo : r.Repo;
  const std::string prefix = std::string(kWdGitHubHost) + "/";
  // A short "owner/name" gets the host only when the declaring repository is on that host too.
  // With "a/b" recorded and "github.com/c/d" declaring, the text becomes "github.com/a/b" and
  // splits into the three parts needed below; in a repository elsewhere it stays at two and
  // remains unresolved.
  if (std::count(text.begin(), text.end(), '/') == 1 && loc.repo.starts_with(prefix)) text = prefix + text;
  const std::vector<std::string> parts = wdSplit(text, '/');
  if (parts.size() == 3 && EqualFold(parts[0], kWdGitHubHost) && wdDigits(r.ID) && wdOwnerPart(parts[1]) &&
      wdOwnerPart(parts[2])) {
    a.URL = std::string(kWdGitHubOrigin) + "/" + parts[1] + "/" + parts[2] + "/" + (pr ? "pull" : "issues") +
            "/" + r.ID;
    a.Availability = "openable";
    a.Reason.clear();
  }
  return a;
}

// Lower sorts first. This rank decides which artifacts survive the cap in resolveDetailArtifacts,
// so a question the task is waiting on comes before everything, followed by the outputs of a
// completion that still stands. A late, superseded or truncated completion drops its outputs to
// the last rank, where notes, descriptions and checkpoints also land.
int wdPriority(const kesh::work::DetailArtifact& a, const kesh::work::Detail& d) {
  const std::string& k = a.Source.Kind;
  if (k == "question_text") {
    if (d.Task.State == "waiting_for_human" && d.LatestQuestion && d.LatestQuestion->Status == "open") return 0;
    return 2;
  }
  if (k == "completion_output") {
    const auto& c = d.LatestCompletion;
    if (d.Task.State == "completed" && c && !c->Late && !c->Superseded && !c->EvidenceTruncated) return 1;
    return 5;
  }
  if (k == "task_ref") return 3;
  if (k == "recorded_path" || k == "observed_file") return 4;
  return 5;
}

}  // namespace

// ---- Free text ----

bool detailLooksLikeFile(std::string_view field) {
  // Two or more non-empty pieces are enough to pass. A single piece needs a name, a dot and an
  // extension of one to six ASCII letters or digits with at least one letter: "notes.md" passes,
  // "v1.25" fails because "25" has no letter, and ".env" fails because nothing precedes the dot.
  std::vector<std::string> pieces;
  for (std::string& p : wdSplit(field, '/'))
    if (!p.empty()) pieces.push_back(std::move(p));
  if (pieces.empty()) return false;
  if (pieces.size() >= 2) return true;
  const std::string& one = pieces[0];
  const size_t dot = one.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == one.size()) return false;
  const std::string_view ext = std::string_view(one).substr(dot + 1);
  if (ext.size() > 6) return false;
  if (!std::all_of(ext.begin(), ext.end(), wdAsciiAlnum)) return false;
  return std::any_of(ext.begin(), ext.end(), wdAsciiLetter);
}

// Works in two passes, URLs first and then words that look like paths, so URLs precede paths
// wherever they stand in the text. Both passes share one set of seen references, and a repeat
// keeps its first place.
std::vector<std::string> detailTextRefs(std::string_view text) {
  // Compiled once. The outer group is what FindAndConsume hands back, so it must enclose the whole
  // URL; whitespace, angle brackets, double quotes and backticks end a match.
  static const RE2 kURL(R"(((?i)[a-z][a-z0-9+.\-]*://[^\s<>"`]+))");
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto keep = [&](std::string s) {
    if (s.empty() || !seen.insert(s).second) return;
    out.push_back(std::move(s));
  };
  auto trailing = [](std::string_view s) {
    while (!s.empty() && std::string_view(".,;)]}").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return std::string(s);
  };
  {
    re2::StringPiece in(text.data(), text.size());
    re2::StringPiece m;
    size_t matches = 0;
    // Each call moves the input past its match, which ends the loop. The count is of matches, not
    // of references kept, so a text repeating one URL is bounded as well.
    while (matches < kDetailMaxTextRefs && RE2::FindAndConsume(&in, kURL, &m)) {
      ++matches;
      keep(trailing(std::string_view(m.data(), m.size())));
    }
  }
  size_t i = 0;
  while (i < text.size() && out.size() < kDetailMaxTextRefs) {
    while (i < text.size() && wdSpace(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !wdSpace(text[j])) ++j;
    // Only trailing whitespace at the end of the text leaves an empty word.
    if (j == i) break;
    std::string_view f = Trim(text.substr(i, j - i), "`\"'()[]{}.,;:");
    i = j;
    // The first pass has dealt with URLs; without this check their remains would be taken for
    // paths. The next check needs a slash, so a bare "notes.md" in prose is not a reference.
    if (f.find("://") != std::string_view::npos) continue;
    if (f.find('/') == std::string_view::npos) continue;
    if (!detailLooksLikeFile(f)) continue;
    keep(trailing(f));
  }
  return out;
}

// Gives two answers. isURL tells the caller to stop treating the text as a path; open is filled
// only for http or https with a host and no user part. A URL with any other scheme therefore has
// isURL set and open empty, which resolve() reports as unsafe.
webURLAnswer webURL(std::string_view ref) {
  webURLAnswer w;
  std::optional<ParsedURL> u = ParseURL(ref);
  if (!u || u->scheme.empty()) return w;
  w.isURL = true;
  if ((u->scheme == "http" || u->scheme == "https") && !u->host.empty() && !u->has_user) w.open = std::string(ref);
  return w;
}

// Compares path components, not characters: for root /r/a the path /r/ab gives "../ab" and is
// outside, though it shares the prefix. The root itself counts as inside. Links are not followed,
// so callers must pass resolved paths where links matter.
bool detailContained(const std::string& root, const std::string& path) {
  const wdfs::path rel = wdfs::path(path).lexically_relative(root);
  if (rel.empty()) return false;
  const std::string s = rel.string();
  return s != ".." && !s.starts_with("../") && !rel.is_absolute();
}

// ---- One reference ----

kesh::work::DetailArtifact detailLocations::resolve(kesh::work::DetailArtifact a,
                                              const kesh::work::DetailCheckpoint* checkpoint) const {
  // The checks run from what needs no disk to what does, and the first that settles the artifact
  // returns. The reason set here comes from detailResolver and stands when the trees are ambiguous
  // or absent.
  a.Kind = "file";
  a.Availability = "unresolved";
  a.Reason = reason;
  a.URL.clear();
  {
    const size_t slash = a.Ref.rfind('/');
    const size_t dot = a.Ref.rfind('.');
    // Only a dot in the last segment starts an extension: "docs/Plan.MD" is a document, while
    // "a.b/readme" stays a file.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      const std::string ext = ToLower(std::string_view(a.Ref).substr(dot));
      if (ext == ".md" || ext == ".html" || ext == ".pdf" || ext == ".docx") a.Kind = "document";
    }
  }
  // Settled before any question about worktrees, so a web link opens even when the agent or its
  // repository is unknown.
  if (const webURLAnswer w = webURL(a.Ref); w.isURL) {
    if (w.open.empty()) {
      a.Availability = "unsafe";
      a.Reason = "This URL scheme cannot be opened from a task card.";
      return a;
    }
    a.Kind = "url";
    if (std::optional<kesh::work::Ref> r = kesh::work::RefFromURL(a.Ref))
      a.Kind = r->Kind == "pull_request" ? "pr" : "issue";
    a.URL = w.open;
    a.Availability = "openable";
    a.Reason.clear();
    return a;
  }
  // An empty commit would be a prefix of every worktree's head below and let any revision pass as
  // the checkpoint's.
  if (checkpoint != nullptr && checkpoint->SHA.empty()) {
    a.Availability = "unresolved";
    a.Reason = "This checkpoint has no recorded commit to verify its revision.";
    return a;
  }
  if (ambiguous) {
    a.Availability = "ambiguous";
    return a;
  }
  if (trees.empty()) return a;
  const bool absolute = a.Ref.starts_with('/');
  // Any ".." or "~" segment is refused, even one that would clean away:
  // neither names a place in a worktree.
  bool tilde = false;
  for (const std::string& seg : wdSplit(a.Ref, '/')) tilde = tilde || seg == "~" || seg == "..";
  // Absolute paths skip this test; for them the containment checks against each worktree decide
  // after normalization.
  if (!absolute && (tilde || !kesh::work::CheckRepoRelative(a.Ref))) {
    a.Availability = "unsafe";
    a.Reason = "The path escapes its repository.";
    return a;
  }
  bool inside = false, escaped = false;
  // Holds resolved paths, so one file reached through two worktrees counts once, while copies in
  // two worktrees count as two and make the reference ambiguous.
  std::set<std::string> matches;
  for (const outputs::Worktree& t : trees) {
    if (t.Bare) continue;
    if (checkpoint != nullptr) {
      // The recorded commit may be abbreviated, hence the prefix test. Only worktrees still at
      // that commit, and on the recorded branch if there is one, can supply the checkpoint's file.
      if (!t.Head.starts_with(checkpoint->SHA)) continue;
      if (!checkpoint->Branch.empty() && t.Branch != checkpoint->Branch) continue;
    }
    // The file is compared in canonical form below, so the root must be canonical too; otherwise
    // every file of a worktree reached through a link would seem to lie outside it.
    std::optional<std::string> root = wdReal(t.Path);
    if (!root) continue;
    const std::string cand =
        absolute ? wdfs::path(a.Ref).lexically_normal().string() : (wdfs::path(*root) / a.Ref).lexically_normal().string();
    if (!detailContained(*root, cand)) continue;
    inside = true;
    std::optional<std::string> real = wdReal(cand);
    if (!real) continue;
    // The earlier check looked at the spelling only. A link at docs/x.md that leads out of the
    // worktree passes that one and is caught here, after links are followed.
    if (!detailContained(*root, *real)) {
      escaped = true;
      continue;
    }
    std::error_code ec;
    if (wdfs::is_regular_file(*real, ec)) matches.insert(*real);
  }
  // A single match wins even if another worktree had a link leading outside, since the escape is
  // considered only after the matches.
  if (matches.size() == 1) {
    a.URL = wdFileURL(*matches.begin());
    a.Availability = "openable";
    a.Reason.clear();
    return a;
  }
  if (matches.size() > 1) {
    a.Availability = "ambiguous";
    a.Reason = "The file exists in more than one worktree; Kesh cannot choose its revision.";
    return a;
  }
  // With a worktree left unread, "missing" cannot be claimed, nor can an absolute path outside the
  // listed trees be called an escape: the file may be in the unread one. Only an observed escape
  // is still reported as such.
  if (keptOut) {
    if (escaped) {
      a.Availability = "unsafe";
      a.Reason = "The file resolves outside its repository.";
    } else {
      a.Availability = "unresolved";
      a.Reason = "No matching file in the worktrees this listing reads; one is in a folder " +
                 std::string(platform::kWords.this_machine) + " guards, and it was not read.";
    }
    return a;
  }
  if (escaped || (absolute && !inside)) {
    a.Availability = "unsafe";
    a.Reason = "The file resolves outside its repository.";
  } else {
    a.Availability = "missing";
    a.Reason = "No matching file exists in the known worktrees.";
  }
  return a;
}

// ---- The declaring repository ----

const registry::Agent* agentInRepository(const registry::State* st, std::string_view name,
                                         std::string_view repository) {
  // Returns an agent only when exactly one of that name is declared in the repository. Names are
  // compared in lower case after registry::AgentName, and two matches with different ids give null
  // rather than a choice by map order.
  if (st == nullptr || TrimSpace(repository).empty()) return nullptr;
  const std::string want = ToLower(registry::AgentName(name));
  const registry::Agent* found = nullptr;
  for (const auto& [id, ag] : st->Agents) {
    if (!ag || ag->DeclaredIn.empty()) continue;
    if (ToLower(registry::AgentName(ag->Name)) != want) continue;
    const auto [dir, builtin] = builtins::DeclaringDir(ag->DeclaredIn);
    (void)builtin;
    if (dir.empty()) continue;
    std::optional<wire::RepositoryRef> r = workbridge::repositoryRefOf(dir);
    if (!r || !kesh::work::SameRepository(r->id, repository)) continue;
    if (found != nullptr && found->ID != ag->ID) return nullptr;
    found = ag.get();
  }
  return found;
}

// Writes the agent id into the detail as well as returning the locations. The id is cleared first,
// so it is set only if the assignment leads to exactly one agent.
detailLocations detailResolver(const Context& ctx, kesh::work::Detail& d, const registry::State* reg) {
  d.Task.AgentID.clear();
  detailLocations loc;
  if (reg == nullptr) return loc;
  auto [agent, n] = reg->AgentByName(d.Task.Assignment);
  // The name alone was unknown or shared; the task's own repository may still single out one
  // agent. If it does not, the earlier count stands, and more than one means ambiguous.
  if (n != 1 && !d.Task.Repository.empty()) {
    if (const registry::Agent* one = agentInRepository(reg, d.Task.Assignment, d.Task.Repository)) {
      agent = one;
      n = 1;
    }
  }
  if (n > 1) {
    loc.ambiguous = true;
    return loc;
  }
  if (n != 1 || agent == nullptr) return loc;
  d.Task.AgentID = agent->ID;
  const std::string dir = builtins::DeclaringDir(agent->DeclaredIn).first;
  if (dir.empty() || ctx.IsDone()) return loc;
  std::optional<outputs::RepoRef> repo = outputs::ResolveWorkingRepository(dir);
  if (!repo) return loc;
  // Drops the 7 characters of "remote:", which leaves "github.com/a/b", the form wdForgeArtifact
  // looks for. Set before the worktrees are listed, so forge references still get URLs when that
  // listing fails.
  loc.repo = repo->id.starts_with("remote:") ? repo->id.substr(7) : repo->id;
  Result<std::vector<outputs::Worktree>> trees = outputs::WorktreesContext(ctx, repo->path.empty() ? dir : repo->path);
  if (!trees) {
    loc.reason = Is(trees.error(), outputs::kErrKeptOut)
                     ? "This listing does not read this repository's worktrees: one is in a folder " +
                           std::string(platform::kWords.this_machine) + " guards."
                     : "Kesh could not read this repository's worktrees.";
    return loc;
  }
  // The trees are left empty and the ambiguous flag set, so resolve() hands out this reason for
  // paths while web links still open.
  if (trees->size() > kDetailMaxWorktrees) {
    loc.reason = "This repository has too many worktrees to resolve a document unambiguously.";
    loc.ambiguous = true;
    return loc;
  }
  loc.trees = std::move(*trees);
  loc.keptOut = outputs::KeepOutOfWorktrees(repo->path.empty() ? dir : repo->path);
  return loc;
}

// ---- The artifacts ----

void resolveDetailArtifacts(const Context& ctx, kesh::work::Detail& d, const detailLocations& loc) {
  // Collects candidates from every source, orders them by rank, drops repeats, and resolves the
  // rest until the cap. Text references carry the ids of their event, question or attempt, which
  // later tell equal references apart and find the matching checkpoint.
  std::vector<kesh::work::DetailArtifact> cands;
  auto texts = [&](std::string_view text, std::string_view kind, int64_t event, int64_t question, int64_t attempt,
                   std::optional<Time> at) {
    for (std::string& r : detailTextRefs(text)) {
      kesh::work::DetailArtifact a;
      a.Ref = std::move(r);
      a.Source = {std::string(kind), event, question, attempt};
      a.At = at;
      cands.push_back(std::move(a));
    }
  };
  if (d.LatestCompletion) {
    kesh::work::DetailCompletion& c = *d.LatestCompletion;
    if (c.Outputs.Items) {
      for (kesh::work::DetailArtifact& o : *c.Outputs.Items) {
        // Resolved in place, so the completion's own list carries the result too, also for outputs
        // that the cap later leaves out of the artifacts.
        o = loc.resolve(std::move(o), nullptr);
        o.At = c.At;
        cands.push_back(o);
      }
    }
    texts(c.Note.Text, "completion_note", c.EventID, 0, c.Attempt, c.At);
  }
  if (d.LatestQuestion) {
    const kesh::work::DetailQuestion& q = *d.LatestQuestion;
    texts(q.Question.Text, "question_text", 0, q.ID, 0, q.AskedAt);
  }
  if (d.Refs.Items) {
    for (const kesh::work::DetailRef& r : *d.Refs.Items)
      if (r.Kind == "issue" || r.Kind == "pull_request") cands.push_back(wdForgeArtifact(r, loc));
  }
  {
    const auto& paths = d.Paths.Items ? *d.Paths.Items : std::vector<kesh::work::DetailPath>{};
    const auto& touched = d.Touched.Items ? *d.Touched.Items : std::vector<kesh::work::Path>{};
    // Recorded and observed paths share a rank, and the stable sort keeps this alternation: with
    // p1, p2 and t1 the order is p1, t1, p2. Appending one list after the other would let a long
    // one use up the cap.
    for (size_t i = 0; i < std::max(paths.size(), touched.size()); ++i) {
      if (i < paths.size()) {
        kesh::work::DetailArtifact a;
        a.Ref = paths[i].Path;
        a.Source.Kind = "recorded_path";
        a.At = paths[i].SeenAt;
        cands.push_back(std::move(a));
      }
      if (i < touched.size()) {
        kesh::work::DetailArtifact a;
        a.Ref = touched[i].Path;
        a.Source.Kind = "observed_file";
        if (touched[i].SeenAt != Time{}) a.At = touched[i].SeenAt;
        cands.push_back(std::move(a));
      }
    }
  }
  texts(d.Description.Text, "description_text", 0, 0, 0, std::nullopt);
  texts(d.Acceptance.Text, "acceptance_text", 0, 0, 0, std::nullopt);
  std::map<int64_t, kesh::work::DetailCheckpoint> checkpoints;
  if (d.Attempts.Items) {
    for (const kesh::work::DetailAttempt& at : *d.Attempts.Items) {
      if (!at.Checkpoint) continue;
      checkpoints[at.N] = *at.Checkpoint;
      kesh::work::DetailArtifact a;
      a.Ref = at.Checkpoint->Path;
      a.Source.Kind = "checkpoint";
      a.Source.Attempt = at.N;
      a.At = at.EndedAt;
      cands.push_back(std::move(a));
    }
  }
  // Must be stable: within a rank the order of collection is the order shown.
  std::stable_sort(cands.begin(), cands.end(), [&](const kesh::work::DetailArtifact& x, const kesh::work::DetailArtifact& y) {
    return wdPriority(x, d) < wdPriority(y, d);
  });
  kesh::work::DetailList<kesh::work::DetailArtifact> out;
  out.Items.emplace();
  // A list already cut by the store means there is more, even if everything collected here fits.
  out.HasMore = d.Paths.HasMore || d.Touched.HasMore;
  std::set<std::tuple<std::string, std::string, int64_t, int64_t, int64_t>> seen;
  for (kesh::work::DetailArtifact& a : cands) {
    if (ctx.IsDone()) break;
    // The source is part of the key, so a path both recorded and observed appears twice, but the
    // same path twice in one note appears once. Repeats are dropped before the cap is tested, so
    // HasMore is set there only for a further distinct artifact.
    if (!seen.insert({a.Ref, a.Source.Kind, a.Source.EventID, a.Source.QuestionID, a.Source.Attempt}).second)
      continue;
    if (out.Items->size() >= kDetailMaxArtifacts) {
      out.HasMore = true;
      break;
    }
    // Forge references were decided when built, and resolve() would treat "a/b#12" as a file path.
    // Outputs still without a URL are tried again here, this time against the checkpoint of their
    // attempt if it has one.
    if (a.Source.Kind != "task_ref" && a.URL.empty()) {
      auto it = checkpoints.find(a.Source.Attempt);
      a = loc.resolve(std::move(a), it == checkpoints.end() ? nullptr : &it->second);
    }
    out.Items->push_back(std::move(a));
  }
  d.Artifacts = std::move(out);
}

// ---- The main output ----

std::string mainOutputURL(const outputs::Announced& a) {
  const std::string ref(TrimSpace(a.Ref));
  if (ref.empty()) return "";
  // A URL that may not be opened gives an empty string here and is not tried as a path.
  if (const webURLAnswer w = webURL(ref); w.isURL) return w.open;
  wdfs::path p(ref);
  if (!p.is_absolute()) {
    // A relative reference has meaning only with the folder it was announced from; without one
    // there is no URL.
    if (a.Cwd.empty()) return "";
    p = wdfs::path(a.Cwd) / p;
  }
  std::error_code ec;
  if (!wdfs::is_regular_file(p, ec)) return "";
  return wdFileURL(p.lexically_normal().string());
}

// Takes the first announcement whose session held one of the task's attempts, so the order the
// caller passes decides. If that one is too long or of an unlisted kind, no later one is tried and
// the task has no main output.
void attachMainOutput(kesh::work::Detail* d, const std::vector<outputs::Announced>& announced) {
  if (d == nullptr || announced.empty()) return;
  std::set<std::string> sessions;
  if (d->Attempts.Items)
    for (const kesh::work::DetailAttempt& at : *d->Attempts.Items)
      if (!at.Session.empty()) sessions.insert(at.Session);
  const outputs::Announced* chosen = nullptr;
  for (const outputs::Announced& a : announced) {
    if (sessions.contains(a.Session)) {
      chosen = &a;
      break;
    }
  }
  if (chosen == nullptr || chosen->Ref.size() > kWdMainOutputBound) return;
  static const std::map<std::string, std::pair<std::string, std::string>, std::less<>> kWords = {
      {"document", {"document", "The document"}},
      {"report", {"report", "The report"}},
      {"file", {"file", "The file"}},
      {"pull_request", {"pr", "The pull request"}},
  };
  auto w = kWords.find(chosen->Kind);
  if (w == kWords.end()) return;
  kesh::work::DetailMainOutput m;
  m.Kind = w->second.first;
  const std::string_view title = TrimSpace(chosen->Title);
  // A blank or oversized title falls back to the wording for the kind, and an oversized URL is
  // just left out; neither costs the task its main output.
  m.Label = !title.empty() && title.size() <= kWdMainOutputBound ? std::string(title) : w->second.second;
  m.By = {chosen->Agent, chosen->Session};
  m.Ref = chosen->Ref;
  m.At = chosen->At;
  if (std::string url = mainOutputURL(*chosen); url.size() <= kWdMainOutputBound) m.URL = std::move(url);
  d->MainOutput = std::move(m);
}

// ---- The request ----

workDetailAnswer workDetailWith(const Context& ctx, std::string_view task, const workDetailInputs& in) {
  workDetailAnswer out;
  if (in.store == nullptr) {
    out.status = "unavailable";
    out.message = "the work service is unavailable on this machine";
    return out;
  }
  Result<kesh::work::Detail> read = in.store->ReadDetail(ctx, task);
  if (!read) {
    out.status = std::string(kesh::work::DetailErrorStatus(read.error()));
    out.message = read.error().text();
    return out;
  }
  kesh::work::Detail d = std::move(*read);
  // Comes before the artifacts and sets the task's agent id on the way.
  const detailLocations loc = detailResolver(ctx, d, in.reg.get());
  resolveDetailArtifacts(ctx, d, loc);
  attachDetailForge(&d, in.forge.get());
  // The task's document facts and what its sessions announced while they
  // held it; a failed read leaves both empty.
  const std::string id = d.Task.ID;
  Result<kesh::work::PlanTaskFacts> facts = planview::taskFactsOf(ctx, in.store, {id});
  if (!facts) facts = kesh::work::PlanTaskFacts{};
  const planview::announcedByTaskMap credited =
      planview::announcedByTask(*facts, planview::announcementsBySession(in.forge.get()));
  // Static, so the reference taken below stays valid when nothing was credited to the task.
  static const std::vector<planview::annRef> kNone;
  auto mine = credited.find(id);
  const std::vector<planview::annRef>& announced = mine == credited.end() ? kNone : mine->second;
  std::vector<outputs::Announced> newest;
  newest.reserve(announced.size());
  for (const planview::annRef& a : announced) newest.push_back(*a);
  attachMainOutput(&d, newest);
  auto task_facts = facts->Tasks.find(id);
  planview::attachTaskDocs(ctx, &d, task_facts == facts->Tasks.end() ? nullptr : &task_facts->second, announced,
                           in.store->Capabilities().plans, in.forge.get(),
                           locateOnce([loc] { return loc; }), planDocLinks());
  const Time now = in.now ? in.now() : Now();
  // Copied because the time is written into it, while the published index is shared and const.
  // Without one, an empty index with the observer's zone stands in.
  leaseRuns lr = in.working ? *in.working : leaseRuns{};
  if (!in.working) lr.loc = in.loc;
  lr.now = now;
  attachDetailStanding(&d, in.forge.get(), lr);
  // The steps above may stop early at the deadline and leave lists short. Checking last keeps such
  // a partial detail from being answered as complete.
  if (ctx.IsDone()) {
    out.status = "unavailable";
    out.message = "the task detail read timed out; try Refresh";
    return out;
  }
  out.status = "ok";
  out.fetched_at = now;
  out.detail = std::move(d);
  return out;
}

// Collects snapshots from the engine and leaves the work to workDetailWith, which takes everything
// through its inputs. An absent registry or outputs store leaves its snapshot null.
workDetailAnswer TaskDetail(engine::Engine& e, const Context& ctx, std::string_view task) {
  workDetailInputs in;
  in.store = e.Needs().WorkDetailReader();
  if (registry::Registry* reg = e.Reg()) in.reg = reg->Model().Snapshot();
  if (auto* o = engine::OutputsDb(e.Outputs())) in.forge = o->Snapshot();
  in.working = WorkingPublished(e);
  in.loc = ObserverZone(e);
  const Clock* clk = &e.clock();
  in.now = [clk] { return clk->Now(); };
  return workDetailWith(ctx, task, in);
}

WorkDetailResult AnswerWorkDetail(const WorkDetailRequest& req,
                                          const std::function<workDetailAnswer()>& read) {
  // Checked before any store read.
  if (!Valid(req))
    return WorkDetailFailure(req, "invalid_request", "a task detail request needs valid task and request ids");
  // Runs only for a valid request. Failures keep the status the read gave, so the app can tell an
  // unavailable store from the errors the store itself reports.
  workDetailAnswer a = read();
  if (a.status != "ok") return WorkDetailFailure(req, a.status, std::move(a.message));
  WorkDetailResult res;
  res.request_id = req.request_id;
  res.subject = req.subject;
  res.status = "ok";
  res.fetched_at = a.fetched_at;
  res.detail = std::move(a.detail);
  return BoundedWorkDetailResult(std::move(res));
}

// Only a missing reader makes this answer fail; the result is marked ok before the extras are
// read. The scope lookup holds a plain pointer to the engine, which is enough because the reads
// are used within this call.
WorkBoardExtrasResult BoardExtras(engine::Engine& e, const Context& ctx, const WorkBoardExtrasRequest& req) {
  const engine::WorkCapabilities caps = e.Needs().WorkStoreCapabilities();
  if (caps.reader == nullptr)
    return WorkBoardExtrasFailure(req, "unavailable", "the daemon has no work store open");
  workbridge::BoardExtrasReads reads;
  reads.queue = caps.reader;
  reads.slots = caps.extra.Get<kesh::work::SlotStore>();
  reads.plans = caps.plans;
  reads.state_dir = e.Config().StateDir;
  reads.scope_of = [eng = &e](const std::string& folder) { return eng->ScopeOf(folder); };
  WorkBoardExtrasResult res;
  res.request_id = req.request_id;
  res.status = "ok";
  res.extras = workbridge::ReadBoardExtras(ctx, reads);
  return BoundedWorkBoardExtrasResult(std::move(res));
}

}  // namespace kesh::topics::work
