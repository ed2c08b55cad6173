#include "worktool/checkpoint.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "forge/issue_calls.h"
#include "gitenv/gitenv.h"
#include "gitenv/run.h"
#include "platform/words.h"
#include "repos/git_queries.h"
#include "work/mirror/issue_mirror.h"
#include "worktool/texts.h"

namespace kesh::worktool {

namespace {

Error ckRefusal(std::string sentence) { return Error(Code::kFailedPrecondition, std::move(sentence)); }

enum class ckStatus { absent, directory, outside, irregular, untracked, tracked };

struct ckOrder {
  std::vector<outputs::Worktree> checkouts;
  std::optional<Error> list_err;  // why the worktrees could not be listed
};

std::string ckJoinFolders(const std::vector<std::string>& folders) {
  std::string out;
  for (const std::string& f : folders) out += (out.empty() ? "" : ", ") + f;
  return out;
}

std::string ckTrimmed(std::string_view s) {
  std::string t(TrimSpace(s));
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

bool ckExitStatusOne(const Error& err) {
  const auto* exit = As<gitenv::ExitError>(err);
  return exit != nullptr && exit->exit_code == 1;
}

std::string couldNotCheck(std::string_view path, const std::string& checkout, const Error& err,
                          std::string_view verb) {
  return "Kesh could not check the checkpoint " + std::string(path) + " in " + checkout + " (" + err.text() +
         "). Nothing was recorded — call `work " + std::string(verb) + "` again.";
}

std::string checkpointIsADirectory(std::string_view path, const std::string& checkout) {
  return "the checkpoint " + std::string(path) + " is a directory in " + checkout +
         ", not a file. A checkpoint is one short Markdown file the next session reads.";
}

std::string checkpointUntracked(std::string_view path, const std::string& checkout, std::string_view verb) {
  return "the checkpoint " + std::string(path) + " exists but is not committed in " + checkout +
         ". It has to travel with the work — `git add " + std::string(path) +
         "` and commit it with your branch, then call `work " + std::string(verb) + "` again.";
}

std::string resolvePath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) != nullptr) return path::Clean(buf);
  return path::Clean(p);
}

std::string checkpointOutside(std::string_view path, const std::string& checkout, std::string_view verb) {
  return "the checkpoint " + std::string(path) + " does not lead to a file inside " + checkout +
         " — a link on its way points outside the checkout, or at nothing — so no session will be told to read "
         "it. Write the checkpoint there as a plain file, commit it, and call `work " + std::string(verb) +
         "` again.";
}

std::string checkpointIrregular(std::string_view path, const std::string& checkout) {
  return "the checkpoint " + std::string(path) + " in " + checkout +
         " is not a regular file. A checkpoint is one short Markdown file the next session reads.";
}

