// Addenda, filing replay and relations between board items.

#include "work/tasks/addenda.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "base/json_record.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/additive.h"
#include "work/core/detail.h"
#include "work/core/guidance.h"
#include "work/mirror/mirror_reads.h"
#include "work/mirror/mirror_writes.h"
#include "work/core/refs.h"
#include "work/core/repository.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/tasks/tasks.h"
#include "work/tasks/sweep.h"
#include "work/core/touched.h"
#include "work/core/words.h"

namespace kesh::work {
namespace {

// Adds a filing's words to an open task, records verdicts between pairs of board items, decides
// whether judged labels pause a filing, and counts model attempts against a daily ceiling. The
// functions handed a store::Db write inside their caller's transaction, so their rows, events and
// queued comments stand or fall with it, while Replay, recordPause and TakeModelAttempt open one
// through withTxOn. SeparateFrom ties the filing steps together: checkSeparate rewrites it in
// place to resolved ids, judgePause reads it as answers already given, and separate turns it into
// relations, so checkSeparate has to run before separate.
constexpr std::string_view kEndedList = "('completed', 'failed', 'folded', 'declined')";

}  // namespace

Status relate(store::Db& tx, std::string_view x, std::string_view y, std::string_view verdict, std::string_view reason,
              std::string_view source, std::string_view by, Time now) {
  // The conflict check below compares a and b by position, so "already recorded" depends on PairOf
  // giving one order for both (x, y) and (y, x).
  auto [a, b] = PairOf(x, y);
  // The verdict is part of the conflict key, so one pair can hold both "separate" and "related". A
  // repeat counts as success, so Ok does not tell the caller that a row was written.
  auto r = tx.Run(
      "INSERT INTO task_relations (a, b, verdict, reason, source, by, at) VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(a, b, verdict) DO NOTHING",
      a, b, verdict, reason, source, by, stamp(now));
  if (!r) {
    return ::kesh::Fail(Wrap(std::move(r).error(), fmt::format("work: recording that {} and {} are {}", a, b, verdict)));
  }
  return Ok();
}

namespace {

// Fills the gap an empty repository would leave in the refusal sentence; callers trim first, so a
// blank name counts as empty.
std::string orNoRepository(std::string_view repo) {
  return repo.empty() ? std::string("no recorded repository") : std::string(repo);
}

}  // namespace

// The refusals come before the first insert, so a refused filing has written nothing here. What
// the filer can correct becomes a refusal carrying the target; a database failure stays an
// ordinary error.
Result<Task> addAddendum(const Core& s, store::Db& tx, Time now, const Draft& d) {
  const std::string target(TrimSpace(d.AddTo));
  auto refuse = [&](std::string sentence) { return ::kesh::Fail(MakeRefusal(std::move(sentence), target)); };
  // The prefix matches in any case. For "GH#12" the suggestion is built from what follows the
  // third character and reads "#12".
  if (target.size() > 2 && EqualFold(target.substr(0, 3), "gh#")) {
    return refuse(fmt::format(
        "add_to names {}, and that is a GitHub issue, not a task — words are added only to a task. If it is the "
        "same work, call create again with link_to: {} instead of add_to: the task is filed as that issue.",
        target, Quote("#" + target.substr(3))));
  }
  auto loaded = loadTask(s, tx, target);
  if (!loaded) {
    if (Is(loaded.error(), kErrNotFound)) {
      return refuse(fmt::format("add_to names {}, and there is no such task — name the open task Kesh showed you.",
                                target));
    }
    return ::kesh::Fail(std::move(loaded).error());
  }
  const Task& t = *loaded;
  // Folded and draft are tested ahead of the general open-state check so that the filer gets
  // advice that fits: where the work went on, or that the draft must be filed first.
  if (t.State == "folded") {
    return refuse(fmt::format("{} was folded into {} — its work goes on there; call create again with add_to {}.",
                              target, t.FoldedInto, t.FoldedInto));
  }
  if (t.State == "draft") {
    return refuse(fmt::format(
        "{} is a draft — it is not filed yet, so nothing can be added to it. Call create again without add_to to "
        "file this as a task of its own, or add to {} once your owner has said yes and it is filed.",
        target, target));
  }
  const auto& open = openStates();
  if (std::find(open.begin(), open.end(), t.State) == open.end()) {
    return refuse(fmt::format(
        "{} is {}, so nothing can be added to it — call create again without add_to to file this as a task of its "
        "own.",
        target, stateWords(t.State)));
  }
  if (!SameRepository(t.Repository, d.Repository)) {
    return refuse(fmt::format("{} is in {} and this filing is for {} — words are only added to a task in the same "
                              "repository.",
                              target, orNoRepository(TrimSpace(t.Repository)), orNoRepository(TrimSpace(d.Repository))));
  }
  // A blank summary and an empty discovered_from or idempotency key are stored as NULL. The
  // summary is trimmed only for that test; one with text keeps its own spacing.
  auto ins = tx.Run(
      "INSERT INTO task_addenda (task_id, kind, title, summary, description, acceptance, by_session, by_agent, "
      "discovered_from, from_task, idempotency_key, at) VALUES (?, 'add_to', ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?)",
      target, d.Title, TrimSpace(d.Summary).empty() ? std::nullopt : std::optional<std::string>(d.Summary),
      d.Description, d.Acceptance, d.BySession, d.ByAgent,
      d.DiscoveredFrom.empty() ? std::nullopt : std::optional<std::string>(d.DiscoveredFrom),
      d.IdempotencyKey.empty() ? std::nullopt : std::optional<std::string>(d.IdempotencyKey), stamp(now));
  if (!ins) return ::kesh::Fail(Wrap(std::move(ins).error(), fmt::format("work: adding to {}", target)));
  // SQLite keeps one last rowid per connection, so it is read before touch, foldTouched or
  // appendEvent can insert anything and change it.
  auto id = tx.QueryInt64("SELECT last_insert_rowid()");
  if (!id) return ::kesh::Fail(Wrap(std::move(id).error(), fmt::format("work: adding to {}", target)));
  KESH_TRY(touch(tx, target, now));

  const std::vector<Ref> refs = ExtractRefs("", d.Title, d.Description, d.Acceptance);
  // The newlines keep a path at the end of one field from running into the first word of the next.
  const std::vector<std::string> paths = ExtractPaths(d.Title + "\n" + d.Description + "\n" + d.Acceptance);
  KESH_TRY(foldTouched(tx, target, paths, refs, "text", now));

  EventData data;
  data["addendum"] = rawOf(*id);
  data["kind"] = rawOf(std::string("add_to"));
  data["title"] = rawOf(d.Title);
  data["by_agent"] = rawOf(d.ByAgent);
  data["for"] = rawOf(d.Assignment);
  data["discovered_from"] = rawOf(d.DiscoveredFrom);
  data["idempotency_key"] = rawOf(d.IdempotencyKey);
  data["refs"] = refs.empty() ? json::Raw::Trusted("null") : rawOf(refs);
  data["paths"] = paths.empty() ? json::Raw::Trusted("null") : rawOf(paths);
  const std::string session(TrimSpace(d.BySession));
  KESH_TRY(appendEvent(tx, now, "addendum_added", target, session.empty() ? "an unbound session" : session, data));

  Addendum words;
  words.ID = *id;
  words.Title = d.Title;
  words.Summary = d.Summary;
  words.Description = d.Description;
  words.Acceptance = d.Acceptance;
  KESH_TRY(queueAddendumComment(tx, now, target, words));

  // The task is loaded again because t was read before touch and foldTouched ran and does not show
  // their changes.
  KESH_ASSIGN_OR_RETURN(Task back, loadTask(s, tx, target));
  KESH_ASSIGN_OR_RETURN(std::optional<Addendum> added, addendumByKey(tx, d.IdempotencyKey));
  if (added) back.Addendum = std::move(*added);
  return back;
}

Result<Replayed> Tasks::Replay(const Context& ctx, std::string_view key) {
  const std::string k(TrimSpace(key));
  // A blank key has nothing to look up, so it yields an empty Replayed without opening a
  // transaction.
  if (k.empty()) return Replayed{};
  Replayed out;
  KESH_TRY(core_.withTxOn(ctx, "work.replay", "", [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(out, replayTx(core_, tx, k));
    return Ok();
  }));
  return out;
}

Result<std::vector<Relation>> Tasks::Relations(const Context&, std::string_view task) {
  const std::string what = fmt::format("work: reading {}'s relations", task);
  auto c = core_.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  // Both placeholders are ?1, so one bind finds the task on either side of the ordered pair.
  auto st = (**c).Prepare(
      "SELECT a, b, verdict, reason, source, by FROM task_relations WHERE a = ?1 OR b = ?1 ORDER BY a, b, verdict");
  if (!st) {
    // A store without the relations table reads as having no relations. The same test follows the
    // row loop, since the error can surface at either step.
    if (noSuchTable(st.error())) return std::vector<Relation>{};
    return ::kesh::Fail(Wrap(std::move(st).error(), what));
  }
  st->Bind(1, task);
  std::vector<Relation> out;
  Status read = store::EachRow(*st, [&](const store::Stmt& row) {
    out.push_back(
        Relation{row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Text(4), row.Text(5)});
  });
  if (!read) {
    if (noSuchTable(read.error())) return std::vector<Relation>{};
    return ::kesh::Fail(Wrap(std::move(read).error(), what));
  }
  return out;
}


// ---- pauses, separations and model attempts ----

namespace {

// These are the only labels that can stop a filing. judgePause keeps "related" for information and
// drops any other label.
bool pausingLabel(std::string_view label) { return label == "same_fix" || label == "part_of"; }

std::string byOf(const Draft& d) {
  const std::string session(TrimSpace(d.BySession));
  return session.empty() ? std::string("an unbound session") : session;
}

// The title and author of issue n under the repository key the lookup found.
Result<std::pair<std::string, std::string>> issueWords(store::Db& q, std::string_view key, int64_t n) {
  std::pair<std::string, std::string> words;
  KESH_TRY(store::FirstRow(
      q,
      {"SELECT title, author FROM issue_cache WHERE repository_key = ? AND number = ?",
       "work: reading the issue copy"},
      [&](const store::Stmt& row) { store::ReadColumns(row, words.first, words.second); }, key, n));
  return words;
}

}  // namespace

Result<std::optional<Task>> pauseItem(const Core& s, store::Db& tx, std::string_view item,
                                      std::string_view filing_repository, std::string_view issue_repository) {
  std::string id(TrimSpace(item));
  // An issue id goes one of two ways: an open issue without a task is answered from the issue
  // copy, while a linked one has its id replaced by the task's and goes through the same load and
  // checks as a plain task id.
  if (std::optional<int64_t> n = ParseIssueID(id)) {
    KESH_ASSIGN_OR_RETURN(std::optional<std::string> key, openUnlinkedIssueTx(tx, issue_repository, *n));
    if (key) {
      KESH_ASSIGN_OR_RETURN(auto words, issueWords(tx, *key, *n));
      // This record exists only in memory. It keeps the issue id as its ID, carries the issue's
      // author in Assignment, and takes the filing's repository rather than the issue repository
      // used for the lookup.
      Task t;
      t.ID = id;
      t.State = "open";
      t.Title = words.first;
      t.Assignment = words.second;
      t.Repository = std::string(filing_repository);
      return std::optional<Task>(std::move(t));
    }
    KESH_ASSIGN_OR_RETURN(std::optional<std::string> linked, linkedOpenTaskTx(tx, issue_repository, *n));
    if (!linked) return std::optional<Task>();
    id = *linked;
  }
  auto loaded = loadTask(s, tx, id);
  if (!loaded) {
    if (Is(loaded.error(), kErrNotFound)) return std::optional<Task>();
    return ::kesh::Fail(std::move(loaded).error());
  }
  // Linked tasks are checked here too, so a link to a task in another repository yields none.
  if (!IsOpenState(loaded->State) || !SameRepository(loaded->Repository, filing_repository))
    return std::optional<Task>();
  return std::optional<Task>(std::move(*loaded));
}

Result<pauseJudged> judgePause(const Core& s, store::Db& tx, std::string_view issue_repository, const Draft& d) {
  pauseJudged out;
  if (!d.Judged || d.Judged->Labels.empty()) return out;
  std::vector<std::string> answered = d.SeparateFrom;
  // Linking to an issue answers a label on it: link_to 12 becomes "gh#12", which is compared
  // exactly with the judged item.
  if (d.LinkTo) answered.push_back(fmt::format("gh#{}", d.LinkTo->Number));
  auto isAnswered = [&](std::string_view id) {
    return std::find(answered.begin(), answered.end(), id) != answered.end();
  };
  // Looks for the filer's live attempt under session and agent first, then with the agent left
  // blank. The id found is compared with each judged task below.
  KESH_ASSIGN_OR_RETURN(std::string own, liveAttemptAs(tx, d.BySession, d.ByAgent));
  if (own.empty()) {
    KESH_ASSIGN_OR_RETURN(own, liveAttemptAs(tx, d.BySession, ""));
  }
  const std::string discovered(TrimSpace(d.DiscoveredFrom));

  // Suppose A is same_fix, B is part_of and C is related, with B in SeparateFrom. A is kPausing, B
  // kAnswered and C kRelated, so the filing pauses, the sentence covers A and C, and the stored
  // labels run A, B, C. With A answered as well, nothing pauses and only C goes to out.related.
  enum class Kept { kPausing, kAnswered, kRelated, kRelationsOnly };
  std::vector<std::pair<Kept, pauseRow>> kept;
  for (const Label& l : d.Judged->Labels) {
    KESH_ASSIGN_OR_RETURN(std::optional<Task> t, pauseItem(s, tx, l.Task, d.Repository, issue_repository));
    if (!t) continue;
    pauseRow row{l, std::move(*t)};
    // From here the label names the resolved task, so a label on a linked issue is stored under
    // its task's id.
    row.Label.Task = row.Task.ID;
    // Both spellings count, because the filer may name the issue while checkSeparate has already
    // replaced it with the linked task's id.
    if (isAnswered(TrimSpace(l.Task)) || isAnswered(row.Task.ID)) {
      // An answered "related" label is dropped, so it does not add a related relation beside the
      // separate one.
      if (pausingLabel(l.Label)) kept.emplace_back(Kept::kAnswered, std::move(row));
      continue;
    }
    if (l.Label == "related") {
      kept.emplace_back(Kept::kRelated, std::move(row));
    } else if (pausingLabel(l.Label)) {
      // Work that overlaps the filer's own live task, or the task it was discovered from, does not
      // pause the filing; it is kept only as a relation.
      const bool mine = (!own.empty() && row.Task.ID == own) || (!discovered.empty() && row.Task.ID == discovered);
      kept.emplace_back(mine ? Kept::kRelationsOnly : Kept::kPausing, std::move(row));
    }
  }
  // Groups rows in the order the kinds are listed, keeping judgement order within each group. Rows
  // are copied, so kept can be read again.
  auto rowsOf = [&](std::initializer_list<Kept> kinds) {
    std::vector<pauseRow> rows;
    for (Kept k : kinds) {
      for (const auto& [kind, row] : kept) {
        if (kind == k) rows.push_back(row);
      }
    }
    return rows;
  };
  const std::vector<pauseRow> pausing = rowsOf({Kept::kPausing});
  if (pausing.empty()) {
    // One pass over kept preserves judgement order across the two kinds; rowsOf would put the
    // related rows ahead of the others.
    for (const auto& [kind, row] : kept) {
      if (kind == Kept::kRelated || kind == Kept::kRelationsOnly) out.related.push_back(row.Label);
    }
    return out;
  }
  const std::vector<pauseRow> answeredRows = rowsOf({Kept::kAnswered});
  errPaused p;
  p.sentence = PauseSentence(d.Repository, rowsOf({Kept::kPausing, Kept::kRelated}));
  for (const pauseRow& r : rowsOf({Kept::kPausing, Kept::kAnswered, Kept::kRelated})) p.labels.push_back(r.Label);
  p.repository = std::string(issue_repository);
  p.recorded = p.sentence;
  // When there is a note about the answered rows, the two texts part: the filer now sees the
  // sentence plus the note, while the recorded text is rebuilt with the answered rows included.
  if (const std::string note = pauseNoted(answeredRows, pausing, d); !note.empty()) {
    p.recorded = PauseSentence(d.Repository, rowsOf({Kept::kPausing, Kept::kAnswered, Kept::kRelated}));
    p.sentence += "\n\n" + note;
  }
  out.paused = std::move(p);
  return out;
}

Status checkSeparate(store::Db& tx, Draft& d, std::string_view issue_repository) {
  d.SeparateFrom = dedupe(d.SeparateFrom);
  d.SeparateReason = std::string(TrimSpace(d.SeparateReason));
  if (d.SeparateFrom.empty()) return Ok();
  if (d.SeparateReason.empty()) {
    return ::kesh::Fail(MakeRefusal(
        "create: with separate_from — one sentence on how this work differs. It is required: the reason is kept "
        "beside the two tasks, so nobody later folds them into one."));
  }
  for (std::string& entry : d.SeparateFrom) {
    if (std::optional<int64_t> n = ParseIssueID(entry)) {
      KESH_ASSIGN_OR_RETURN(std::optional<std::string> issue, openUnlinkedIssueTx(tx, issue_repository, *n));
      // An issue without a task keeps its issue id, so the relation will name the issue itself,
      // and the task lookup below is skipped.
      if (issue) continue;
      KESH_ASSIGN_OR_RETURN(std::optional<std::string> linked, linkedOpenTaskTx(tx, issue_repository, *n));
      if (!linked) {
        return ::kesh::Fail(MakeRefusal(
            fmt::format("separate_from names {}, and Kesh's copy of {} holds no open issue #{} — name the items "
                        "Kesh showed you.",
                        entry, issue_repository, *n),
            entry));
      }
      entry = *linked;
    }
    const std::string what = fmt::format("work: reading {}", entry);
    KESH_ASSIGN_OR_RETURN(
        std::optional<std::string> found,
        store::FirstValue<std::string>(tx, {"SELECT state FROM tasks WHERE id = ?", what}, entry));
    if (!found) {
      return ::kesh::Fail(MakeRefusal(
          fmt::format("separate_from names {}, and there is no such task — name the tasks Kesh showed you.", entry),
          entry));
    }
    const std::string state = std::move(*found);
    if (!IsOpenState(state)) {
      return ::kesh::Fail(MakeRefusal(
          fmt::format("separate_from names {}, and {} is {} — only an open task can be filed apart from. Leave {} "
                      "out of separate_from.",
                      entry, entry, stateWords(state), entry),
          entry));
    }
  }
  // Resolving can create new duplicates: "gh#12" and the id of its linked task are distinct on
  // entry but equal after the loop, and would otherwise be listed twice in the event.
  d.SeparateFrom = dedupe(d.SeparateFrom);
  return Ok();
}

Status separate(store::Db& tx, std::string_view task, Time now, const Draft& d) {
  if (d.SeparateFrom.empty()) return Ok();
  const std::string by = byOf(d);
  // relate ignores a pair already recorded, but the event below is appended on each call, so a
  // second call for the same task would log "separated" again.
  for (const std::string& entry : d.SeparateFrom)
    KESH_TRY(relate(tx, task, entry, "separate", d.SeparateReason, "filing", by, now));
  EventData data;
  data["from"] = rawOf(d.SeparateFrom);
  data["reason"] = rawOf(d.SeparateReason);
  return appendEvent(tx, now, "separated", task, by, data);
}

Status recordPause(Core& s, const Context& ctx, std::string_view key, const errPaused& p) {
  constexpr std::string_view what = "work: recording a paused filing";
  auto labels = json::Encode(p.labels);
  if (!labels) return ::kesh::Fail(Wrap(std::move(labels).error(), what));
  const std::string at = stamp(s.now());
  return s.withTxOn(ctx, "work.pause", "", [&](store::Db& tx) -> Status {
    // One row is kept per key and the latest pause replaces it. The WHERE skips the update when
    // nothing differs; the time is among the compared columns, so the same pause at a later stamp
    // still rewrites the row.
    auto r = tx.Run(
        "INSERT INTO create_pauses (idempotency_key, sentence, labels, at, repository) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT(idempotency_key) DO UPDATE SET sentence = excluded.sentence, labels = excluded.labels, "
        "at = excluded.at, repository = excluded.repository WHERE sentence <> excluded.sentence OR "
        "labels <> excluded.labels OR at <> excluded.at OR repository <> excluded.repository",
        key, p.recorded, *labels, at, p.repository);
    if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), what));
    return Ok();
  });
}

