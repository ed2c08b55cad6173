// The one git branch a plan in motion keeps, the pull requests merged into
// it and its pull request to main, each a plan event; and the check that a
// plan may be changed from the calling session.

#include <re2/re2.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strconv.h"
#include "base/strings.h"
#include "store/db.h"
#include "work/core/eventanswer.h"
#include "work/plans/plan_answer.h"
#include "work/core/plan_model.h"
#include "work/plans/plan_reads.h"
#include "work/plans/plans.h"
#include "work/core/refs.h"
#include "work/core/repository.h"
#include "work/core/task_io.h"
#include "work/plans/plan_store.h"

namespace kesh::work {

namespace {

Error branchRefusal(std::string sentence) { return MakeRefusal(std::move(sentence)); }

// Accepts a subset of what git allows. The pattern asks for a letter or digit first, and the
// checks after it catch what the pattern lets through: plan/P-3 passes, while a..b, refs/x, a//b,
// a/.b and x.lock/y are bad.
bool nameIsBad(std::string_view name) {
  static const re2::RE2 kBranchName("^[A-Za-z0-9][A-Za-z0-9._/-]*$");
  if (!re2::RE2::FullMatch(name, kBranchName)) return true;
  if (name.find("..") != std::string_view::npos || name.ends_with('.') || name.starts_with("refs/")) return true;
  // Walks the parts between slashes, since the rules on a leading dot and on .lock hold for each
  // part and not just for the whole name. For "a/" the second round starts at the end of the name
  // and finds an empty part, so a trailing slash is bad.
  size_t from = 0;
  for (;;) {
    const size_t slash = name.find('/', from);
    // With no slash left, npos serves as the length and takes the rest of the name.
    const std::string_view part = name.substr(from, slash == std::string_view::npos ? slash : slash - from);
    if (part.empty() || part.starts_with('.') || part.ends_with(".lock")) return true;
    if (slash == std::string_view::npos) return false;
    from = slash + 1;
  }
}

// Ignores letter case, so a link that differs from a recorded one only in case counts as the same
// pull request.
bool hasLink(const std::vector<std::string>& links, std::string_view link) {
  return std::any_of(links.begin(), links.end(), [&](const std::string& l) { return EqualFold(l, link); });
}

}  // namespace

// Refuses a draft, a stopped plan and a session in another repository, in that order. The words in
// what and verb are fitted into the sentences, so callers pass a clause and a past participle. A
// blank repository skips the last check: a session that names no repository is not refused for it.
Status checkMovingPlanHere(std::string_view repository, std::string_view what, std::string_view verb,
                           const Plan& plan) {
  if (plan.State == "draft") {
    return ::kesh::Fail(branchRefusal(fmt::format("{} is a draft — {} only for a plan in motion.", plan.ID, what)));
  }
  if (plan.State == "stopped") {
    return ::kesh::Fail(branchRefusal(fmt::format("{} is stopped — nothing more changes on it.", plan.ID)));
  }
  const std::string standing(TrimSpace(repository));
  if (!standing.empty() && !SameRepository(standing, plan.Repository)) {
    const std::vector<std::string> known = {plan.Repository, standing};
    return ::kesh::Fail(branchRefusal(fmt::format("{} is a plan of {}; this session stands in {}. Nothing was {}.",
                                                  plan.ID, ShortRepositoryName(plan.Repository, known),
                                                  ShortRepositoryName(standing, known), verb)));
  }
  return Ok();
}

Status checkBranchName(std::string_view plan, std::string_view name) {
  if (name == "main" || name == "master") {
    return ::kesh::Fail(branchRefusal(
        fmt::format("{} is the default branch — {}'s branch is its own, e.g. plan/{}.", name, plan, plan)));
  }
  // HEAD would pass the pattern in nameIsBad, so it needs this check of its own. "@" would fail
  // there anyway, but gets the more exact sentence here.
  if (name == "HEAD" || name == "@") {
    return ::kesh::Fail(branchRefusal(fmt::format(
        "{} is not a branch name — git keeps it for itself; {}'s branch is its own, e.g. plan/{}.", name, plan, plan)));
  }
  if (nameIsBad(name)) {
    return ::kesh::Fail(branchRefusal(fmt::format(
        "{} is not a branch name — letters, digits, `.`, `_`, `/` and `-`, e.g. plan/{}.", Quote(name), plan)));
  }
  return Ok();
}

// Records one fact for each call, as a plan event. The steps are: check the plan, check the name
// or link, compare it with what the history already says, and append an event only if it adds
// something. Repeating a call that changes nothing still succeeds and returns the plan's view.
Result<PlanView> Plans::RecordBranch(const Context& ctx, BranchReq req) {
  const std::string planID(TrimSpace(req.Plan)), agent(TrimSpace(req.Agent));
  const std::string branch(TrimSpace(req.Branch)), merged(TrimSpace(req.Merged)), pr(TrimSpace(req.PullRequest));
  PlanView out;
  KESH_TRY(core_.withTxOn(ctx, "work.plan_branch", planID, [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(::kesh::work::Plan plan, loadPlanRow(tx, planID));
    KESH_TRY(checkMovingPlanHere(req.Repository, "a plan branch is kept", "recorded", plan));
    // Counts the fields left after trimming. Both none and more than one are refused, and the code
    // below relies on exactly one being set.
    const int given = int(!branch.empty()) + int(!merged.empty()) + int(!pr.empty());
    if (given != 1) {
      return ::kesh::Fail(branchRefusal(
          "branch does one thing — record the branch, record a merge into it, or record its pull request to main."));
    }
    std::string ref = branch;
    if (!branch.empty()) {
      KESH_TRY(checkBranchName(plan.ID, branch));
    } else {
      // Branch is empty here, so one of the two links is set, and an empty pr means a merge.
      const std::string& link = pr.empty() ? merged : pr;
      const std::optional<canonicalLink> c = canonicalPR(link);
      if (!c) {
        return ::kesh::Fail(branchRefusal(
            fmt::format("{} is not a pull request's own link — nothing was recorded.", Quote(link))));
      }
      if (!SameRepository("remote:" + c->ref.Repo, plan.Repository)) {
        return ::kesh::Fail(branchRefusal(fmt::format(
            "{} is a pull request of {}, not of {}'s repository {} — nothing was recorded.", c->url,
            IssueFullName(c->url, "remote:" + c->ref.Repo), plan.ID,
            ShortRepositoryName(plan.Repository, {plan.Repository}))));
      }
      // The canonical link is what gets compared and stored, not the text the caller typed, so
      // different spellings of one link do not become separate events.
      ref = c->url;
    }
    KESH_ASSIGN_OR_RETURN(auto all, planHistoryFacts(tx, {plan.ID}));
    // A plan with no entry gets empty facts, which read as no branch, no merges and no pull
    // request.
    const planFacts facts = all.count(plan.ID) ? all[plan.ID] : planFacts{};
    std::string kind;
    if (!branch.empty()) {
      if (!facts.branch.empty() && facts.branch != branch) {
        return ::kesh::Fail(branchRefusal(
            fmt::format("{}'s branch is {} already; a plan keeps one branch.", plan.ID, facts.branch)));
      }
      // The same name again writes nothing while no pull request is recorded. Once one is, naming
      // the branch again does append a new branch_set.
      if (facts.branch != branch || !facts.branchPR.empty()) kind = "branch_set";
    } else if (facts.branch.empty()) {
      return ::kesh::Fail(branchRefusal(fmt::format("{} has no branch yet — record it first.", plan.ID)));
    } else if (pr.empty()) {
      // A pull request is either the one to main or a merge into the branch, never both. This
      // check and the loop in the last case guard the rule from either side.
      if (!facts.branchPR.empty() && EqualFold(facts.branchPR, ref)) {
        return ::kesh::Fail(branchRefusal(
            fmt::format("{} is {}'s pull request to main, not a merge into {} — nothing was recorded.",
                        facts.branchPR, plan.ID, facts.branch)));
      }
      if (!hasLink(facts.merged, ref)) kind = "branch_merged";
    } else {
      for (const std::string& m : facts.merged) {
        if (!EqualFold(m, ref)) continue;
        return ::kesh::Fail(branchRefusal(
            fmt::format("{} was merged into {} — it is not {}'s pull request to main; nothing was recorded.", m,
                        facts.branch, plan.ID)));
      }
      // Unlike the branch name, the pull request to main may be replaced: a different link appends
      // another branch_pr, and the same link leaves kind empty.
      if (!EqualFold(facts.branchPR, ref)) kind = "branch_pr";
    }
    if (!kind.empty()) {
      EventData data{{"ref", rawOf(ref)}};
      if (!agent.empty()) data["by_agent"] = rawOf(agent);
      KESH_TRY(appendRecordEvent(tx, kPlanEvents, core_.now(), plan.ID, kind, req.Session, data));
    }
    // Read after the append and through the same transaction, so the view is built with the new
    // event in place.
    KESH_ASSIGN_OR_RETURN(out, getPlanOn(ctx, tx, plan.ID));
    return Ok();
  }));
  return out;
}

}  // namespace kesh::work
