// The evidence standing rules are offered from and counted by: answered
// keyed questions, the owner's newest run of identical answers, and how
// often each rule answered.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "base/strconv.h"
#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "store/open.h"
#include "work/core/internal.h"
#include "work/core/repository.h"
#include "work/core/task_io.h"
#include "work/asks/rules.h"
#include "work/core/schema_sql.h"
#include "work/core/stamp.h"
#include "work/asks/asks.h"

namespace kesh::work {
namespace {

constexpr int kStreakRows = 100;
constexpr std::chrono::milliseconds kUsesBusy{5000};

// Shared by both public readers below, which differ only in where the connection comes from.
// Grouping by rule_id gives one row per rule, so each key is assigned once. A rule that has
// answered nothing has no entry at all, rather than an entry with a count of zero.
Result<std::map<std::string, RuleUse>> ruleUsesOn(store::Db& db) {
  auto st = db.Prepare(
      "SELECT rule_id, COUNT(*), MAX(answered_at) FROM human_requests WHERE answered_via = 'rule' AND "
      "rule_id <> '' AND answered_at IS NOT NULL GROUP BY rule_id");
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), "work: reading the standing rules' uses"));
  std::map<std::string, RuleUse> out;
  // A step's error comes back as SQLite words it.
  KESH_TRY(store::EachRow(*st, [&](const store::Stmt& row) -> Status {
    // The WHERE clause already drops null rules and null times, so a null here contradicts the
    // query and is reported as corruption, not counted.
    if (row.IsNull(0) || row.IsNull(2)) {
      return ::kesh::Fail(
          Wrap(Error(Code::kCorruption, "a use without its rule or time"), "work: reading a standing rule's uses"));
    }
    const std::string id = row.Text(0);
    // MAX picks the greatest stored stamp, which is the latest only while stamps sort in time
    // order. One unreadable time fails the whole map.
    auto last = unstamp(row.TextView(2));
    if (!last)
      return ::kesh::Fail(
          Wrap(std::move(last).error(), fmt::format("work: reading rule {}'s last use", id)));
    out[id] = RuleUse{row.Int64(1), *last};
    return Ok();
  }));
  return out;
}

}  // namespace

// Lists the distinct agent, repository and key triples that have at least one answer. The
// repository comes back as the task stores it, while RuleStreak matches through RepositoryKey, so
// several spellings here may lead to the same streak.
Result<std::vector<KeyedAnswer>> Asks::KeyedAnswerGroups(const Context& ctx) {
  const std::string_view what = "work: reading the answered keyed questions";
  if (auto err = ctx.Err(); !err) return ::kesh::Fail(Wrap(std::move(err).error(), what));
  auto c = core_.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  auto st = (*c)->Prepare(
      "SELECT DISTINCT h.ask_agent, t.repository, h.rule_key FROM human_requests h JOIN tasks t ON t.id = "
      "h.task_id WHERE h.answered_at IS NOT NULL AND h.rule_key <> '' AND h.ask_agent <> '' AND t.repository "
      "IS NOT NULL AND t.repository <> '' ORDER BY 1, 2, 3");
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  std::vector<KeyedAnswer> out;
  KESH_TRY(store::EachRow(*st, [&](const store::Stmt& row) {
    KeyedAnswer k{row.Text(0), row.Text(1), row.Text(2)};
    if (!k.Agent.empty()) out.push_back(std::move(k));
  }));
  return out;
}

// Returns the stored stamp unparsed, or an empty string when no keyed question has been answered.
// It does not require an agent or repository, so it can be newer than every answer behind
// KeyedAnswerGroups.
Result<std::string> Asks::LatestKeyedAnswer(const Context& ctx) {
  const std::string_view what = "work: reading the newest keyed answer";
  if (auto err = ctx.Err(); !err) return ::kesh::Fail(Wrap(std::move(err).error(), what));
  auto c = core_.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  std::string newest;
  KESH_TRY(store::FirstRow(**c,
                           {"SELECT COALESCE(MAX(answered_at), '') FROM human_requests WHERE "
                            "rule_key <> '' AND answered_at IS NOT NULL",
                            what},
                           [&](const store::Stmt& row) { newest = row.Text(0); }));
  return newest;
}

