// How a question uses a prepared reading it names: the reading found and
// checked for the question's subject and asker, fitted to the question,
// and marked used by it.

#include "work/plans/reading_use.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strconv.h"
#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/questions.h"
#include "work/core/stamp.h"
#include "work/plans/plans.h"

namespace kesh::work {

// Ends in a full stop and starts in lower case because messages put it last, after a dash. The
// header's extern declaration gives this const external linkage; without it the name would be
// local to one translation unit.
const std::string_view kReadingTail = "ask Mirel for a new reading, or ask without one. Nothing was asked.";

// Each trimmed id is looked up among those already kept, so {" a", "", "b", "a "} gives {"a",
// "b"}. readingRecommendation relies on the order surviving, since it compares whole lists.
std::vector<std::string> cleanReadingIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const std::string& raw : ids) {
    std::string id(TrimSpace(raw));
    if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(std::move(id));
  }
  return out;
}

std::string readingName(int64_t id) { return fmt::format("R-{}", id); }

// The plan is loaded and checked before the step is read, so a plan that fails the check is
// refused whatever the key says. The kind comes last, because it needs the step.
Result<PlanStep> liveLaunchStep(const Context& /*ctx*/, store::Db& q, std::string_view plan, std::string_view key,
                                const launchStepWords& w) {
  KESH_ASSIGN_OR_RETURN(Plan p, loadPlanRow(q, plan));
  KESH_TRY(checkMovingPlanHere(w.repository, w.what, w.verb, p));
  KESH_ASSIGN_OR_RETURN(PlanStep s, liveStep(q, plan, key));
  if (s.Kind != "launch") {
    return ::kesh::Fail(MakeRefusal(fmt::format("{}/{} is a {} step — {}", plan, key, s.Kind, w.notLaunch)));
  }
  return s;
}

std::pair<int64_t, bool> parseReadingID(std::string_view text) {
  std::string_view s = TrimSpace(text);
  // The prefix goes only when something follows it: "R-7" becomes "7", while "R-" stays whole and
  // fails to parse. "R--7" becomes "-7", which parses and is then turned down for not being
  // positive.
  if (s.size() > 2 && (s[0] == 'R' || s[0] == 'r') && s[1] == '-') s.remove_prefix(2);
  auto n = ParseInt(s, 10, 64);
  if (!n || *n <= 0) return {0, false};
  return {*n, true};
}

Error usedRefusal(std::string_view task, int64_t reading, int64_t question) {
  return MakeRefusal(fmt::format("reading {} was already used on question q-{}, and a reading reaches the owner once "
                                 "— {}",
                                 readingName(reading), question, kReadingTail),
                     std::string(task));
}

// Checks run from cheap to costly: the reference's form, the stored row, the subject, earlier use,
// and only then the decoding of words, ids and time. Nothing is written here; the claim on the
// reading is made later by markReadingUsed, which tests again that it is unused.
Result<Reading> readingFor(const Context& /*ctx*/, store::Db& q, std::string_view task, std::string_view session,
                           std::string_view ref) {
  // Trimmed once, because the comparison with the stored task id below is exact and refusals carry
  // this text as their task.
  const std::string subject(TrimSpace(task));
  auto refuse = [&](std::string s) { return ::kesh::Fail(MakeRefusal(std::move(s), subject)); };
  auto [id, ok] = parseReadingID(ref);
  if (!ok) {
    return refuse(fmt::format("`reading` names a reading Mirel stored, as R-<n> (it says {}) — {}", Quote(ref),
                              kReadingTail));
  }
  const std::string name = readingName(id);
  Reading r;
  std::string words, ids, created;
  {
    const std::string what = fmt::format("work: reading {}", name);
    // COALESCE turns a null question_id into 0, so QuestionID 0 means no question has used the
    // reading. Words, ids and time are read as raw text and decoded only after the refusals below.
    KESH_ASSIGN_OR_RETURN(
        bool found, store::FirstRow(
                        q,
                        {"SELECT task_id, prepared, recommended, by_agent, by_session, created_at, "
                         "COALESCE(question_id, 0) FROM prepared_readings WHERE id = ?",
                         what},
                        [&](const store::Stmt& row) {
                          store::ReadColumns(row, r.Task, words, ids, r.ByAgent, r.BySession,
                                             created, r.QuestionID);
                        },
                        id));
    if (!found) return refuse(fmt::format("there is no reading {} — {}", name, kReadingTail));
    r.ID = id;
  }
  if (subject != r.Task) {
    return refuse(fmt::format("reading {} is Mirel's reading of a question on {}, not on {} — {}", name, r.Task,
                              subject, kReadingTail));
  }
  // A used reading is not refused outright. If its question already has an answer, or no such row
  // exists, the lookup finds no asker and the reading counts as spent. If the question is still
  // open and this same session asked it, control falls through and the caller gets the reading
  // with QuestionID still set.
  if (r.QuestionID != 0) {
    const std::string what = fmt::format("work: reading who used {}", name);
    KESH_ASSIGN_OR_RETURN(
        std::optional<std::string> asker,
        store::FirstValue<std::string>(
            q,
            {"SELECT asked_by_session FROM human_requests WHERE id = ? AND answer IS NULL", what},
            r.QuestionID));
    if (!asker) return ::kesh::Fail(usedRefusal(subject, id, r.QuestionID));
    if (TrimSpace(*asker) != TrimSpace(session)) {
      return ::kesh::Fail(MakeRefusal(fmt::format("{} is waiting on a question you asked — if you already have the "
                                                  "answer, record it first with `work answer`.",
                                                  r.Task),
                                      r.Task));
    }
  }
  auto p = decodePrepared(words);
  // Text that fails to decode is an error, while text that decodes to nothing, or whose blanked()
  // form equals a default QuestionPrepared, is a refusal the asker can act on.
  if (!p) return ::kesh::Fail(Wrap(std::move(p).error(), fmt::format("work: reading {}'s words", name)));
  if (!*p || (*p)->blanked() == QuestionPrepared{}) {
    return refuse(fmt::format("reading {} holds nothing to copy — {}", name, kReadingTail));
  }
  r.Prepared = **p;
  KESH_ASSIGN_OR_RETURN(r.Recommended, decodeIDs(ids));
  auto at = unstamp(created);
  if (!at) return ::kesh::Fail(Wrap(std::move(at).error(), fmt::format("work: reading {}'s created_at", name)));
  r.CreatedAt = *at;
  return r;
}

