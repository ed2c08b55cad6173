// The board sweep's store side: ranking, exclusions and the kept
// suggestions.

#include "work/tasks/sweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/json_record.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/additive.h"
#include "work/tasks/addenda.h"
#include "work/core/repository.h"
#include "work/core/stamp.h"
#include "work/tasks/tasks.h"

namespace kesh::work {
namespace {

// Supplies a board sweep with its input and stores its outcome. RankBoard scores each open task
// against the others, and SweepExclusions gathers the pairs already recorded as separate, filed by
// one plan, or dismissed. ReplaceSuggestions retires standing suggestions whose pairs were all
// judged again and inserts the new ones, and DismissSuggestion marks one as turned down. Rows are
// stamped, not deleted, so a suggestion's state follows from which of its time columns are NULL.
// Pairs go through PairOf, which makes both orders of two tasks the same key.
constexpr std::string_view kSuggestionColumns =
    "id, repository_key, kind, survivor, members, across_agents, sweep_id, made_at, dismissed_at";
// Used both to list standing rows and to guard the updates, so a row dismissed or folded after it
// was listed is not stamped again.
constexpr std::string_view kStandingRow = "dismissed_at IS NULL AND superseded_at IS NULL AND done_at IS NULL";

// The nine columns of kSuggestionColumns.
Result<Suggestion> scanSuggestion(const store::Stmt& st) {
  Suggestion s;
  s.ID = st.Int64(0);
  s.Repository = st.Text(1);
  s.Kind = st.Text(2);
  s.Survivor = st.Text(3);
  // Members that do not decode fail the read, since a suggestion without them would name the wrong
  // tasks. The time stamps are treated more mildly: one that cannot be parsed leaves its field at
  // the default.
  if (Status m = json::DecodeInto(st.TextView(4), s.Members); !m) {
    return ::kesh::Fail(Wrap(std::move(m).error(), fmt::format("work: suggestion {}'s members do not read", s.ID)));
  }
  s.AcrossAgents = st.Int64(5) != 0;
  s.SweepID = st.Text(6);
  if (auto made = unstamp(st.TextView(7))) s.MadeAt = *made;
  if (!st.IsNull(8)) {
    if (auto dismissed = unstamp(st.TextView(8))) s.DismissedAt = *dismissed;
  }
  return s;
}

// n of "P-n", 2147483647 for any other id.
int64_t pairPlanNumber(std::string_view id) {
  // Swaps the prefix so that pairNumber can read a plan id: "P-12" is passed as "T-12". The large
  // number places other ids after the numbered plans.
  return id.starts_with("P-") ? pairNumber("T-" + std::string(id.substr(2))) : 2147483647;
}

Error noSuggestion(int64_t id) {
  return MakeRefusal(fmt::format("there is no suggestion {}. Nothing was changed.", id));
}

}  // namespace

// Puts the lower number first, so "T-10" with "T-9" gives T-9, T-10, where text order would give
// the reverse. Equal numbers fall back to text order, which keeps the result the same for either
// argument order.
Pair PairOf(std::string_view x, std::string_view y) {
  const int64_t nx = pairNumber(x), ny = pairNumber(y);
  if (nx < ny || (nx == ny && x <= y)) return Pair{std::string(x), std::string(y)};
  return Pair{std::string(y), std::string(x)};
}

// Three ids give three pairs, and fewer than two give none.
std::vector<Pair> everyPair(const std::vector<std::string>& ids) {
  std::vector<Pair> out;
  for (size_t i = 0; i < ids.size(); ++i) {
    for (size_t j = i + 1; j < ids.size(); ++j) out.push_back(PairOf(ids[i], ids[j]));
  }
  return out;
}

std::vector<std::string> Suggestion::Tasks() const {
  std::vector<std::string> out;
  if (!Survivor.empty()) out.push_back(Survivor);
  for (const SuggestionMember& m : Members) out.push_back(m.Task);
  return out;
}

// Pairs the members name through With are used when there are any; only if none do is each task
// paired with each other one. A survivor T-1 with members T-2 and T-3 and no With gives T-1/T-2,
// T-1/T-3 and T-2/T-3.
std::vector<Pair> Suggestion::Pairs() const {
  std::vector<Pair> out;
  for (const SuggestionMember& m : Members) {
    if (!m.With.empty() && m.With != m.Task) out.push_back(PairOf(m.Task, m.With));
  }
  if (!out.empty()) return out;
  return everyPair(Tasks());
}

std::string planSeparateReason(std::string_view plan) {
  return fmt::format("the owner approved them as separate steps of plan {}", plan);
}

// Returns either the dismissed suggestions or the standing ones, leaving out superseded rows in
// both cases. A repository without a key, or a store without the table, has none.
Result<std::vector<Suggestion>> suggestions(store::Db& q, std::string_view repository, bool dismissed) {
  std::vector<Suggestion> out;
  const std::string key = RepositoryKey(repository);
  if (key.empty()) return out;
  constexpr std::string_view what = "work: reading the sweep's suggestions";
  const std::string sql =
      fmt::format("SELECT {} FROM fold_suggestions WHERE repository_key = ? AND {} ORDER BY id",
                  kSuggestionColumns,
                  dismissed ? "dismissed_at IS NOT NULL AND superseded_at IS NULL" : kStandingRow);
  // The database's errors carry what, so a missing table is told by its
  // text there; the scan's own errors come back as they are.
  auto rows = store::AllOf<Suggestion>(q, {sql, what}, scanSuggestion, key);
  if (!rows) {
    if (noSuchTable(rows.error())) return out;
    return ::kesh::Fail(std::move(rows).error());
  }
  return rows;
}

Result<BoardRanking> Tasks::RankBoard(const Context&, std::string_view repository, int depth) {
  BoardRanking out;
  if (RepositoryKey(repository).empty()) return out;
  auto c = core_.conn();
  if (!c) return ::kesh::Fail(std::move(c).error());
  KESH_ASSIGN_OR_RETURN(std::vector<relatedDoc> docs, openDocs(**c, repository));
  // Sorted by number, so T-9 comes before T-10 and the others reach scoreDocs in the same order
  // for each task.
  std::stable_sort(docs.begin(), docs.end(), [](const relatedDoc& x, const relatedDoc& y) {
    return pairNumber(x.task.ID) < pairNumber(y.task.ID);
  });
  const int cap = depth > 0 ? depth : kCandidateCap;
  // Holds pointers into docs, so docs must not grow or be reordered while the loop runs.
  std::vector<const relatedDoc*> others;
  others.reserve(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    const relatedDoc& d = docs[i];
    out.Tasks.push_back(SweepTask{d.task.ID, d.task.Assignment, d.task.Title, d.task.State, d.createdAt});
    out.Texts[d.task.ID] = d.task;
    probeSets ps{d.words, d.refs, d.paths, d.session, d.discoveredFrom};
    others.clear();
    for (size_t j = 0; j < docs.size(); ++j) {
      // The task itself is left out, since it would match its own words, references and paths.
      if (j != i) others.push_back(&docs[j]);
    }
    out.Ranked[d.task.ID] = scoreDocs(ps, others, cap);
  }
  return out;
}

Result<::kesh::work::SweepExclusions> Tasks::SweepExclusions(const Context&, std::string_view repository) {
  ::kesh::work::SweepExclusions out;
  auto c = core_.conn();
  if (!c) return ::kesh::Fail(std::move(c).error());
  store::Db& q = **c;
  if (auto st = q.Prepare("SELECT a, b, reason FROM task_relations WHERE verdict = 'separate'"); !st) {
    if (!noSuchTable(st.error())) return ::kesh::Fail(Wrap(std::move(st).error(), "work: reading the separations"));
  } else {
    Status read = store::EachRow(*st, [&](const store::Stmt& row) {
      // emplace keeps the first reason stored for a pair. Recorded separations are read first, so
      // their reason outlives the plan sentence added below.
      out.Separate.emplace(PairOf(row.TextView(0), row.TextView(1)), row.Text(2));
    });
    // A statement cached before the table went away fails only here.
    if (!read) {
      if (!noSuchTable(read.error())) return ::kesh::Fail(std::move(read).error());
      // Drops any rows collected before the failure, so a missing table means no recorded
      // separations.
      out.Separate.clear();
    }
  }

  KESH_ASSIGN_OR_RETURN(auto byPlan, repositoryPlanTasks(q, repository));
  // A pair two plans filed takes the lower plan number's sentence.
  std::vector<std::string> plans;
  for (const auto& [plan, tasks] : byPlan) plans.push_back(plan);
  std::stable_sort(plans.begin(), plans.end(), [](const std::string& x, const std::string& y) {
    const int64_t nx = pairPlanNumber(x), ny = pairPlanNumber(y);
    return nx != ny ? nx < ny : x < y;
  });
  for (const std::string& plan : plans) {
    // Because the plans are in number order and emplace does not replace, a pair filed by both P-2
    // and P-10 keeps the sentence of P-2.
    for (Pair& p : everyPair(byPlan[plan])) out.Separate.emplace(std::move(p), planSeparateReason(plan));
  }

  KESH_ASSIGN_OR_RETURN(std::vector<Suggestion> dismissed, suggestions(q, repository, true));
  for (const Suggestion& s : dismissed) {
    std::set<Pair>& into = s.Kind == "fold" ? out.Dismissed : out.DismissedRelated;
    // Goes through all tasks of the suggestion and not just Pairs(), so dismissing a group also
    // excludes combinations its members did not name.
    for (Pair& p : everyPair(s.Tasks())) into.insert(std::move(p));
  }
  return out;
}

Result<std::vector<Suggestion>> Tasks::Suggestions(const Context&, std::string_view repository) {
  if (RepositoryKey(repository).empty()) return std::vector<Suggestion>{};
  auto c = core_.conn();
  if (!c) return ::kesh::Fail(std::move(c).error());
  return suggestions(**c, repository, false);
}

// Retiring old rows, adding new ones and recording related pairs share one transaction. Standing
// suggestions that the sweep did not fully judge stay as they are.
Status Tasks::ReplaceSuggestions(const Context& ctx, std::string_view repository, std::string_view sweep,
                                  const std::vector<Suggestion>& made, const std::vector<RelatedPair>& related,
                                  const std::vector<Pair>& judged) {
  const std::string key = RepositoryKey(repository);
  if (key.empty()) return ::kesh::Fail(Code::kInvalidArgument, "work: a sweep's suggestions need a repository");
  const Time at = core_.now();
  const std::string stamped = stamp(at);
  std::set<Pair> judgedSet;
  // Normalised again here because the lookups below use pairs built by PairOf; a caller's reversed
  // pair would not be found.
  for (const Pair& p : judged) judgedSet.insert(PairOf(p.A, p.B));
  std::vector<Suggestion> standing;
  {
    auto c = core_.conn();
    if (!c) return ::kesh::Fail(std::move(c).error());
    KESH_ASSIGN_OR_RETURN(standing, suggestions(**c, repository, false));
  }
  return core_.withTxOn(ctx, "work.suggestions", "", [&](store::Db& tx) -> Status {
    for (const Suggestion& s : standing) {
      const std::vector<Pair> pairs = s.Pairs();
      // all_of is true for an empty list, so without this line a suggestion with no pairs would be
      // superseded by any sweep.
      if (pairs.empty()) continue;
      // Each pair must have been judged: if a suggestion covers T-1/T-2 and T-1/T-3 and the sweep
      // looked only at the first, it stays standing.
      if (!std::all_of(pairs.begin(), pairs.end(), [&](const Pair& p) { return judgedSet.contains(p); })) continue;
      auto r = tx.Run(fmt::format("UPDATE fold_suggestions SET superseded_at = ? WHERE id = ? AND {}", kStandingRow),
                      stamped, s.ID);
      if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), fmt::format("work: superseding suggestion {}", s.ID)));
    }
    for (const Suggestion& s : made) {
      std::string members = "[]";
      if (!s.Members.empty()) {
        KESH_ASSIGN_OR_RETURN(members, json::Encode(s.Members));
      }
      auto r = tx.Run(
          "INSERT INTO fold_suggestions (repository_key, kind, survivor, members, across_agents, sweep_id, made_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          key, s.Kind, s.Survivor, members, s.AcrossAgents ? 1 : 0, sweep, stamped);
      if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), "work: recording a suggestion"));
    }
    for (const RelatedPair& p : related) {
      KESH_TRY(relate(tx, p.A, p.B, "related", p.Sentence, "sweep", "", at));
    }
    return Ok();
  });
}