bool isMainWorktree(const std::string& folder) {
  struct stat st{};
  return ::stat(path::Join(folder, ".git").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

outputs::Worktree callerOnly(const Context& ctx, const std::string& folder) {
  outputs::Worktree wt;
  wt.Path = folder;
  wt.Branch = outputs::Branch(folder);
  Result<std::string> head = workGit(ctx, folder, {"rev-parse", "HEAD"});
  if (head) wt.Head = ckTrimmed(*head);
  return wt;
}

ckOrder searchOrder(const Context& ctx, const std::string& repo) {
  ckOrder order;
  Result<std::vector<outputs::Worktree>> listed = listWorktrees()(ctx, repo);
  if (!listed || listed->empty()) {
    if (!listed) order.list_err = listed.error();
    order.checkouts.push_back(callerOnly(ctx, repo));
    return order;
  }
  const std::vector<outputs::Worktree>& all = *listed;
  size_t own = 0;  // the caller's linked worktree's index; 0 for none
  if (!isMainWorktree(repo)) {
    const std::string me = resolvePath(repo);
    for (size_t i = 1; i < all.size() && own == 0; ++i)
      if (resolvePath(all[i].Path) == me) own = i;
    order.checkouts.push_back(own != 0 ? all[own] : callerOnly(ctx, repo));
  }
  for (size_t i = 1; i < all.size(); ++i)
    if (i != own) order.checkouts.push_back(all[i]);
  if (!all.front().Bare) order.checkouts.push_back(all.front());
  return order;
}

// The path is resolved, links and all, before anything is said of it: a
// committed link can point anywhere, and the next session reads what it
// points at.
ckStatus checkpointIn(const Context& ctx, const std::string& checkout, const std::string& rel) {
  const std::string full = path::Join(checkout, rel);
  struct stat st{};
  if (::lstat(full.c_str(), &st) != 0) return ckStatus::absent;
  char buf[PATH_MAX];
  if (::realpath(full.c_str(), buf) == nullptr) return ckStatus::outside;
  const std::string landed = path::Clean(buf);
  const std::string root = resolvePath(checkout);
  if (!path::IsWithin(landed, root)) return ckStatus::outside;
  if (::stat(landed.c_str(), &st) != 0) return ckStatus::outside;
  if (S_ISDIR(st.st_mode)) return ckStatus::directory;
  if (!S_ISREG(st.st_mode)) return ckStatus::irregular;
  if (!workGit(ctx, checkout, {"ls-files", "--error-unmatch", "--", rel})) return ckStatus::untracked;
  return ckStatus::tracked;
}

Status standsAsCommitted(const Context& ctx, std::string_view verb, const std::string& checkout,
                         std::string_view shown, const std::string& rel, bool in_head) {
  if (!in_head)
    return Fail(ckRefusal("the checkpoint " + std::string(shown) + " is staged but not committed in " + checkout +
                          " — commit it and call `work " + std::string(verb) + "` again."));
  Result<std::string> diff = workGit(ctx, checkout, {"diff", "--quiet", "HEAD", "--", rel});
  if (diff) return {};
  if (ckExitStatusOne(diff.error()))
    return Fail(ckRefusal("the checkpoint " + std::string(shown) + " is committed in " + checkout +
                          " but has changes since that commit — commit them (or discard them) and call `work " +
                          std::string(verb) + "` again, so the next session reads the file as it stands."));
  return Fail(ckRefusal(couldNotCheck(shown, checkout, diff.error(), verb)));
}

Result<checkpointRef> committedAsItStands(const Context& ctx, std::string_view verb, const outputs::Worktree& wt,
                                          std::string_view shown, const std::string& rel) {
  Result<checkpointBlobID> blob = checkpointBlob()(ctx, wt.Path, "HEAD:" + rel);
  if (!blob) return Fail(ckRefusal(couldNotCheck(shown, wt.Path, blob.error(), verb)));
  KESH_TRY(standsAsCommitted(ctx, verb, wt.Path, shown, rel, blob->found));
  return checkpointRef{wt.Path, wt.Branch, shortSHA(wt.Head)};
}

// The file's object id on the main line, looked up in the main worktree.
std::optional<std::string> mainCopy(const Context& ctx, const ckOrder& order, const std::string& repo,
                                    const std::string& rel) {
  std::string main_folder = repo;
  for (const outputs::Worktree& wt : order.checkouts)
    if (isMainWorktree(wt.Path)) {
      main_folder = wt.Path;
      break;
    }
  Result<checkpointBlobID> on_origin = checkpointBlob()(ctx, main_folder, "origin/main:" + rel);
  if (!on_origin) return std::nullopt;
  if (on_origin->found) return on_origin->id;
  Result<checkpointBlobID> origin_ref = checkpointBlob()(ctx, main_folder, "refs/remotes/origin/main");
  if (!origin_ref || origin_ref->found) return std::nullopt;
  Result<checkpointBlobID> at_head = checkpointBlob()(ctx, main_folder, "HEAD:" + rel);
  if (!at_head || !at_head->found) return std::nullopt;
  return at_head->id;
}

Result<outputs::Worktree> callerCheckout(const Context& ctx, const std::string& repo, const std::string& named) {
  const std::string refusal = "`worktree` " + named + " is not a checkout of this repository — `git worktree list` from " +
                              repo + " does not name it. Pass the absolute path of the worktree you are working in.";
  if (named.empty() || named.front() != '/') return Fail(ckRefusal(refusal));
  Result<std::vector<outputs::Worktree>> listed = listWorktrees()(ctx, repo);
  if (!listed)
    return Fail(ckRefusal("Kesh could not check `worktree` " + named + ": listing the worktrees of " + repo +
                          " failed (" + listed.error().text() + "). Nothing was recorded — fix the repository or retry."));
  const std::string want = resolveLoose(named);
  for (const outputs::Worktree& wt : *listed)
    if (!wt.Bare && resolveLoose(wt.Path) == want) return wt;
  return Fail(ckRefusal(refusal));
}

Result<checkpointRef> checkpointInNamed(const Context& ctx, std::string_view verb, const outputs::Worktree& wt,
                                        std::string_view shown, const std::string& rel) {
  struct stat st{};
  if (::stat(wt.Path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    const std::string why = ::stat(wt.Path.c_str(), &st) != 0 ? std::strerror(errno) : "not a directory";
    return Fail(ckRefusal("Kesh could not enter " + wt.Path + ", the worktree you named (" + why +
                          "). Nothing was recorded — pass the checkout you are working in; if that worktree is "
                          "gone, `git worktree prune` removes its record."));
  }
  switch (checkpointIn(ctx, wt.Path, rel)) {
    case ckStatus::absent:
      return Fail(ckRefusal("the checkpoint " + std::string(shown) + " does not exist in " + wt.Path +
                            ", the worktree you named — commit it there and call `work " + std::string(verb) +
                            "` again."));
    case ckStatus::directory:
      return Fail(ckRefusal(checkpointIsADirectory(shown, wt.Path)));
    case ckStatus::outside:
      return Fail(ckRefusal(checkpointOutside(shown, wt.Path, verb)));
    case ckStatus::irregular:
      return Fail(ckRefusal(checkpointIrregular(shown, wt.Path)));
    case ckStatus::untracked:
      return Fail(ckRefusal(checkpointUntracked(shown, wt.Path, verb)));
    case ckStatus::tracked:
      break;
  }
  return committedAsItStands(ctx, verb, wt, shown, rel);
}

Result<checkpointRef> ckSearch(const Context& ctx, std::string_view verb, const std::string& repo,
                               std::string_view shown, const std::string& rel) {
  const ckOrder order = searchOrder(ctx, repo);
  struct ckCandidate {
    const outputs::Worktree* wt;
    std::string id;
  };
  std::vector<ckCandidate> candidates;
  const outputs::Worktree* first_tracked = nullptr;
  bool main_read = false;
  std::optional<std::string> main_id;
  for (const outputs::Worktree& wt : order.checkouts) {
    switch (checkpointIn(ctx, wt.Path, rel)) {
      case ckStatus::absent:
        continue;
      case ckStatus::directory:
        return Fail(ckRefusal(checkpointIsADirectory(shown, wt.Path)));
      case ckStatus::outside:
        return Fail(ckRefusal(checkpointOutside(shown, wt.Path, verb)));
      case ckStatus::irregular:
        return Fail(ckRefusal(checkpointIrregular(shown, wt.Path)));
      case ckStatus::untracked:
        return Fail(ckRefusal(checkpointUntracked(shown, wt.Path, verb)));
      case ckStatus::tracked:
        break;
    }
    if (first_tracked == nullptr) first_tracked = &wt;
    Result<checkpointBlobID> blob = checkpointBlob()(ctx, wt.Path, "HEAD:" + rel);
    if (!blob)
      return Fail(ckRefusal("Kesh could not read the checkpoint " + std::string(shown) + " committed in " + wt.Path +
                            " (" + blob.error().text() +
                            "), so it cannot tell which copy is yours. Nothing was recorded — call again with "
                            "`worktree` set to the checkout you are working in."));
    if (isMainWorktree(wt.Path)) continue;
    KESH_TRY(standsAsCommitted(ctx, verb, wt.Path, shown, rel, blob->found));
    if (!main_read) {
      main_id = mainCopy(ctx, order, repo, rel);
      main_read = true;
    }
    if (main_id && *main_id == blob->id) continue;
    bool seen = false;
    for (const ckCandidate& c : candidates) seen = seen || c.id == blob->id;
    if (!seen) candidates.push_back({&wt, blob->id});
  }
  if (candidates.size() == 1) return committedAsItStands(ctx, verb, *candidates.front().wt, shown, rel);
  if (candidates.size() > 1) {
    std::vector<std::string> folders;
    for (const ckCandidate& c : candidates) folders.push_back(c.wt->Path);
    return Fail(ckRefusal("the checkpoint " + std::string(shown) +
                          " has different unmerged copies in more than one worktree of this repository — " +
                          ckJoinFolders(folders) +
                          " — and this call did not say which is yours. Call again with `worktree` set to the "
                          "absolute path of the checkout you are working in."));
  }
  if (first_tracked != nullptr) return committedAsItStands(ctx, verb, *first_tracked, shown, rel);
  const std::string again = "Write it in the worktree you are working in, commit it with your work, and call `work " +
                            std::string(verb) + "` again.";
  if (order.list_err)
    return Fail(ckRefusal("the checkpoint " + std::string(shown) + " does not exist in " + repo +
                          " (its worktrees could not be listed: " + order.list_err->text() +
                          "), so only that checkout was searched. " + again));
  if (order.checkouts.size() == 1)
    return Fail(ckRefusal("the checkpoint " + std::string(shown) + " does not exist in " +
                          order.checkouts.front().Path + ", which has no linked worktrees. " + again));
  std::vector<std::string> folders;
  for (const outputs::Worktree& wt : order.checkouts) folders.push_back(wt.Path);
  return Fail(ckRefusal("the checkpoint " + std::string(shown) + " does not exist in any of this repository's " +
                        workCount(static_cast<int64_t>(folders.size()), "checkout") + ", searched in this order: " +
                        ckJoinFolders(folders) + ". " + again));
}

}  // namespace

std::string shortSHA(std::string_view sha) {
  const std::string s(TrimSpace(sha));
  if (s.find_first_not_of('0') == std::string::npos) return "";
  if (s.size() < 13) return s;
  return s.substr(0, 12);
}

std::string resolveLoose(std::string_view p) {
  const std::string clean = path::Clean(TrimSpace(p));
  return path::ResolveExisting(clean).value_or(clean);
}

std::chrono::milliseconds& workGitBound() {
  static std::chrono::milliseconds bound{5000};
  return bound;
}

Result<std::string> workGit(const Context& ctx, const std::string& folder, const std::vector<std::string>& args) {
  gitenv::Command cmd;
  // The checkout is the caller's, and so is its config.
  cmd.argv = gitenv::CheckoutArgv(folder, args);
  cmd.env = gitenv::CheckoutEnv();
  cmd.deadline = workGitBound();
  cmd.ctx = &ctx;
  KESH_ASSIGN_OR_RETURN(gitenv::Output out, gitenv::RunCheckout(cmd));
  return std::move(out.out);
}

CheckpointBlobFn& checkpointBlob() {
  static CheckpointBlobFn fn = [](const Context& ctx, const std::string& folder,
                                  const std::string& rev) -> Result<checkpointBlobID> {
    Result<std::string> out = workGit(ctx, folder, {"rev-parse", "-q", "--verify", rev});
    if (out) return checkpointBlobID{ckTrimmed(*out), true};
    if (ckExitStatusOne(out.error())) return checkpointBlobID{};
    return Fail(out.error());
  };
  return fn;
}

outputs::ListWorktreesFn& listWorktrees() {
  static outputs::ListWorktreesFn fn = outputs::WorktreesContext;
  return fn;
}

std::function<std::string()>& checkpointWorkingFolder() {
  static std::function<std::string()> fn = [] {
    Result<std::string> wd = path::Getwd();
    return wd ? *wd : std::string();
  };
  return fn;
}

std::string callerRepo(const Context& ctx) {
  const std::string here = checkpointWorkingFolder()();
  if (here.empty()) return "";
  Result<std::string> top = workGit(ctx, here, {"rev-parse", "--show-toplevel"});
  return top ? ckTrimmed(*top) : std::string();
}

Result<checkpointRef> locateCheckpoint(const Context& ctx, std::string_view verb, const std::string& repo,
                                       std::string_view worktree, std::string_view checkpoint) {
  const std::string shown(TrimSpace(checkpoint));
  if (shown.empty())
    return Fail(ckRefusal(
        "a handoff names the checkpoint the next session reads, and none was given. Write one — goal · completed · "
        "decisions made · remaining work · where the code is (branch/commit) · why I stopped. Write it in the "
        "worktree you are working in, commit it with your work, and call this again."));
  // A NUL would cut the path the system calls see short of the one stored,
  // and a control character has no business in a file name shown to people.
  for (const char c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return Fail(ckRefusal("the checkpoint " + Quote(shown) +
                            " holds a control character; name the file by its plain path inside the repository, "
                            "relative to its root."));
  if (shown.front() == '/')
    return Fail(ckRefusal("the checkpoint must be a path inside the repository, relative to its root — " + shown +
                          " is an absolute path, and an absolute path means nothing to the machine that reads it "
                          "next."));
  if (repo.empty())
    return Fail(ckRefusal(
        "Kesh could not tell which repository this session is working in, so it cannot confirm the checkpoint "
        "exists. Run from inside the checkout that holds it."));
  const std::string rel = path::Clean(shown);
  if (rel == ".." || rel.starts_with("../"))
    return Fail(ckRefusal("the checkpoint " + shown +
                          " climbs out of the repository. It must live inside the checkout and be committed with "
                          "the work, so the next session finds it wherever it runs."));
  const std::string named(TrimSpace(worktree));
  if (!named.empty()) {
    KESH_ASSIGN_OR_RETURN(outputs::Worktree wt, callerCheckout(ctx, repo, named));
    return checkpointInNamed(ctx, verb, wt, shown, rel);
  }
  return ckSearch(ctx, verb, repo, shown, rel);
}

Status mirroredPushedCheck(const Context& ctx, std::string_view verb, work::Store& store, std::string_view task,
                           const checkpointRef& ref) {
  work::IssueMirror* mirror = store.Capabilities().mirror;
  if (mirror == nullptr) return {};
  Result<std::optional<work::IssueLink>> link = mirror->IssueOf(ctx, TrimSpace(task));
  if (!link) return Fail(ckRefusal(workErrorText(link.error())));
  if (!*link) return {};
  if (outputs::CommitOnRemote(ctx, ref.Dir, ref.SHA)) return {};
  return Fail(ckRefusal(std::string(TrimSpace(task)) +
                        " has a GitHub issue, so a teammate's " + std::string(platform::kWords.machine) +
                        " may pick it up next — and the checkpoint's "
                        "commit " +
                        ref.SHA + " is not pushed, so they could not read it. Push the branch, then call `work " +
                        std::string(verb) + "` again. Nothing was recorded."));
}

Result<checkpointRef> checkedCheckpoint(const Context& ctx, std::string_view verb, work::Store& store,
                                        std::string_view task, std::string_view worktree,
                                        std::string_view checkpoint) {
  KESH_ASSIGN_OR_RETURN(checkpointRef ref, locateCheckpoint(ctx, verb, callerRepo(ctx), worktree, checkpoint));
  KESH_TRY(mirroredPushedCheck(ctx, verb, store, task, ref));
  return ref;
}

std::string askCheckpointText(std::string_view task, std::string_view checkpoint, bool answered_at_once,
                              const checkpointRef& ref) {
  const std::string given(TrimSpace(checkpoint));
  if (given.empty()) return "";
  std::string desc = given;
  if (!ref.Branch.empty() && !ref.SHA.empty()) {
    desc += " — on " + ref.Branch + "@" + ref.SHA;
  } else if (!ref.Branch.empty() || !ref.SHA.empty()) {
    desc += " — on " + (ref.Branch.empty() ? ref.SHA : ref.Branch);
  }
  const std::string body = "Your checkpoint " + desc + " (found in " + ref.Dir + ") is kept on this attempt: ";
  if (answered_at_once) return body + "your next claim of " + std::string(task) + " is told to read it first.\n";
  return "\n" + body + "the session that claims " + std::string(task) + " after the answer is told to read it first.";
}

}  // namespace kesh::worktool