Result<bool> Tasks::TakeModelAttempt(const Context& ctx, std::string_view purpose, int64_t ceiling) {
  const Time now = core_.now();
  // The day is taken in local time, so the count starts afresh at local midnight, separately for
  // each purpose.
  const Civil c = ToCivil(now, LocalOffset(now));
  const std::string day = fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
  bool taken = false;
  // Reading and raising the count share a transaction, so the ceiling is tested against the number
  // being raised. With a ceiling of 3, a count of 2 becomes 3 and gives true; the next call reads
  // 3, writes nothing and gives false.
  KESH_TRY(core_.withTxOn(ctx, "work.model_attempt", "", [&](store::Db& tx) -> Status {
    int64_t count = 0;
    KESH_TRY(store::FirstRow(
        tx,
        {"SELECT attempts FROM model_attempts WHERE day = ? AND purpose = ?",
         "work: reading today's model attempts"},
        [&](const store::Stmt& row) { count = row.Int64(0); }, day, purpose));
    // Reaching the ceiling is a normal answer, not an error: taken stays false. A ceiling of 0
    // refuses even the first attempt.
    if (count >= ceiling) return Ok();
    auto r = tx.Run(
        "INSERT INTO model_attempts (day, purpose, attempts) VALUES (?, ?, 1) ON CONFLICT(day, purpose) DO UPDATE "
        "SET attempts = attempts + 1",
        day, purpose);
    if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), "work: counting a model attempt"));
    taken = true;
    return Ok();
  }));
  return taken;
}

}  // namespace kesh::work
