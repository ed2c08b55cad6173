// The verbs over touched refs and paths, and the tasks claimed together.

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "base/json_record.h"
#include "work/core/ids.h"
#include "work/core/task_io.h"
#include "work/core/touched.h"
#include "work/core/stamp.h"
#include "work/tasks/tasks.h"

namespace kesh::work {
namespace {

// Caps how many ids go into one IN list, so the statement stays bounded however many tasks a
// caller passes.
constexpr size_t kGroupChunk = 400;
// Spliced into the SQL as text, so it carries its own parentheses and quotes. A task in a state
// not listed here does not count as ended.
constexpr std::string_view kEndedIn = "('completed', 'failed', 'folded', 'declined')";

// The part of a claimed event's data that GroupsOf reads. A member is either a task id or a step
// id of the form plan/key.
struct claimGroup {
  std::vector<std::string> Group;
};
KESH_JSON_RECORD(claimGroup, KESH_F(Group, "group", json::kOmitEmpty));

// Runs read once per chunk of at most 400 ids; read gets the statement
// with the chunk's ids bound from 1.
Status inChunks(store::Db& q, const std::vector<std::string>& ids,
                const std::function<std::string(const std::string&)>& sql,
                const std::function<void(const store::Stmt&)>& row) {
  // With 900 ids the chunks start at 0, 400 and 800, and the last one stops at 900. With no ids
  // the loop never runs, so no empty IN list is built. An ORDER BY in sql holds within a chunk,
  // not across chunks.
  for (size_t from = 0; from < ids.size(); from += kGroupChunk) {
    const std::vector<std::string> chunk(ids.begin() + from, ids.begin() + std::min(ids.size(), from + kGroupChunk));
    auto [marks, args] = inArgs(chunk);
    const std::string text = sql(marks);
    KESH_TRY(store::EachRow(q, {text, {}, false}, row, args));
  }
  return Ok();
}

}  // namespace

Status Tasks::RecordTouched(const Context& ctx, std::string_view task, const std::vector<std::string>& paths,
                             const std::vector<Ref>& refs, std::string_view source, Time at) {
  const std::string id(TrimSpace(task));
  // Checked before the transaction opens, so refused input writes nothing. From here on kept
  // stands in for paths.
  KESH_ASSIGN_OR_RETURN(std::vector<std::string> kept, checkTouched(id, paths, refs, source));
  return core_.withTxOn(ctx, "work.touched", id, [&](store::Db& tx) -> Status {
    // The loaded task is dropped; only a failure matters here, as it ends the work before anything
    // is recorded.
    KESH_TRY(loadTask(core_, tx, id));
    return recordTouchedTx(tx, id, kept, refs, source, "the daemon's scan", at);
  });
}

// Works in three reads: the claims of the asked tasks, the tasks filed for any steps those claims
// name, then which partners have ended. Each read takes its ids from the one before.
Result<Groups> Tasks::GroupsOf(const Context&, const std::vector<std::string>& tasks) {
  auto c = core_.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), "work: reading the group claims"));
  store::Db& q = **c;
  std::map<std::string, std::vector<std::string>> claims;
  Status read = inChunks(
      q, tasks,
      [](const std::string& marks) {
        return "SELECT task_id, data FROM events WHERE kind = 'claimed' AND task_id IN (" + marks + ") ORDER BY id";
      },
      [&](const store::Stmt& st) {
        claimGroup g;
        // Data that does not decode counts as a claim without a group, so one bad event does not
        // fail the whole read.
        if (!json::DecodeInto(st.TextView(1), g)) g.Group.clear();
        // Rows come in event order, so the newest claim wins. A later claim without a group wipes
        // out an earlier one's partners.
        claims[st.Text(0)] = std::move(g.Group);
      });
  if (!read) return ::kesh::Fail(Wrap(std::move(read).error(), "work: reading the group claims"));

  std::vector<std::string> steps;
  std::set<std::string> seen_steps;
  for (const auto& [task, group] : claims) {
    for (const std::string& m : group) {
      const std::string id(TrimSpace(m));
      if (SplitStepID(id).ok && seen_steps.insert(id).second) steps.push_back(id);
    }
  }
  std::map<std::string, std::string> filed;
  read = inChunks(
      q, steps,
      [](const std::string& marks) {
        // Builds the same plan/key text that the claim used, so filed can be looked up by step id.
        // A step without a task gives no row.
        return "SELECT plan_id || '/' || key, task_id FROM plan_steps WHERE task_id IS NOT NULL AND "
               "plan_id || '/' || key IN (" + marks + ")";
      },
      [&](const store::Stmt& st) { filed[st.Text(0)] = st.Text(1); });
  if (!read) return ::kesh::Fail(Wrap(std::move(read).error(), "work: reading the group claims' steps"));

  Groups out;
  std::vector<std::string> partners_all;
  std::set<std::string> seen_partners;
  for (const auto& [task, group] : claims) {
    std::vector<std::string> partners;
    for (const std::string& m : group) {
      std::string id = m;
      if (const std::string step(TrimSpace(m)); SplitStepID(step).ok) {
        auto f = filed.find(step);
        if (f == filed.end()) continue;
        id = f->second;
      }
      // A group may name the claiming task itself, or one task twice. If t1 claimed {t1, p/a, t2}
      // and p/a was filed as t2, only t2 is left.
      if (id == task || std::find(partners.begin(), partners.end(), id) != partners.end()) continue;
      partners.push_back(id);
    }
    // A task without partners gets no entry in Of at all, not an empty one.
    if (partners.empty()) continue;
    std::stable_sort(partners.begin(), partners.end(), [](const std::string& a, const std::string& b) { return IDLess(a, b); });
    // Has to run before partners is moved into Of below. The set keeps a partner shared by several
    // tasks from being asked for twice.
    for (const std::string& p : partners) {
      if (seen_partners.insert(p).second) partners_all.push_back(p);
    }
    out.Of[task] = std::move(partners);
  }
  read = inChunks(
      q, partners_all,
      [](const std::string& marks) {
        return fmt::format("SELECT id FROM tasks WHERE id IN ({}) AND state IN {}", marks, kEndedIn);
      },
      [&](const store::Stmt& st) { out.Ended.insert(st.Text(0)); });
  if (!read) return ::kesh::Fail(Wrap(std::move(read).error(), "work: reading which group tasks ended"));
  return out;
}

}  // namespace kesh::work