// Returns a suggestion that can still be acted on, or a refusal that says why not. The two extra
// columns come after the nine of kSuggestionColumns, so superseded_at is 9 and done_at is 10.
Result<Suggestion> Tasks::StandingSuggestion(const Context&, int64_t id) {
  const std::string what = fmt::format("work: reading suggestion {}", id);
  auto c = core_.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  const std::string sql = fmt::format(
      "SELECT {}, superseded_at, done_at FROM fold_suggestions WHERE id = ?", kSuggestionColumns);
  auto s = store::FirstOf<Suggestion>(
      **c, {sql, what},
      [&](const store::Stmt& row) -> Result<Suggestion> {
        // Tested first, so a row that was folded and also carries another stamp is reported as
        // folded.
        if (!row.IsNull(10))
          return ::kesh::Fail(MakeRefusal(
              fmt::format("suggestion {} was already folded. Nothing was changed.", id)));
        if (!row.IsNull(8)) {
          return ::kesh::Fail(MakeRefusal(
              fmt::format("suggestion {} was already dismissed. Nothing was changed.", id)));
        }
        if (!row.IsNull(9)) {
          return ::kesh::Fail(MakeRefusal(fmt::format(
              "suggestion {} was replaced by a later sweep. Nothing was changed.", id)));
        }
        return scanSuggestion(row);
      },
      id);
  if (!s) {
    if (noSuchTable(s.error())) return ::kesh::Fail(noSuggestion(id));
    return ::kesh::Fail(std::move(s).error());
  }
  // A query that succeeds without a row gives an empty optional, which gets the same refusal as a
  // missing table.
  if (!*s) return ::kesh::Fail(noSuggestion(id));
  return std::move(**s);
}

// The update stamps only a row that still stands. When it changes nothing, StandingSuggestion is
// called for its refusal, so the caller learns whether the row is absent, folded, dismissed or
// replaced.
Status Tasks::DismissSuggestion(const Context& ctx, int64_t id) {
  bool changed = false;
  KESH_TRY(core_.withTxOn(ctx, "work.suggestion_dismissed", "", [&](store::Db& tx) -> Status {
    auto r = tx.Run(fmt::format("UPDATE fold_suggestions SET dismissed_at = ? WHERE id = ? AND {}", kStandingRow),
                    stamp(core_.now()), id);
    if (!r) {
      // Leaves changed false, so the missing table is reported below as an unknown suggestion.
      if (noSuchTable(r.error())) return Ok();
      return ::kesh::Fail(Wrap(std::move(r).error(), fmt::format("work: dismissing suggestion {}", id)));
    }
    changed = *r > 0;
    return Ok();
  }));
  if (changed) return Ok();
  KESH_TRY(StandingSuggestion(ctx, id));
  // Reached only when the update changed no row and yet the suggestion reads as standing, so no
  // refusal explains the result.
  return ::kesh::Fail(Code::kInternal, fmt::format("work: suggestion {} could not be dismissed", id));
}

}  // namespace kesh::work