// Walks the answers from newest to oldest and stops at the first that does not fit. Nothing is
// skipped: with answers A, A, B, A, newest first, the streak is 2 and the older A does not count.
Result<Streak> Asks::RuleStreak(const Context& ctx, const StreakReq& req) {
  const std::string repoKey = RepositoryKey(req.Repository);
  // Returns an empty streak before the context or database is looked at. Trimming only tests for a
  // blank key; the query binds the key exactly as given.
  if (TrimSpace(req.RuleKey).empty() || repoKey.empty() || req.Selves.empty()) return Streak{};
  const std::string quoted = Quote(req.RuleKey);
  const std::string what = fmt::format("work: reading the answers to {}", quoted);
  if (auto err = ctx.Err(); !err) return ::kesh::Fail(Wrap(std::move(err).error(), what));
  auto c = core_.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  store::Db& db = **c;
  // Only constants are formatted into the text, which is why it can be built once and kept; the
  // request's values are bound. The id breaks ties between equal times, so the walk's order is
  // fixed. The LIMIT also caps the streak: 140 identical answers are reported as 100.
  static const std::string kSQL = fmt::format(
      "SELECT {} FROM human_requests WHERE rule_key = ? AND answered_at IS NOT NULL AND ask_agent = ? AND task_id "
      "IN (SELECT id FROM tasks WHERE repository_key = ?) ORDER BY answered_at DESC, id DESC LIMIT {}",
      kRequestColumns, kStreakRows);
  std::vector<HumanRequest> rows;
  {
    auto st = db.Prepare(kSQL);
    if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
    st->BindAll(req.RuleKey, req.Agent, repoKey);
    KESH_TRY(store::EachRow(*st, [&](const store::Stmt& row) -> Status {
      auto q = scanRequest(row);
      if (!q)
        return ::kesh::Fail(
            Wrap(std::move(q).error(), fmt::format("work: reading an answer to {}", quoted)));
      rows.push_back(std::move(*q));
      return Ok();
    }));
  }  // the cursor is closed before the walk reads anything else

  Streak s;
  std::map<std::string, std::string> reroutes;  // task -> newest "rerouted" at, "" for none
  for (const HumanRequest& q : rows) {
    if (q.Kind == "words" || q.ChosenOptions.empty()) break;
    // An answer given by a rule or an event ends the run, so a rule's own answers never add to the
    // evidence for it.
    if (q.AnsweredVia == "event" || q.AnsweredVia == "rule") break;
    if (std::find(req.Selves.begin(), req.Selves.end(), q.AnsweredBy) == req.Selves.end()) break;
    const RuleFacts facts = askFacts(req.Agent, repoKey, req.RuleKey, q.Kind, q.Options);
    // An empty AnsweredAt means no answer has been accepted yet, so there is nothing to compare
    // with. From the second answer on, both the question's facts and the chosen options must match
    // the newest.
    if (!s.AnsweredAt.empty() && (!facts.Same(s.Facts) || !SameIDs(q.ChosenOptions, s.Answer))) break;
    // Each task is queried once, and a task without reroutes is remembered as an empty string.
    auto known = reroutes.find(q.TaskID);
    if (known == reroutes.end()) {
      std::string at;
      KESH_TRY(store::FirstRow(
          db,
          {"SELECT COALESCE(MAX(at), '') FROM events WHERE task_id = ? AND kind = 'rerouted'",
           fmt::format("work: reading reroutes of {}", q.TaskID)},
          [&](const store::Stmt& row) { at = row.Text(0); }, q.TaskID));
      known = reroutes.emplace(q.TaskID, std::move(at)).first;
    }
    // Compares stamps as text. A reroute at 10:00 ends the run at a question asked at 09:00, but
    // not at one asked at 10:00 or later. The empty string sorts before every stamp, so a task
    // never rerouted passes.
    if (known->second > stamp(q.AskedAt)) break;
    // Only the newest answer fills these fields, so the labels and the repository's spelling are
    // those of the latest question and its task.
    if (s.AnsweredAt.empty()) {
      s.Repository.clear();
      KESH_TRY(store::FirstRow(
          db,
          {"SELECT COALESCE(repository, '') FROM tasks WHERE id = ?",
           fmt::format("work: reading {}'s repository", q.TaskID)},
          [&](const store::Stmt& row) { s.Repository = row.Text(0); }, q.TaskID));
      s.Facts = facts;
      s.Answer = SortedIDs(q.ChosenOptions);
      for (const QuestionOption& o : q.Options) s.Labels[o.ID] = o.Label;
    }
    // The query keeps only answered rows, which this unchecked dereference relies on. The times
    // run newest first, and their number is the streak's length.
    s.AnsweredAt.push_back(*q.AnsweredAt);
  }
  return s;
}

Result<std::map<std::string, RuleUse>> Asks::RuleUses(const Context& ctx) {
  if (auto err = ctx.Err(); !err) return ::kesh::Fail(Wrap(std::move(err).error(), "work: reading the standing rules' uses"));
  auto c = core_.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), "work: reading the standing rules' uses"));
  return ruleUsesOn(**c);
}

// Works from a path instead of an open store. The context is checked once, before opening, and not
// again during the read.
Result<std::map<std::string, RuleUse>> ReadRuleUses(const Context& ctx, const std::string& path) {
  KESH_TRY(ctx.Err());
  store::StoreSpec spec = internal::WorkStoreSpec();
  spec.read_only.busy_timeout = kUsesBusy;
  // Only a file at this build's version is read.
  spec.check = [](store::Db& db, const std::string& at) -> Status {
    auto version = db.QueryInt64("SELECT COALESCE(MAX(version), 0) FROM schema_version");
    if (!version)
      return ::kesh::Fail(Wrap(std::move(version).error(), fmt::format("work: reading {}'s schema version", at)));
    // Older and newer schemas are both refused. An empty version table reads as 0 and is compared
    // the same way.
    if (*version != internal::kSchemaVersion) {
      return ::kesh::Fail(Error(Code::kFailedPrecondition,
                                fmt::format("work: {} is at schema {} and this build reads {} — its rules' uses "
                                            "are not read",
                                            at, *version, internal::kSchemaVersion)));
    }
    return Ok();
  };
  // The connection closes with db on every way out.
  KESH_ASSIGN_OR_RETURN(std::unique_ptr<store::Db> db, store::OpenStore(path, true, spec));
  return ruleUsesOn(*db);
}

}  // namespace kesh::work
