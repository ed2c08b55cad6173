/*
 * Turns what was typed for a plan's handoff into either a reference to store or one refusing
 * sentence. supplyRef settles web links first, through linkScheme and isLink. Other text is taken
 * as a path, whose folder must belong to a checkout of the plan's repository before git is asked
 * for that checkout's top. The target is then resolved and made relative to the top, so the tests
 * for leaving the checkout and for git's own folder see where it really leads. freedText stands
 * apart and words the tasks that are ready after a given step.
 */
#include "plantool/supply.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "work/core/repository.h"
#include "work/plans/plan_words.h"
#include "workbridge/repository_index.h"
#include "worktool/checkpoint.h"

namespace kesh::plantool {

namespace {

// The path with every symbolic link resolved; none when it does not resolve.
std::optional<std::string> resolved(const std::string& p) {
  // With a null second argument realpath allocates the result itself, so it has to be released
  // with free.
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

bool exists(const std::string& p) {
  struct stat st {};
  // stat follows links, so a link whose target is gone counts as absent.
  return ::stat(p.c_str(), &st) == 0;
}

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool linkScheme(std::string_view s) {
  auto starts = [&](std::string_view prefix) {
    return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
  };
  return starts("http://") || starts("https://");
}

suppliedRef refuse(std::string sentence) { return {"", std::move(sentence)}; }

std::string gitFolderRefusal(std::string_view ref) {
  return std::string(ref) + " is inside git's own folder, not the repository.";
}

}  // namespace

bool isLink(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const DecodedRune d = DecodeRune(text.substr(i));
    // Decoding by code point also catches controls that take two bytes in UTF-8, such as U+0085.
    if (d.rune < 0x20 || (d.rune >= 0x7f && d.rune <= 0x9f)) return false;
    i += static_cast<size_t>(d.size);
  }
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view host = text.substr(sep + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (host.empty()) return false;
  if (const size_t at = host.rfind('@'); at != std::string_view::npos && at + 1 == host.size()) return false;
  return true;
}

bool inGitDir(std::string_view p) {
  // The cleaning is purely lexical: /r/.git/x/.. becomes /r/.git and matches. Links are not
  // followed, so supplyRef repeats this test on resolved paths.
  for (const std::string_view part : Split(path::Clean(p), "/"))
    if (part == ".git") return true;
  return false;
}

suppliedRef supplyRef(const Context& ctx, const std::string& cwd, std::string_view reference, std::string_view plan,
                      std::string_view repository) {
  const std::string ref(TrimSpace(reference));
  const std::string repo = work::ShortRepositoryName(repository, {});
  const std::string p(plan);
  if (ref.empty()) return refuse("a handoff is supplied as a link or a path — none was given.");
  if (linkScheme(ref)) {
    if (isLink(ref)) return {ref, ""};
    return refuse("not a link: " + Quote(ref) + " — a link names its host and is written on one line.");
  }

  const bool absolute = ref.starts_with("/");
  std::string folder;
  if (absolute) {
    const std::string cleaned = path::Clean(ref);
    if (inGitDir(cleaned)) return refuse(gitFolderRefusal(ref));
    std::optional<std::string> real = resolved(cleaned);
    // A missing last element falls back to its parent, so an absent file in an existing folder can
    // still be placed in a checkout and is refused further down with that checkout's name.
    if (!real) real = resolved(path::Dir(cleaned));
    if (!real) return refuse(ref + " does not exist.");
    if (inGitDir(*real)) return refuse(gitFolderRefusal(ref));
    folder = isDir(*real) ? *real : path::Dir(*real);
    const std::optional<workbridge::RepositoryRef> in = workbridge::repositoryRefOf(folder);
    if (!in)
      return refuse(ref + " is not inside a checkout of " + repo +
                    " — drop a folder from inside the repository, or supply a link.");
    if (!work::SameRepository(in->id, repository))
      return refuse(ref + " is inside a checkout of " + work::ShortRepositoryName(in->id, {}) + ", and " + p +
                    " belongs to " + repo + " — drop a folder from inside the repository, or supply a link.");
  } else {
    const std::optional<workbridge::RepositoryRef> here = workbridge::repositoryRefOf(cwd);
    if (!here)
      return refuse("this directory is no checkout, and " + p + " belongs to " + repo + " — run this from a checkout of " +
                    repo + ", or supply a link.");
    if (!work::SameRepository(here->id, repository))
      return refuse("this directory is a checkout of " + work::ShortRepositoryName(here->id, {}) + ", and " + p +
                    " belongs to " + repo + ".");
    folder = cwd;
  }

  // In a linked worktree this prints the worktree's own top, so the stored path is relative to
  // that.
  Result<std::string> out = worktool::workGit(ctx, folder, {"rev-parse", "--show-toplevel"});
  const std::string top = out ? std::string(TrimSpace(*out)) : std::string();
  if (top.empty()) return refuse("Kesh could not find the root of this checkout of " + repo + ".");

  // A relative path starts from the working folder, not the top: design.md typed in docs is stored
  // as docs/design.md.
  const std::string target = absolute ? path::Clean(ref) : path::Join(folder, ref);
  if (!exists(target)) {
    if (!absolute) {
      const std::string first(Split(path::Clean(ref), "/").front());
      if (!exists(path::Join(folder, first)))
        return refuse(ref + " is neither a folder in " + repo +
                      " nor a link (a link starts with http:// or https://).");
    }
    return refuse(ref + " does not exist under " + repo + " (" + top + ").");
  }
  const std::string realTop = resolved(top).value_or(top);
  const std::string realTarget = resolved(target).value_or(target);
  Result<std::string> rel = path::Rel(realTop, realTarget);
  // Testing for "../" with its slash keeps a name such as ..notes inside the checkout.
  if (!rel || *rel == ".." || rel->starts_with("../"))
    return refuse(ref + " is outside " + repo + " (" + realTop + ") — supply a path inside the repository, or a link.");
  if (inGitDir(*rel)) return refuse(gitFolderRefusal(ref));
  return {*rel, ""};
}

std::string freedText(std::string_view key, const work::PlanView& view) {
  std::vector<std::string> clauses;
  for (const work::StepView& s : view.Steps) {
    if (s.Step.Kind != "task" || !s.Task || work::StepKindWord(s) != "ready") continue;
    // One match in the step's list is enough; whether the task is ready is left to its word,
    // tested above.
    if (std::find(s.Step.After.begin(), s.Step.After.end(), key) == s.Step.After.end()) continue;
    const std::string lane = TrimSpace(s.Step.Lane).empty() ? "nobody yet" : s.Step.Lane;
    clauses.push_back(s.StepTaskID() + " is ready for " + lane);
  }
  if (clauses.empty()) return "";
  return ", and " + Join(clauses, ", and ");
}

}  // namespace kesh::plantool
