#include "work/plans/plan_task_facts.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_read.h"
#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/records.h"
#include "work/core/stamp.h"
#include "work/plans/plan_store.h"

namespace kesh::work {

namespace {

constexpr std::string_view kTaskDocReading = "work: reading the plan's tasks";

Error taskDocFailed(Error err) { return Wrap(std::move(err), kTaskDocReading); }

// The outputs of completion data that is an object whose "outputs", when
// present, is a list of texts; none for anything else.
std::optional<std::vector<std::string>> completionOutputs(std::string_view data) {
  if (data.empty()) return std::nullopt;
  auto doc = json::Document::Parse(data);
  if (!doc || !doc->root().IsObject()) return std::nullopt;
  std::vector<std::string> out;
  json::Value outputs = doc->root().Get("outputs");
  if (outputs.IsNull()) return out;
  if (!outputs.IsArray()) return std::nullopt;
  bool texts = true;
  outputs.ForEachElement([&](json::Value v) {
    auto s = v.String();
    if (!s) {
      // Go leaves a null element as the empty text.
      if (v.IsNull()) {
        out.emplace_back();
        return true;
      }
      texts = false;
      return false;
    }
    if (s->size() <= kTaskDocOutputBytes) out.emplace_back(*s);
    return true;
  });
  if (!texts) return std::nullopt;
  return out;
}

// Runs one query of the batch, handing each row to read; args bind the
// query's parameters in order, the ids' IN list among them.
template <class F, class... A>
Status taskDocRows(store::Db& tx, const std::string& sql, F&& read, const A&... args) {
  return store::EachRow(tx, {sql, kTaskDocReading, false}, std::forward<F>(read), args...);
}

}  // namespace

Result<std::map<std::string, TaskDocFacts>> planTaskFactsTx(const Context&, store::Db& tx,
                                                            const std::vector<std::string>& ids) {
  std::map<std::string, TaskDocFacts> out;
  if (ids.empty()) return out;
  const std::string marks = inArgs(ids).first;
  const std::string cut = std::to_string(kTaskDocTextChars);

  KESH_TRY(taskDocRows(
      tx, "SELECT id FROM tasks WHERE id IN (" + marks + ")",
      [&](const store::Stmt& st) -> Status {
        std::string id = st.Text(0);
        out[id].ID = id;
        return {};
      },
      ids));
  if (out.empty()) return out;

  KESH_TRY(taskDocRows(
      tx,
      "SELECT task_id, COALESCE(session, ''), COALESCE(outcome, ''), substr(COALESCE(note, ''), "
      "1, " +
          cut + "), COALESCE(ended_at, '') FROM attempts WHERE task_id IN (" + marks +
          ") ORDER BY task_id, n",
      [&](const store::Stmt& st) -> Status {
        auto it = out.find(st.Text(0));
        if (it == out.end()) return {};
        TaskDocFacts& f = it->second;
        std::string session = st.Text(1);
        if (!session.empty() && std::find(f.Sessions.begin(), f.Sessions.end(), session) == f.Sessions.end())
          f.Sessions.push_back(std::move(session));
        if (st.TextView(2) != "failed") return {};
        f.FailReason = st.Text(3);
        f.FailedAt = Time{};
        if (!st.TextView(4).empty()) {
          auto at = unstamp(st.TextView(4));
          if (!at) return ::kesh::Fail(taskDocFailed(std::move(at).error()));
          f.FailedAt = *at;
        }
        return {};
      },
      ids));

  // The limit and the kind are bound ahead of the ids; data over the limit
  // never leaves the database, and the attempt's note is looked up only for
  // data that is JSON (CASE keeps json_extract off anything else).
  const std::string completion =
      "SELECT c.task_id, c.at, c.data, CASE WHEN json_valid(c.data) THEN COALESCE((SELECT substr(COALESCE(a.note, "
      "''), 1, " +
      cut +
      ") FROM attempts a WHERE a.task_id = c.task_id AND a.n = json_extract(c.data, '$.attempt')), '') ELSE '' "
      "END FROM (SELECT e.task_id AS task_id, e.at AS at, CASE WHEN length(CAST(e.data AS BLOB)) <= ?1 THEN "
      "COALESCE(e.data, '') ELSE '' END AS data FROM events e WHERE e.id IN (SELECT MAX(id) FROM events WHERE "
      "kind = ?2 AND task_id IN (" +
      marks + ") GROUP BY task_id)) c";
  KESH_TRY(taskDocRows(
      tx, completion,
      [&](const store::Stmt& st) -> Status {
        auto it = out.find(st.Text(0));
        if (it == out.end()) return {};
        auto at = unstamp(st.TextView(1));
        if (!at) return ::kesh::Fail(taskDocFailed(std::move(at).error()));
        TaskDocCompletion c;
        c.At = *at;
        if (auto outputs = completionOutputs(st.TextView(2))) {
          c.Outputs = std::move(*outputs);
          c.Note = st.Text(3);
        }
        it->second.Completion = std::move(c);
        return {};
      },
      static_cast<int64_t>(kTaskDocDataBytes), std::string_view("completed"), ids));

  KESH_TRY(taskDocRows(
      tx,
      "SELECT task_id, substr(COALESCE(question, ''), 1, " + cut +
          "), asked_at FROM human_requests WHERE id IN (SELECT MAX(id) FROM human_requests WHERE "
          "task_id IN (" +
          marks + ") GROUP BY task_id)",
      [&](const store::Stmt& st) -> Status {
        auto it = out.find(st.Text(0));
        if (it == out.end()) return {};
        auto at = unstamp(st.TextView(2));
        if (!at) return ::kesh::Fail(taskDocFailed(std::move(at).error()));
        it->second.Question = TaskDocQuestion{st.Text(1), *at};
        return {};
      },
      ids));
  return out;
}

Result<::kesh::work::PlanTaskFacts> Plans::PlanTaskFacts(const Context& ctx, const std::vector<std::string>& ids) {
  ::kesh::work::PlanTaskFacts out;
  std::vector<std::string> asked;
  std::set<std::string, std::less<>> seen;
  for (const std::string& id : ids) {
    std::string t(TrimSpace(id));
    if (!t.empty() && seen.insert(t).second) asked.push_back(std::move(t));
  }
  if (asked.empty()) return out;

  std::vector<std::string> sessions;
  {
    auto lease = core_.conn();
    if (!lease) return ::kesh::Fail(Wrap(std::move(lease).error(), "work: beginning a read"));
    auto tx = (*lease)->BeginRead();
    if (!tx) return ::kesh::Fail(Wrap(std::move(tx).error(), "work: beginning a read"));
    for (size_t from = 0; from < asked.size(); from += kTaskDocBatch) {
      const size_t n = std::min(kTaskDocBatch, asked.size() - from);
      std::vector<std::string> batch(asked.begin() + static_cast<std::ptrdiff_t>(from),
                                     asked.begin() + static_cast<std::ptrdiff_t>(from + n));
      auto got = planTaskFactsTx(ctx, **lease, batch);
      if (!got) {
        (void)tx->Rollback();
        return ::kesh::Fail(std::move(got).error());
      }
      for (auto& [id, f] : *got) {
        sessions.insert(sessions.end(), f.Sessions.begin(), f.Sessions.end());
        out.Tasks[id] = std::move(f);
      }
    }
    (void)tx->Rollback();
  }
  // The connection goes back first, so the held read may take it.
  KESH_ASSIGN_OR_RETURN(out.Held, core_.SessionAttempts(ctx, sessions));
  return out;
}

}  // namespace kesh::work
