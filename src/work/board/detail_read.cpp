// The bounded detail of one task, read from work.db in one transaction:
// texts cut inside the queries, capped lists read one row past their cap,
// counts taken only at the cap, and evidence JSON over its bound never read.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json_read.h"
#include "base/json_record.h"
#include "base/utf8.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/additive.h"
#include "work/core/detail.h"
#include "work/core/eventanswer.h"
#include "work/core/ids.h"
#include "work/core/plan_derive.h"
#include "work/core/plan_model.h"
#include "work/plans/plans.h"
#include "work/core/task_io.h"
#include "work/board/snapshot.h"
#include "work/core/stamp.h"
#include "work/board/board.h"
#include "work/core/touched.h"
#include "work/mirror/issue_facts.h"

namespace kesh::work {

namespace {

// A plain text column as its first 4097 characters (null as empty), so that
// one over 4096 bytes still reaches the check and fails it.
std::string plainCol(std::string_view col) { return fmt::format("substr(COALESCE({}, ''), 1, 4097)", col); }
// A long text column as two columns: its first 32768 characters and its
// full length in bytes.
std::string longCol(std::string_view col) {
  // The length is taken over a BLOB cast because SQLite counts characters for text and bytes for
  // blobs. One call adds two result columns, so every index after it moves by two: in
  // detailTaskRow the title sits at 1 and 2 and the state at 3.
  return fmt::format("substr(COALESCE({0}, ''), 1, 32768), COALESCE(length(CAST({0} AS BLOB)), 0)", col);
}
// A JSON column's length in bytes, and its text only within the evidence
// bound.
std::string evidenceCols(std::string_view col) {
  // Here the length comes first and the text second, the reverse of longCol. Text over the bound
  // comes back as '', so only the length column tells an oversized value from an empty one, and a
  // reader must test it before decoding.
  return fmt::format(
      "COALESCE(length(CAST({0} AS BLOB)), 0), CASE WHEN COALESCE(length(CAST({0} AS BLOB)), 0) <= {1} THEN "
      "COALESCE({0}, '') ELSE '' END",
      col, kMaxDetailEvidence);
}

// The index must be that of the text column of a longCol pair; the byte length is taken from the
// column after it.
DetailText longAt(const store::Stmt& st, int col) { return detailText(st.Text(col), st.Int64(col + 1)); }

// Runs the statement once per row; the first error ends it.
template <class Row, class... A>
Status eachRow(store::Db& tx, const std::string& sql, Row&& row, const A&... args) {
  // The args are bound to the question marks of sql in the order given.
  return store::EachRow(tx, {sql}, row, args...);
}

// Keeps the first cap items; HasMore when the extra row came back.
template <class T>
void capList(DetailList<T>& l, std::vector<T> rows, size_t cap) {
  // The caller must have read up to cap + 1 rows, or HasMore can't become true. With a cap of 10,
  // 11 rows give HasMore and 10 items, while 10 rows give 10 items and no HasMore. Items is
  // assigned even when rows is empty.
  l.HasMore = rows.size() > cap;
  if (l.HasMore) rows.resize(cap);
  l.Items = std::move(rows);
}

// An addendum's or absorbed task's title, cut to 4096 bytes at the start
// of a character.
std::string cutTitle(std::string s) {
  // A title of up to 4097 characters can arrive here, and more bytes than that when it isn't
  // ASCII. Cutting it lets a long title be shown shortened instead of failing the size check.
  if (s.size() > kMaxDetailText) s.resize(CutAtBytes(s, kMaxDetailText).size());
  return s;
}

// Fills d.Task, the description and the acceptance text from the one tasks row. The lambda reads
// by position, so the select list and the indices must change together; the title, description and
// acceptance take two columns each, at 1, 11 and 13.
Status detailTaskRow(store::Db& tx, std::string_view id, Detail& d) {
  static const std::string kSQL = fmt::format(
      "SELECT {}, {}, {}, {}, {}, {}, {}, {}, created_at, updated_at, {}, {}, {}, {}, {}, {}, {}, {}, {}, {} "
      "FROM tasks WHERE id = ?",
      plainCol("id"), longCol("title"), plainCol("state"), plainCol("assignment"), plainCol("sponsor"),
      plainCol("created_by_agent"), plainCol("created_by_session"), plainCol("discovered_from"),
      longCol("description"), longCol("acceptance"), plainCol("summary"), plainCol("summary_tier"),
      plainCol("repository"), plainCol("filer_repository"), plainCol("filer_runtime"),
      plainCol("filer_definition"), plainCol("filer_machine"), plainCol("folded_into"));
  const auto read = [&](const store::Stmt& st) -> Status {
    DetailTask& t = d.Task;
    t.ID = st.Text(0);
    DetailText title = longAt(st, 1);
    t.State = st.Text(3);
    t.Assignment = st.Text(4);
    t.Sponsor = st.Text(5);
    t.CreatedByAgent = st.Text(6);
    t.CreatedBySession = st.Text(7);
    t.DiscoveredFrom = st.Text(8);
    // A stamp that does not parse ends the whole read with its error, here and for the other
    // required times below.
    KESH_ASSIGN_OR_RETURN(t.CreatedAt, unstamp(st.TextView(9)));
    KESH_ASSIGN_OR_RETURN(t.UpdatedAt, unstamp(st.TextView(10)));
    d.Description = longAt(st, 11);
    d.Acceptance = longAt(st, 13);
    t.Summary = st.Text(15);
    t.SummaryTier = st.Text(16);
    t.Repository = st.Text(17);
    Provenance p{st.Text(18), st.Text(19), st.Text(20), st.Text(21)};
    // Provenance stays unset when the four filer columns hold nothing, so a reader can tell "none
    // recorded" from a record of blanks.
    if (!p.empty()) t.Provenance = std::move(p);
    t.FoldedInto = st.Text(22);
    t.Title = std::move(title);
    return Ok();
  };
  // FirstRow reports whether a row was there; an unknown id is not an SQL error, so it is turned
  // into one here.
  KESH_ASSIGN_OR_RETURN(bool found, store::FirstRow(tx, {kSQL}, read, id));
  if (!found) {
    // The error carries the kNotFound code and also wraps kErrNotFound, with the id in its
    // message.
    return ::kesh::Fail(WrapAll(Code::kNotFound, "no such task: " + std::string(id), {Error(kErrNotFound)}));
  }
  return Ok();
  return Ok();
}

// Fills the lists that hang off the task: refs, paths, blockers, standing refs, the plan step and
// the tasks waiting on this one. Each capped list asks for cap + 1 rows and hands them to capList,
// which drops the extra one.
Status detailLists(const Context& ctx, const Core& s, store::Db& tx, deriveMemo* memo, const std::string& id,
                   Detail& d) {
  constexpr size_t cap = kDetailListCap;
  {
    static const std::string kSQL = fmt::format(
        "SELECT {}, {}, {}, {}, seen_at FROM task_refs WHERE task_id = ? ORDER BY seen_at, kind, repo, id "
        "LIMIT {}",
        plainCol("kind"), plainCol("repo"), plainCol("id"), plainCol("source"), cap + 1);
    std::vector<DetailRef> rows;
    KESH_TRY(eachRow(
        tx, kSQL,
        [&](const store::Stmt& st) -> Status {
          DetailRef r{st.Text(0), st.Text(1), st.Text(2), st.Text(3), {}};
          KESH_ASSIGN_OR_RETURN(r.SeenAt, unstamp(st.TextView(4)));
          rows.push_back(std::move(r));
          return Ok();
        },
        id));
    capList(d.Refs, std::move(rows), cap);
  }
  {
    // The first sort key is the number of slashes, found by comparing the length with and without
    // them: "src/a/b.cpp" gives 11 - 9 = 2 and "README" gives 0, so shallow paths come first.
    // Among equals the latest seen wins, then the path decides. The statement runs twice, once per
    // source, so that each source has its own cap.
    static const std::string kSQL = fmt::format(
        "SELECT {}, {}, seen_at FROM task_paths WHERE task_id = ? AND source = ? "
        "ORDER BY length(path) - length(replace(path, '/', '')), seen_at DESC, path LIMIT {}",
        plainCol("path"), plainCol("source"), cap + 1);
    std::vector<DetailPath> named;
    KESH_TRY(eachRow(
        tx, kSQL,
        [&](const store::Stmt& st) -> Status {
          KESH_ASSIGN_OR_RETURN(Time at, unstamp(st.TextView(2)));
          named.push_back(DetailPath{st.Text(0), st.Text(1), at});
          return Ok();
        },
        id, "text"));
    capList(d.Paths, std::move(named), cap);
    std::vector<Path> seen;
    KESH_TRY(eachRow(
        tx, kSQL,
        [&](const store::Stmt& st) -> Status {
          KESH_ASSIGN_OR_RETURN(Time at, unstamp(st.TextView(2)));
          seen.push_back(Path{st.Text(0), st.Text(1), at});
          return Ok();
        },
        id, "session"));
    capList(d.Touched, std::move(seen), cap);
  }
  // The edges are derived once and used twice, for the step blockers listed below and for
  // OpenBlockers.
  KESH_ASSIGN_OR_RETURN(auto edges, blockerEdges(s, tx, memo, {id}));
  // This refers into edges, so edges must stay alive and unchanged until openBlockerIDs has run.
  const std::vector<blockerEdge>& mine = edges[id];
  {
    // The inner join leaves out a blocker that has no tasks row. The limit picks rows by SQL's
    // order of t.id; the sort below then puts the fetched rows in IDLess order before the list is
    // cut.
    static const std::string kSQL = fmt::format(
        "SELECT {}, {} FROM task_blocks b JOIN tasks t ON t.id = b.blocked_by "
        "WHERE b.task_id = ? AND b.blocked_by_kind = 'task' ORDER BY t.id LIMIT {}",
        plainCol("t.id"), plainCol("t.state"), cap + 1);
    std::vector<DetailBlocker> rows;
    KESH_TRY(eachRow(
        tx, kSQL,
        [&](const store::Stmt& st) -> Status {
          std::string state = st.Text(1);
          const bool open = !IsEndedState(state);
          rows.push_back(DetailBlocker{st.Text(0), std::move(state), open, "task", "", false});
          return Ok();
        },
        id));
    std::stable_sort(rows.begin(), rows.end(),
                     [](const DetailBlocker& a, const DetailBlocker& b) { return IDLess(a.ID, b.ID); });
    // When the task blockers alone already passed the cap, HasMore is settled and the step
    // blockers need not be worked out.
    if (rows.size() <= cap) {
      std::vector<std::string> steps;
      for (const blockerEdge& e : mine) {
        if (e.Kind == "step") steps.push_back(e.ID);
      }
      // Sorting before the cut makes the kept steps the same on every read of the same data.
      std::stable_sort(steps.begin(), steps.end());
      // Room is left for one row past the cap, so that capList still sees the overflow. With a cap
      // of 10 and 8 task rows, 3 steps are kept, which makes 11. The subtraction can't wrap,
      // because rows.size() is at most cap here.
      if (steps.size() > cap + 1 - rows.size()) steps.resize(cap + 1 - rows.size());
      KESH_ASSIGN_OR_RETURN(std::vector<Blocker> views, stepBlockers(ctx, s, tx, memo, steps));
      for (Blocker& b : views) {
        rows.push_back(DetailBlocker{std::move(b.Task), std::move(b.State), !b.Ended, "step", std::move(b.Title),
                                     b.Ended});
      }
    }
    capList(d.Blockers, std::move(rows), cap);
  }
  // Taken from the edges and not from d.Blockers, so the cap on that list does not shorten it.
  d.OpenBlockers = openBlockerIDs(mine);
  KESH_ASSIGN_OR_RETURN(d.StandingRefs, taskRefs(tx, id));
  KESH_ASSIGN_OR_RETURN(std::optional<taskStep> step, planStepOf(tx, id));
  // A task that belongs to no plan step leaves PlanStep unset.
  if (step) d.PlanStep = DetailPlanStep{step->Plan, step->Key, step->Title, step->PlanTitle, std::nullopt};
  {
    // This is the opposite direction of the blockers above: the given id is matched against
    // blocked_by, and the tasks found are those that wait on it.
    static const std::string kSQL = fmt::format(
        "SELECT {} FROM task_blocks WHERE blocked_by = ? AND blocked_by_kind = 'task' ORDER BY task_id LIMIT {}",
        plainCol("task_id"), cap + 1);
    std::vector<DetailDependency> rows;
    KESH_TRY(eachRow(
        tx, kSQL,
        [&](const store::Stmt& st) -> Status {
          rows.push_back(DetailDependency{st.Text(0)});
          return Ok();
        },
        id));
    capList(d.Blocking, std::move(rows), cap);
  }
  return Ok();
}

// Reads the attempts with the highest n first, so when there are more than the cap it is the
// earliest ones that are dropped. The note takes columns 5 and 6, which puts the checkpoint at 7
// to 9.
Status detailAttempts(store::Db& tx, const std::string& id, Detail& d) {
  static const std::string kSQL = fmt::format(
      "SELECT n, {}, {}, started_at, ended_at, {}, {}, {}, {}, {}, {} FROM attempts WHERE task_id = ? "
      "ORDER BY n DESC LIMIT {}",
      plainCol("session"), plainCol("outcome"), longCol("note"), plainCol("checkpoint_path"),
      plainCol("checkpoint_branch"), plainCol("checkpoint_sha"), plainCol("agent"), plainCol("ended_by"),
      kDetailAttemptsCap + 1);
  std::vector<DetailAttempt> rows;
  KESH_TRY(eachRow(
      tx, kSQL,
      [&](const store::Stmt& st) -> Status {
        DetailAttempt a;
        a.N = st.Int64(0);
        a.Session = st.Text(1);
        a.Outcome = st.Text(2);
        KESH_ASSIGN_OR_RETURN(a.StartedAt, unstamp(st.TextView(3)));
        // A null or empty ended_at means no end is recorded. It must be caught before unstamp, and
        // EndedAt then stays unset.
        if (!st.IsNull(4) && !st.TextView(4).empty()) {
          KESH_ASSIGN_OR_RETURN(Time ended, unstamp(st.TextView(4)));
          a.EndedAt = ended;
        }
        a.Note = longAt(st, 5);
        // The path decides whether there is a checkpoint; a branch or sha without a path is not
        // reported.
        if (!st.TextView(7).empty()) a.Checkpoint = DetailCheckpoint{st.Text(7), st.Text(8), st.Text(9)};
        a.Agent = st.Text(10);
        a.EndedBy = st.Text(11);
        rows.push_back(std::move(a));
        return Ok();
      },
      id));
  capList(d.Attempts, std::move(rows), kDetailAttemptsCap);
  return Ok();
}

// Reads only the request with the highest id. A task without one leaves LatestQuestion unset,
// which is no error. The length of recommended is selected at column 10 without its text, while
// options and answer_options take a length and a text each, at 11 and 13.
Status detailQuestion(store::Db& tx, const std::string& id, Detail& d) {
  static const std::string kSQL = fmt::format(
      "SELECT id, {}, {}, asked_at, {}, answered_at, {}, {}, COALESCE(length(CAST(recommended AS BLOB)), 0), "
      "{}, {}, {}, {}, {}, {}, {}, {} FROM human_requests WHERE task_id = ? ORDER BY id DESC LIMIT 1",
      longCol("question"), plainCol("asked_by_session"), longCol("answer"), plainCol("answered_by"),
      plainCol("answered_via"), evidenceCols("options"), evidenceCols("answer_options"),
      plainCol("satisfied_by_url"), plainCol("satisfied_by_repo"), plainCol("CAST(satisfied_by_number AS TEXT)"),
      plainCol("satisfied_by_state"), plainCol("event_at"), plainCol("event_sha"));
  const auto read = [&](const store::Stmt& st) -> Status {
    DetailQuestion q;
    q.ID = st.Int64(0);
    q.Question = longAt(st, 1);
    q.AskedBy = st.Text(3);
    KESH_ASSIGN_OR_RETURN(q.AskedAt, unstamp(st.TextView(4)));
    q.Status = "open";
    // The answer time alone decides the status. The answer text is filled in only together with
    // it, so an open question shows no answer.
    if (!st.IsNull(7) && !st.TextView(7).empty()) {
      KESH_ASSIGN_OR_RETURN(Time answered, unstamp(st.TextView(7)));
      q.Status = "answered";
      q.AnsweredAt = answered;
      q.Answer = longAt(st, 5);
    }
    q.AnsweredBy = st.Text(8);
    q.Via = st.Text(9);
    const std::string via = q.Via;
    KESH_ASSIGN_OR_RETURN(RequestDeclaration decl,
                          declarationOf(via, st.TextView(15), st.TextView(16), st.TextView(17),
                                        st.TextView(18), st.TextView(19), st.TextView(20)));
    q.Event = decl.event;
    // Candidates are looked for in the bounded question text, so one mentioned past the cut is not
    // found there.
    q.PRs = QuestionPRCandidates(q.Question.Text, decl.satisfiedBy);
    const auto limit = static_cast<int64_t>(kMaxDetailEvidence);
    // One oversized column is enough to set the flag, and then none of the JSON is decoded, as the
    // oversized text came back empty. The recommended column counts towards this although its text
    // is never fetched.
    q.EvidenceTruncated = st.Int64(10) > limit || st.Int64(11) > limit || st.Int64(13) > limit;
    std::vector<DetailOption> chosen;
    if (!q.EvidenceTruncated) {
      KESH_ASSIGN_OR_RETURN(std::vector<QuestionOption> options, decodeOptions(st.TextView(12)));
      KESH_ASSIGN_OR_RETURN(std::vector<std::string> ids, decodeIDs(st.TextView(14)));
      for (const QuestionOption& o : options) {
        // Stops at cap + 1 chosen options, enough for capList to set HasMore.
        if (chosen.size() > kDetailListCap) break;
        // The result follows the order of the options, not of the answered ids, and an id that
        // matches no option drops out.
        if (std::find(ids.begin(), ids.end(), o.ID) == ids.end()) continue;
        // An overlong id or label fails the whole detail read instead of being cut.
        if (o.ID.size() > kMaxDetailText || o.Label.size() > kMaxDetailOptionLabel) {
          return ::kesh::Fail(kErrDetailTooLarge);
        }
        chosen.push_back(DetailOption{o.ID, o.Label});
      }
    }
    capList(q.ChosenOptions, std::move(chosen), kDetailListCap);
    d.LatestQuestion = std::move(q);
    return Ok();
  };
  KESH_TRY(store::FirstRow(tx, {kSQL}, read, id));
  return Ok();
  return Ok();
}

// The keys of a completion's data the detail reads.
struct completionData {
  // Matched against attempts.n to find the completion's note.
  int64_t attempt = 0;
  bool late = false;
  bool superseded = false;
  std::vector<std::string> outputs;
};
KESH_JSON_RECORD(completionData, KESH_F(attempt, "attempt"), KESH_F(late, "late"),
                 KESH_F(superseded, "superseded"), KESH_F(outputs, "outputs"));

// Reads the newest completed event, and leaves LatestCompletion unset when there is none. With
// data over the bound, only the event id, the time and the truncation flag are filled, since the
// attempt, note and outputs all depend on decoding it.
Status detailCompletion(store::Db& tx, const std::string& id, Detail& d) {
  static const std::string kSQL = fmt::format(
      "SELECT id, at, {} FROM events WHERE task_id = ? AND kind = 'completed' ORDER BY id DESC LIMIT 1",
      evidenceCols("data"));
  const auto read = [&](const store::Stmt& st) -> Status {
    DetailCompletion c;
    c.EventID = st.Int64(0);
    KESH_ASSIGN_OR_RETURN(c.At, unstamp(st.TextView(1)));
    c.EvidenceTruncated = st.Int64(2) > static_cast<int64_t>(kMaxDetailEvidence);
    std::vector<DetailArtifact> outputs;
    if (!c.EvidenceTruncated) {
      KESH_ASSIGN_OR_RETURN(completionData data, json::Decode<completionData>(st.TextView(3)));
      c.Attempt = data.attempt;
      c.Late = data.late;
      c.Superseded = data.superseded;
      // The note lives in the attempts table, not in the event, so it needs the decoded attempt
      // number. If no such attempt exists, the note keeps its default.
      static const std::string kNote =
          fmt::format("SELECT {} FROM attempts WHERE task_id = ? AND n = ?", longCol("note"));
      KESH_TRY(eachRow(
          tx, kNote,
          [&](const store::Stmt& n) -> Status {
            c.Note = longAt(n, 0);
            return Ok();
          },
          id, c.Attempt));
      // The <= lets one output past the cap through for capList to detect; with a cap of 10,
      // indices 0 to 10 are taken. Outputs after that are neither copied nor checked for size.
      for (size_t i = 0; i < data.outputs.size() && i <= kDetailOutputsCap; ++i) {
        std::string& out = data.outputs[i];
        if (out.size() > kMaxDetailText) return ::kesh::Fail(kErrDetailTooLarge);
        DetailArtifact a;
        a.Kind = "url";
        a.Ref = std::move(out);
        a.Availability = "unresolved";
        a.Source = DetailSource{"completion_output", c.EventID, 0, c.Attempt};
        outputs.push_back(std::move(a));
      }
    }
    capList(c.Outputs, std::move(outputs), kDetailOutputsCap);
    d.LatestCompletion = std::move(c);
    return Ok();
  };
  KESH_TRY(store::FirstRow(tx, {kSQL}, read, id));
  return Ok();
  return Ok();
}

// How many rows the count finds beyond the cap, when the read came back
// exactly at it.
template <class L>
Status countBeyond(store::Db& tx, L& l, const std::string& sql, const std::string& id) {
  // The two callers limit their queries to the cap itself, without an extra row. A shorter list is
  // therefore complete and needs no count, while a full one may or may not have more behind it.
  if (l.Items->size() < kDetailListCap) return Ok();
  KESH_ASSIGN_OR_RETURN(int64_t n, tx.QueryInt64(sql, id));
  // With a cap of 10, a count of 13 gives More = 3, and a count of 10 gives 0 and no HasMore.
  l.More = std::max<int64_t>(0, n - static_cast<int64_t>(kDetailListCap));
  l.HasMore = l.More > 0;
  return Ok();
}

// Reads the newest addenda up to the cap and leaves the rest to countBeyond. d.Addenda is set only
// when there is at least one.
Status detailAddenda(store::Db& tx, const std::string& id, Detail& d) {
  static const std::string kSQL = fmt::format(
      "SELECT id, {}, {}, {}, {}, {}, {}, {}, {}, at, {} FROM task_addenda WHERE task_id = ? "
      "ORDER BY id DESC LIMIT {}",
      plainCol("kind"), plainCol("title"), plainCol("summary"), longCol("description"), plainCol("by_agent"),
      plainCol("by_session"), plainCol("discovered_from"), plainCol("from_task"), plainCol("done_at"),
      kDetailListCap);
  std::vector<DetailAddendum> rows;
  Status read = eachRow(
      tx, kSQL,
      [&](const store::Stmt& st) -> Status {
        DetailAddendum a;
        a.ID = st.Int64(0);
        a.Kind = st.Text(1);
        a.Title = cutTitle(st.Text(2));
        a.Summary = st.Text(3);
        a.Description = longAt(st, 4);
        a.Filer = DetailFiler{st.Text(6), st.Text(7)};
        a.DiscoveredFrom = st.Text(8);
        a.FromTask = st.Text(9);
        KESH_ASSIGN_OR_RETURN(a.At, unstamp(st.TextView(10)));
        // Unlike the required time above, a done_at that does not parse is passed over, and DoneAt
        // stays unset.
        if (!st.TextView(11).empty()) {
          if (auto done = unstamp(st.TextView(11))) a.DoneAt = *done;
        }
        rows.push_back(std::move(a));
        return Ok();
      },
      id);
  if (!read) {
    // A database that has no task_addenda table reads as a task without addenda; any other error
    // is passed on.
    if (noSuchTable(read.error())) return Ok();
    return read;
  }
  if (rows.empty()) return Ok();
  DetailAddenda a;
  a.Items = std::move(rows);
  KESH_TRY(countBeyond(tx, a, "SELECT COUNT(*) FROM task_addenda WHERE task_id = ?", id));
  d.Addenda = std::move(a);
  return Ok();
}

// Lists the tasks whose folded_into names this one, most recently folded first. The time is that
// of the task's latest folded event, or its updated_at when it has no such event.
Status detailAbsorbed(store::Db& tx, const std::string& id, Detail& d) {
  static const std::string kSQL = fmt::format(
      "SELECT {}, {}, COALESCE((SELECT e.at FROM events e WHERE e.task_id = t.id AND e.kind = 'folded' "
      "ORDER BY e.id DESC LIMIT 1), t.updated_at) AS folded_at FROM tasks t WHERE t.folded_into = ? "
      "ORDER BY folded_at DESC, t.id DESC LIMIT {}",
      plainCol("t.id"), plainCol("t.title"), kDetailListCap);
  std::vector<DetailAbsorbedTask> rows;
  KESH_TRY(eachRow(
      tx, kSQL,
      [&](const store::Stmt& st) -> Status {
        DetailAbsorbedTask a{st.Text(0), cutTitle(st.Text(1)), {}};
        KESH_ASSIGN_OR_RETURN(a.FoldedAt, unstamp(st.TextView(2)));
        rows.push_back(std::move(a));
        return Ok();
      },
      id));
  // Absorbed stays unset for a task that absorbed nothing, so its presence already means there is
  // something to show.
  if (rows.empty()) return Ok();
  DetailAbsorbed a;
  a.Items = std::move(rows);
  KESH_TRY(countBeyond(tx, a, "SELECT COUNT(*) FROM tasks WHERE folded_into = ?", id));
  d.Absorbed = std::move(a);
  return Ok();
}

// Fills d section by section on one transaction, and the first error ends it. The task row comes
// first, so an unknown id fails as not found before any other query runs.
Status readDetailOn(const Context& ctx, Core& s, store::Db& tx, deriveMemo* memo, std::string_view id,
                    Detail& d) {
  KESH_TRY(detailTaskRow(tx, id, d));
  // The later queries use the id as read from the row.
  const std::string task = d.Task.ID;
  KESH_ASSIGN_OR_RETURN(cardIssue issue, detailIssue(s, tx, task));
  d.Task.Issue = std::move(issue.issue);
  d.Task.TakenBy = std::move(issue.taken);
  d.Task.FiledBy = std::move(issue.filedBy);
  // Makes the artifact list present but empty, which is different from leaving it unset.
  d.Artifacts.Items.emplace();
  KESH_TRY(detailLists(ctx, s, tx, memo, task, d));
  KESH_TRY(detailAttempts(tx, task, d));
  KESH_TRY(detailQuestion(tx, task, d));
  KESH_TRY(detailCompletion(tx, task, d));
  KESH_TRY(detailAddenda(tx, task, d));
  KESH_TRY(detailAbsorbed(tx, task, d));
  // The check has to come last, when every section is filled. It is also where a plain column
  // fetched one character past its limit is turned down.
  return ValidateDetail(&d);
}

// An event's data as a JSON object, or none when it does not read as one.
std::optional<std::map<std::string, json::Raw>> eventObject(const json::Raw& data) {
  // A decoding error is swallowed here, so the caller can go on to another event.
  auto m = json::Decode<std::map<std::string, json::Raw>>(data.bytes);
  if (!m) return std::nullopt;
  return std::move(*m);
}

// The text of a member, empty when it is missing or not text.
std::string textMember(const std::map<std::string, json::Raw>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return "";
  auto s = json::Decode<std::string>(it->second.bytes);
  return s ? std::move(*s) : std::string();
}

}  // namespace

// The detail is built inside one transaction, so its sections agree with each other, and it is
// returned only if the transaction succeeds.
Result<Detail> Board::ReadDetail(const Context& ctx, std::string_view id) {
  deriveMemo memo;
  Detail d;
  KESH_TRY(core_.withTxOn(ctx, "work.read_detail", "", [&](store::Db& tx) -> Status {
    // Starts from an empty detail each time the callback runs, so nothing from an earlier run
    // could be left in optional fields that the read does not set.
    d = Detail{};
    return readDetailOn(ctx, core_, tx, &memo, id, d);
  }));
  return d;
}

// Walks the events from the back and returns the first filed, declined or folded one that names a
// sorted_by. If a filed event has it and a later folded one does not, the filed one is the answer.
std::optional<SortedBy> TaskDetail::Sorted() const {
  for (auto it = Events.rbegin(); it != Events.rend(); ++it) {
    if (it->Kind != "filed" && it->Kind != "declined" && it->Kind != "folded") continue;
    auto m = eventObject(it->Data);
    // Data that is not an object counts the same as data without sorted_by: the search moves on to
    // the event before it.
    if (!m) continue;
    std::string by = textMember(*m, "sorted_by");
    if (by.empty()) continue;
    // The into and reason texts are optional and come back empty when the event does not carry
    // them.
    return SortedBy{std::move(by), it->Kind, textMember(*m, "into"), textMember(*m, "reason")};
  }
  return std::nullopt;
}

}  // namespace kesh::work