// Only the sent ids are cleaned; the reading's are compared as stored. A list of blanks counts as
// none sent. Order matters: sending {"b", "a"} against a reading that recommends {"a", "b"} is
// refused.
Result<std::vector<std::string>> readingRecommendation(std::string_view task, const std::vector<std::string>& sent,
                                                       const Reading& r) {
  const std::vector<std::string> ids = cleanReadingIDs(sent);
  if (ids.empty() || ids == r.Recommended) return r.Recommended;
  return ::kesh::Fail(MakeRefusal(
      fmt::format("you recommended {} and Mirel's reading {} recommends {} — send no `recommended` (the reading's is "
                  "used), or {}",
                  Join(ids, ", "), readingName(r.ID), r.Recommended.empty() ? "nothing" : Join(r.Recommended, ", "),
                  kReadingTail),
      std::string(task)));
}

// The tail is built up front and handed to checkPrepared along with the reading's words, so that
// its messages can name the reading.
Result<std::optional<QuestionPrepared>> readingPrepared(std::string_view subject, std::string_view kind,
                                                        const std::vector<std::string>& recommended,
                                                        const Reading& r) {
  const std::string tail = fmt::format("Reading {} does not fit this question — {}", readingName(r.ID), kReadingTail);
  return checkPrepared(subject, kind, recommended, r.Prepared, tail);
}

Status markReadingUsed(const Context& /*ctx*/, store::Db& tx, std::string_view subject, int64_t reading,
                       int64_t question) {
  const std::string name = readingName(reading);
  const std::string trimmed(TrimSpace(subject));
  // Conditional, so of two racing asks only the first writer's mark lands.
  auto n = tx.Run("UPDATE prepared_readings SET question_id = ? WHERE id = ? AND task_id = ? AND question_id IS NULL",
                  question, reading, trimmed);
  if (!n) return ::kesh::Fail(Wrap(std::move(n).error(), fmt::format("work: marking reading {} used", name)));
  // One changed row means the mark landed. Zero means the WHERE clause matched nothing, so the row
  // is read again to name the question in the refusal.
  if (*n == 1) return Ok();
  // An aggregate gives one row even when no reading has this id, and COALESCE turns its null into
  // 0, so the query does not come back empty.
  auto used = tx.QueryInt64("SELECT COALESCE(MAX(question_id), 0) FROM prepared_readings WHERE id = ?", reading);
  if (!used) return ::kesh::Fail(Wrap(std::move(used).error(), fmt::format("work: reading {}", name)));
  return ::kesh::Fail(usedRefusal(trimmed, reading, *used));
}

// The task is bound as passed, with no trimming, so callers give the id exactly as stored.
Result<std::map<int64_t, int64_t>> copiedReadings(const Context& /*ctx*/, store::Db& tx, std::string_view task) {
  const std::string what = fmt::format("work: reading {}'s copied readings", task);
  auto st = tx.Prepare(
      "SELECT question_id, id FROM prepared_readings WHERE task_id = ? AND question_id IS NOT NULL ORDER BY id");
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  st->Bind(1, task);
  std::map<int64_t, int64_t> out;
  // Rows arrive in id order and emplace keeps the first entry for a key. If readings 4 and 9 both
  // carried question 12, the map would hold 12 to 4.
  KESH_TRY(store::EachRow(
      *st, [&](const store::Stmt& row) { out.emplace(row.Int64(0), row.Int64(1)); }, what));
  return out;
}

}  // namespace kesh::work
