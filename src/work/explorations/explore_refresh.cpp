/*
 * Records what a session produces during its round: the running document with its poster and pull
 * request, and research write-ups. Paths and required texts are checked first; the transaction
 * then checks that the exploration is still being explored and that the calling session holds the
 * round. Repeating a call with the same values adds no row and no event. A pull request given on
 * refresh also becomes a request of its own, which its merge answers later through the event path.
 */
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/strconv.h"
#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/eventanswer.h"
#include "work/explorations/explore.h"
#include "work/core/explore_model.h"
#include "work/explorations/explore_rounds.h"
#include "work/plans/plan_arm.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/plans/step_request.h"
#include "work/explorations/explorations.h"

namespace kesh::work {

// Makes the request that waits for the merge, under a key such as "round-2-pr" beside the round's
// own "round-2". When stepRequest already finds one, nothing is written, so RefreshRound can call
// this on each refresh that names a pull request.
Status declareRoundPR(const Context& ctx, store::Db& tx, int64_t round, std::string_view session,
                      const Exploration& e, const SatisfiedBy& pr, Time at) {
  const std::string key = fmt::format("round-{}-pr", round);
  KESH_ASSIGN_OR_RETURN(std::optional<HumanRequest> had, stepRequest(ctx, tx, e.ID, key, false, pr.URL));
  if (had) return Ok();
  recordQuestion q;
  q.Record = e.ID;
  q.Key = key;
  q.Question = fmt::format("Round {} of {} ({}): its pull request {} — Kesh records the merge when it sees it.", round,
                           e.ID, e.Title, pr.URL);
  q.Session = std::string(session);
  q.Kind = "words";
  // The state "merged" is what the request waits for; answerRoundByEvent settles it when that
  // happens.
  q.SatisfiedBy = SatisfiedBy{pr.URL, pr.Repo, pr.Number, "merged"};
  q.AskAgent = e.CreatedByAgent;
  KESH_ASSIGN_OR_RETURN(int64_t id, insertRecordQuestion(tx, q, at));
  return appendRecordEvent(tx, kExplorationEvents, at, e.ID, "pr_declared", session,
                           {{"round", rawOf(round)}, {"request", rawOf(id)}, {"url", rawOf(pr.URL)}});
}

// The document's location belongs to the exploration, while its version, the stated words and the
// pull request belong to the round. That is why there are two comparisons and two UPDATEs, with
// one event covering both.
Result<ExplorationView> Explorations::RefreshRound(const Context& ctx, RefreshRoundReq req) {
  const std::string id(TrimSpace(req.Exploration));
  const std::optional<std::string> doc = repoPath(req.DocumentRef);
  if (!doc) {
    return ::kesh::Fail(repoPathRefusal(
        req.DocumentRef, "ref",
        "refresh: the running document — one self-contained .html page, as a path inside the repository (relative "
        "to its root, e.g. docs/explorations/team-page/exploration.html)"));
  }
  const std::string version(TrimSpace(req.DocumentVersion));
  if (version.empty()) {
    return ::kesh::Fail(MakeRefusal(
        "refresh needs the commit the document is at — the `version` field (`git rev-parse HEAD` after you commit "
        "it). Nothing was written."));
  }
  const std::string url(TrimSpace(req.PRURL));
  std::optional<SatisfiedBy> pr;
  if (!url.empty()) {
    auto canon = normalizeSatisfiedBy(id, SatisfiedBy{url, "", "", "merged"}, "words");
    // Two failures are caught together: an error, and a success that holds no value. Both mean the
    // text is not a usable pull request link.
    if (!canon || !*canon) {
      return ::kesh::Fail(MakeRefusal(fmt::format(
          "`pr_url` must be a pull request's own link — {} is not one. Nothing was written.", Quote(url))));
    }
    // The declared form is compared and stored from here on, not the text as typed.
    pr = (*canon)->declared;
  }
  const std::string posterRaw(TrimSpace(req.PosterRef));

  ExplorationView out;
  KESH_TRY(core_.withTxOn(ctx, "work.explore_refresh", id, [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(ExplorationView g, loadExplorationGuard(tx, id));
    KESH_TRY(refuseUnlessExploring("refreshed", g));
    const Exploration& e = g.Exploration;
    KESH_ASSIGN_OR_RETURN(ExplorationRound round, tiedRound(tx, e.ID, req.Session, "refreshes the document"));
    // The extension is checked only after the state and session checks, so a caller whose round is
    // not open learns that before being told about the file type.
    if (!hasExt(req.DocumentRef, *doc, ".html")) {
      return ::kesh::Fail(extRefusal(req.DocumentRef, ".html page", "the running document is one self-contained .html page",
                                     "docs/explorations/team-page/exploration.html",
                                     "Write the page and call refresh with its path."));
    }
    std::string poster;
    if (!posterRaw.empty()) {
      const std::optional<std::string> p = repoPath(req.PosterRef);
      if (!p) {
        return ::kesh::Fail(repoPathRefusal(req.PosterRef, "poster",
                                            "refresh: the poster you drew beside the page — one .svg, as a path "
                                            "inside the repository, committed with the page at `version`"));
      }
      if (!hasExt(req.PosterRef, *p, ".svg")) {
        return ::kesh::Fail(extRefusal(req.PosterRef, ".svg drawing", "the poster is one .svg beside the page",
                                       "docs/explorations/team-page/poster.svg",
                                       "Draw it, commit it with the page and call refresh with its path."));
      }
      poster = *p;
    }
    const Time at = core_.now();
    const std::string stated(TrimSpace(req.Stated));

    // A refresh without a poster keeps the one already recorded; there is no way to clear it
    // through this call.
    const std::string newPoster = poster.empty() ? e.PosterRef : poster;
    const bool moved = *doc != e.DocumentRef || newPoster != e.PosterRef;
    if (moved) {
      auto u = tx.Run("UPDATE explorations SET document_ref = ?, poster_ref = ? WHERE id = ?", *doc, newPoster, e.ID);
      if (!u) return ::kesh::Fail(Wrap(std::move(u).error(), fmt::format("work: refreshing {}'s document", e.ID)));
    }

    // A poster once drawn follows every later version of the page.
    const bool posterFollows = !poster.empty() || !round.PosterVersion.empty();
    // Blank words or a missing pull request mean "keep", so they never count as a change. Example:
    // the round has page and poster at version a1, and a refresh gives b2 without a poster;
    // PosterVersion is not blank, so both become b2. In a round that has no poster version yet,
    // the same call moves only the page and leaves the poster version blank.
    const bool changed = version != round.DocumentVersion || (!stated.empty() && stated != round.Stated) ||
                         (pr && pr->URL != round.PRURL) || (posterFollows && version != round.PosterVersion);
    if (changed) {
      // All four columns are written each time, so each value that was not given is filled from
      // the round as read; otherwise a refresh with only a new version would wipe the words and
      // the link.
      auto u = tx.Run(
          "UPDATE exploration_rounds SET document_version = ?, poster_version = ?, stated = ?, pr_url = ? WHERE "
          "exploration_id = ? AND n = ?",
          version, posterFollows ? version : round.PosterVersion, stated.empty() ? round.Stated : stated,
          pr ? pr->URL : round.PRURL, e.ID, round.N);
      if (!u) {
        return ::kesh::Fail(
            Wrap(std::move(u).error(), fmt::format("work: refreshing round {} of {}", round.N, e.ID)));
      }
    }
    // The version is always in the event, but the words and the poster appear only when this call
    // gave them, so an absent key means "not given", not "cleared".
    if (changed || moved) {
      EventData data{{"round", rawOf(round.N)}, {"ref", rawOf(*doc)}, {"version", rawOf(version)}};
      if (!stated.empty()) data["stated"] = rawOf(stated);
      if (!poster.empty()) data["poster"] = rawOf(poster);
      KESH_TRY(appendRecordEvent(tx, kExplorationEvents, at, e.ID, "refreshed", req.Session, data));
    }
    // Stands outside the change check, so the request is made even when the round already carries
    // this link but has no request for it.
    if (pr) KESH_TRY(declareRoundPR(ctx, tx, round.N, req.Session, e, *pr, at));
    KESH_ASSIGN_OR_RETURN(out, loadExplorationView(tx, e.ID, false));
    return Ok();
  }));
  return out;
}

// The round comes from the session, not from the request, so a write-up is filed under the round
// the caller is sitting in.
Result<ExplorationResearch> Explorations::AddResearch(const Context& ctx, AddResearchReq req) {
  const std::string id(TrimSpace(req.Exploration));
  const std::string topic(TrimSpace(req.Topic));
  if (topic.empty()) {
    return ::kesh::Fail(
        MakeRefusal("research needs its `topic` — one line saying what was researched. Nothing was written."));
  }
  const std::optional<std::string> ref = repoPath(req.Ref);
  if (!ref) {
    return ::kesh::Fail(repoPathRefusal(req.Ref, "ref",
                                        "research: the write-up, as a path inside the repository (relative to its "
                                        "root, e.g. docs/explorations/team-page/research/rivals.md)"));
  }
  const std::string helper(TrimSpace(req.HelperRun));
  ExplorationResearch out;
  KESH_TRY(core_.withTxOn(ctx, "work.explore_research", id, [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(ExplorationView g, loadExplorationGuard(tx, id));
    KESH_TRY(refuseUnlessExploring("researched", g));
    const std::string& e = g.Exploration.ID;
    KESH_ASSIGN_OR_RETURN(ExplorationRound round, tiedRound(tx, e, req.Session, "adds research"));
    const std::string what = fmt::format("work: reading {}'s research", e);
    // Exploration, round, path and topic together identify a write-up; the helper run does not.
    // The same path and topic sent again with another helper returns the first entry with its
    // original helper and time, while a different topic for the same path adds a new one.
    KESH_ASSIGN_OR_RETURN(bool found, store::FirstRow(
                                          tx,
                                          {"SELECT helper_run, at FROM exploration_research WHERE "
                                           "exploration_id = ? AND round_n = ? AND ref = ? "
                                           "AND topic = ? ORDER BY rowid LIMIT 1",
                                           what},
                                          [&](const store::Stmt& row) {
                                            out = ExplorationResearch{
                                                e,    round.N,     topic,
                                                *ref, row.Text(0), unstampOrZero(row.TextView(1))};
                                          },
                                          e, round.N, *ref, topic));
    // Leaves before the insert and the event, so a repeated call does not lengthen the history.
    if (found) return Ok();
    const Time at = core_.now();
    auto ins = tx.Run(
        "INSERT INTO exploration_research (exploration_id, round_n, topic, ref, helper_run, at) VALUES (?, ?, ?, ?, "
        "?, ?)",
        e, round.N, topic, *ref, helper, stamp(at));
    if (!ins) return ::kesh::Fail(Wrap(std::move(ins).error(), fmt::format("work: recording research on {}", e)));
    KESH_TRY(appendRecordEvent(
        tx, kExplorationEvents, at, e, "research", req.Session,
        {{"round", rawOf(round.N)}, {"topic", rawOf(topic)}, {"ref", rawOf(*ref)}, {"helper_run", rawOf(helper)}}));
    out = ExplorationResearch{e, round.N, topic, *ref, helper, at};
    return Ok();
  }));
  return out;
}

}  // namespace kesh::work
