/*
 * Works out what has landed on a repository's default branch since its newest release, and how old
 * each worktree's newest commit is. MergedSinceRelease answers from a memo when no forge is
 * involved; otherwise it finds the branch, picks the newest version tag reachable from it or the
 * forge's release, and lists the commits after it. Each request has one deadline across its git
 * calls. Throughout, git's exit status 1 means "no" and moves on to the next choice, while other
 * failures end the request.
 */
#include "repos/release.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/path.h"
#include "base/strings.h"
#include "gitenv/run.h"
#include "repos/git_keys.h"
#include "repos/git_memos.h"
#include "repos/worktrees.h"

namespace kesh::outputs {
namespace {

constexpr Duration kReleaseDeadline = std::chrono::seconds(10);

// The whole name must match, and the major number has at most three digits: "v1.2.3" and
// "release-1.4-rc.1" pass, a year-based "2024.01" does not.
const RE2& VersionTag() {
  static const RE2* re = new RE2(
      R"(^(?:[A-Za-z][A-Za-z_/-]{0,23})?\d{1,3}\.\d+(?:\.\d+)?(?:-[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$)");
  return *re;
}

// Anchored only at the end, so the prefix is skipped: "release-1.4-rc.1" gives major 1, minor 4,
// an empty patch and prerelease "rc.1".
const RE2& VersionNumbers() {
  static const RE2* re = new RE2(R"((\d+)\.(\d+)(?:\.(\d+))?(?:-([0-9A-Za-z.-]+))?$)");
  return *re;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digit strings by value: leading zeros dropped, then length, then bytes.
int CompareDigits(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // Without leading zeros the longer string is the larger number, so "010" beats "9". Nothing is
  // converted to an integer, so long digit runs cannot overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

struct TagRec {
  std::string name, major, minor, patch, pre;
};

// a before b, newest first.
bool Newer(const TagRec& a, const TagRec& b) {
  // A full release goes before every prerelease whatever the numbers: 1.9.0 is chosen over
  // 2.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty();
  for (auto [x, y] : {std::pair{&a.major, &b.major}, {&a.minor, &b.minor}, {&a.patch, &b.patch}}) {
    if (int c = CompareDigits(*x, *y); c != 0) return c > 0;
  }
  if (int c = ComparePrerelease(a.pre, b.pre); c != 0) return c > 0;
  // Names break ties between equal versions such as "v1.2" and "1.2.0", so the choice does not
  // depend on input order.
  return a.name > b.name;
}

bool GitSaysNo(const Context& ctx, const Error& err) {
  // Once the context has ended, the exit status may come from a killed child and is not an answer.
  if (ctx.IsDone()) return false;
  const gitenv::ExitError* exit = As<gitenv::ExitError>(err);
  return exit != nullptr && exit->exit_code == 1;
}

Result<std::string> RG(const Context& ctx, const std::string& folder, GitArgs args) {
  return ReleaseGit()(ctx, folder, args);
}

// The "^{commit}" suffix peels annotated tags, so a name counts only if it leads to a commit.
Result<bool> RefExists(const Context& ctx, const std::string& folder, const std::string& name) {
  Result<std::string> got = RG(ctx, folder, {"rev-parse", "--verify", "--quiet", name + "^{commit}"});
  if (got) return true;
  if (GitSaysNo(ctx, got.error())) return false;
  return Fail(Wrap(std::move(got).error(), "git rev-parse " + name));
}

std::string ShortRef(std::string_view ref) {
  if (HasPrefix(ref, "refs/remotes/")) return std::string(ref.substr(13));
  if (HasPrefix(ref, "refs/heads/")) return std::string(ref.substr(11));
  return std::string(ref);
}

Result<std::string> DefaultBranch(const Context& ctx, const std::string& folder) {
  Result<std::string> head = RG(ctx, folder, {"symbolic-ref", "--quiet", "refs/remotes/origin/HEAD"});
  if (head) {
    const std::string cand(TrimSpace(*head));
    // origin/HEAD can point at a branch that is gone, so its target is checked before use.
    KESH_ASSIGN_OR_RETURN(bool exists, RefExists(ctx, folder, cand));
    if (exists) return cand;
  } else if (!GitSaysNo(ctx, head.error())) {
    return Fail(Wrap(std::move(head).error(), "git symbolic-ref refs/remotes/origin/HEAD"));
  }
  std::vector<std::string> names = {"main", "master", "trunk"};
  Result<std::string> init = RG(ctx, folder, {"config", "--get", "init.defaultBranch"});
  if (init) {
    if (std::string v(TrimSpace(*init)); !v.empty()) names.insert(names.begin(), v);
  } else if (!GitSaysNo(ctx, init.error())) {
    return Fail(Wrap(std::move(init).error(), "git config init.defaultBranch"));
  }
  // All remote names are tried before any local one, so origin/master wins over a local main. A
  // configured default goes ahead of the fixed names.
  for (const char* prefix : {"refs/remotes/origin/", "refs/heads/"}) {
    for (const std::string& n : names) {
      KESH_ASSIGN_OR_RETURN(bool exists, RefExists(ctx, folder, prefix + n));
      if (exists) return prefix + n;
    }
  }
  Result<std::string> dirs =
      RG(ctx, folder, {"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"});
  if (!dirs) return Fail(Wrap(std::move(dirs).error(), "git rev-parse --git-dir"));
  std::vector<std::string> lines = Split(TrimSpace(*dirs), "\n");
  // The two folders are equal only in the main worktree. A linked worktree's current branch is
  // usually a side branch, so it is not taken as the default.
  if (lines.size() == 2 && lines[0] == lines[1]) {
    Result<std::string> cur = RG(ctx, folder, {"symbolic-ref", "--quiet", "HEAD"});
    if (cur) {
      if (std::string v(TrimSpace(*cur)); !v.empty()) return v;
    } else if (!GitSaysNo(ctx, cur.error())) {
      return Fail(Wrap(std::move(cur).error(), "git symbolic-ref HEAD"));
    }
  }
  return Fail(Error(kErrNoDefaultBranch));
}

// Estimates the last fetch from file times: the first of the three files that exists gives the
// answer, and none gives the zero time.
Result<Time> FetchedAt(const Context& ctx, const std::string& folder, const std::string& ref) {
  Result<std::string> common = RG(ctx, folder, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!common) return Fail(Wrap(std::move(common).error(), "git rev-parse --git-common-dir"));
  const std::string dir(TrimSpace(*common));
  for (const std::string& f : {path::Join(dir, "FETCH_HEAD"), path::Join(dir, ref),
                               path::Join(dir, "packed-refs")}) {
    struct stat st{};
    if (::stat(f.c_str(), &st) == 0) return FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  return Time{};
}

struct RefAndRelease {
  std::string ref;
  Release rel;
};

Result<RefAndRelease> MergedSinceReleaseUnmemoised(const Context& parent, const std::string& folder,
                                                   ReleaseForge& forge) {
  auto [ctx, cancel] = WithTimeout(parent, kReleaseDeadline);
  // Cancels the context on every way out, including the early returns inside
  // KESH_ASSIGN_OR_RETURN.
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};
  RefAndRelease out;
  KESH_ASSIGN_OR_RETURN(out.ref, DefaultBranch(ctx, folder));
  Release rel;
  rel.Branch = ShortRef(out.ref);
  Result<std::string> shallow = RG(ctx, folder, {"rev-parse", "--is-shallow-repository"});
  if (!shallow) return Fail(Wrap(std::move(shallow).error(), "git rev-parse --is-shallow-repository"));
  // A shallow clone lacks older history, so tags and commits could be missing from the answer.
  if (TrimSpace(*shallow) == "true") return Fail(Error(kErrShallow));
  if (HasPrefix(out.ref, "refs/remotes/")) {
    KESH_ASSIGN_OR_RETURN(rel.FetchedAt, FetchedAt(ctx, folder, out.ref));
  }
  Result<std::string> tags = RG(ctx, folder, {"tag", "--merged", out.ref, "--list"});
  if (!tags) return Fail(Wrap(std::move(tags).error(), "git tag --merged " + out.ref));
  rel.Tag = NewestVersionTag(Split(*tags, "\n"));
  if (!rel.Tag.empty()) {
    rel.Source = "tag";
  } else {
    Result<std::string> latest = forge.LatestRelease(ctx, folder);
    if (!latest) return Fail(Wrap(std::move(latest).error(), "the forge's newest release"));
    // With no release anywhere the result still succeeds, with the branch filled in but no tag,
    // source or merges.
    if (latest->empty()) {
      out.rel = std::move(rel);
      return out;
    }
    // The range below needs the tag locally, so a release known only to the forge is an error, not
    // an empty list.
    Result<bool> here = RefExists(ctx, folder, "refs/tags/" + *latest);
    if (!here || !*here) {
      Error why = here ? Error(Code::kNotFound, "no such tag") : std::move(here).error();
      return Fail(Wrap(std::move(why), "the forge's release " + *latest + " is not in this checkout's tags"));
    }
    rel.Tag = *latest;
    rel.Source = "forge";
  }
  // Full ref names keep a branch with the same name as the tag from being picked.
  const std::string range = "refs/tags/" + rel.Tag + ".." + out.ref;
  // First-parent lists one entry per step of the branch itself, leaving out the commits a merge
  // brought in.
  Result<std::string> log = RG(ctx, folder, {"log", "--first-parent", "--format=%H%x00%s%x00%cI", range});
  if (!log) return Fail(Wrap(std::move(log).error(), "git log " + range));
  for (const std::string& line : Split(TrimSpace(*log), "\n")) {
    // The explicit length of 1 is needed because a view built from "\0" as a C string would be
    // empty.
    std::vector<std::string> parts = SplitN(line, std::string_view("\0", 1), 3);
    if (parts.size() != 3) continue;
    Merge m{parts[0], parts[1], Time{}};
    // An unreadable date leaves the zero time; the merge is still listed.
    if (Result<Time> at = ParseRFC3339(TrimSpace(parts[2]))) m.At = *at;
    rel.Merges.push_back(std::move(m));
  }
  out.rel = std::move(rel);
  return out;
}

}  // namespace

ReleaseGitFn& ReleaseGit() {
  static auto* fn = new ReleaseGitFn(GitContext);
  return *fn;
}

// Compares part by part: "rc.2" is below "rc.10" by value, a number is below a word, and "rc" is
// below "rc.1" because it has fewer parts.
int ComparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  std::vector<std::string> as = Split(a, "."), bs = Split(b, ".");
  for (size_t i = 0; i < std::min(as.size(), bs.size()); ++i) {
    const bool an = AllDigits(as[i]), bn = AllDigits(bs[i]);
    if (an && bn) {
      if (int c = CompareDigits(as[i], bs[i]); c != 0) return c;
    } else if (an) {
      return -1;
    } else if (bn) {
      return 1;
    } else if (int c = as[i].compare(bs[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  if (as.size() == bs.size()) return 0;
  return as.size() < bs.size() ? -1 : 1;
}

std::string NewestVersionTag(const std::vector<std::string>& names) {
  std::vector<TagRec> recs;
  for (const std::string& raw : names) {
    const std::string name(TrimSpace(raw));
    if (name.empty() || !RE2::FullMatch(name, VersionTag())) continue;
    TagRec r;
    r.name = name;
    if (!RE2::PartialMatch(name, VersionNumbers(), &r.major, &r.minor, &r.patch, &r.pre)) continue;
    if (r.patch.empty()) r.patch = "0";
    recs.push_back(std::move(r));
  }
  if (recs.empty()) return "";
  // Newer puts the newest first, so the minimum is the newest tag.
  return std::min_element(recs.begin(), recs.end(), Newer)->name;
}

Result<Release> MergedSinceRelease(const Context& ctx, const std::string& folder,
                                   ReleaseForge* forge) {
  // The memo's keys come from the folder alone and cannot show a new release on the forge, so
  // answers that may depend on one are not remembered.
  if (forge != nullptr && dynamic_cast<NoReleaseForge*>(forge) == nullptr) {
    KESH_ASSIGN_OR_RETURN(RefAndRelease got, MergedSinceReleaseUnmemoised(ctx, folder, *forge));
    return got.rel;
  }
  const ReleaseKeysResult before = ReleaseKeys(folder);
  // Which key applies depends on the branch found, unknown until git has run, so either may hit.
  if (auto [rel, hit] = ReleaseMemo().Lookup(folder, {before.narrow, before.full}); hit) return rel;
  NoReleaseForge none;
  KESH_ASSIGN_OR_RETURN(RefAndRelease got, MergedSinceReleaseUnmemoised(ctx, folder, none));
  const ReleaseKeysResult after = ReleaseKeys(folder);
  const bool remote = HasPrefix(got.ref, "refs/remotes/");
  const std::string& was = remote ? before.narrow : before.full;
  const std::string& now = remote ? after.narrow : after.full;
  // An answer from a remote branch is kept under the narrow key, one from a local branch under the
  // full key. A key that changed while git ran is not used, since the answer may mix two states.
  ReleaseMemo().Store(folder, was == now ? was : std::string(), got.rel);
  return got.rel;
}

Result<std::vector<WorktreeAge>> WorktreeAges(const Context& parent, const std::string& folder) {
  auto [ctx, cancel] = WithTimeout(parent, kReleaseDeadline);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};
  Result<std::vector<Worktree>> list = ListMemo().Get(
      folder, [&] { return WorktreeListKey(folder); },
      [&] { return ListWorktrees()(ctx, folder); });
  if (!list) return Fail(std::move(list).error());
  std::vector<WorktreeAge> out;
  for (size_t i = 0; i < list->size(); ++i) {
    const Worktree& w = (*list)[i];
    if (w.Bare) continue;
    // The main mark follows the position in the full list, so a skipped bare first entry does not
    // pass it on to the next worktree.
    WorktreeAge age{w.Path, w.Branch, i == 0, Time{}};
    Result<Time> newest = AgeMemo().Get(
        w.Path, [&] { return TreeAgeKey(w.Path); },
        [&]() -> Result<Time> {
          Result<std::string> got = RG(ctx, w.Path, {"log", "-1", "--format=%cI", "HEAD"});
          if (!got) return Fail(std::move(got).error());
          return ParseRFC3339(TrimSpace(*got));
        });
    if (newest) {
      age.NewestCommit = *newest;
    } else if (ctx.IsDone()) {
      // One unreadable worktree keeps the zero time and stays listed. An ended context fails the
      // whole call, because the remaining worktrees could not be asked either.
      Status err = ctx.Err();
      return Fail(std::move(err).error());
    }
    out.push_back(std::move(age));
  }
  return out;
}

}  // namespace kesh::outputs
