/*
 * Maps the plan row's parts to JSON keys and computes two views of plans: a line of counts by
 * state and a column for each step. In the tables the order of entries is the order of keys in the
 * output, and kOmitEmpty drops a key whose value is empty, zero or unset. The column code walks
 * predecessors depth first and shares one result map between the walks, so a step's column is
 * worked out once. The codec lines at the end connect the tables to the types declared in the
 * header.
 */
#include "wire/plans/plan_rows.h"

#include <algorithm>
#include <set>

#include "wire/internal/plan_inputs_table.h"
#include "wire/internal/plan_row_table.h"
#include "wire/scalars.h"

namespace kesh::wire {

KESH_JSON_RECORD(PlanLink,
    KESH_F(id, "id"),
    KESH_F(title, "title"),
    KESH_F(never_started, "never_started", json::kOmitEmpty),
    KESH_F(line, "line", json::kOmitEmpty));

// Of these counts, waits_mirel alone disappears at zero; a plan with nothing failed still writes
// "failed":0.
KESH_JSON_RECORD(PlanCounts,
    KESH_F(done, "done"),
    KESH_F(failed, "failed"),
    KESH_F(waits_mirel, "waits_mirel", json::kOmitEmpty),
    KESH_F(in_hand, "in_hand"),
    KESH_F(waiting_on_you, "waiting_on_you"),
    KESH_F(ready, "ready"),
    KESH_F(not_yet, "not_yet"),
    KESH_F(total, "total"));

// The time uses kPreciseTime, not the kTime of the other tables here, and keeps fractions of a
// second, as in 22:13:50.25Z.
KESH_JSON_RECORD(PlanDocument,
    KESH_F(kind, "kind"),
    KESH_F(role, "role"),
    KESH_F(label, "label"),
    KESH_F(ref, "ref"),
    KESH_F(url, "url", json::kOmitEmpty),
    KESH_F(step, "step", json::kOmitEmpty),
    KESH_F(task, "task", json::kOmitEmpty),
    KESH_F(at, "at", kPreciseTime, json::kOmitEmpty),
    KESH_F(source, "source"),
    KESH_F(pr_state, "pr_state", json::kOmitEmpty));

// The inline entry puts the keys of inputs on the same level as step and kind, so a new key here
// must not share a name with one of them.
KESH_JSON_RECORD(PlanWaiting,
    KESH_F(step, "step"),
    KESH_F(kind, "kind"),
    KESH_F(title, "title"),
    KESH_F(since, "since", kTime, json::kOmitEmpty),
    KESH_F(task, "task", json::kOmitEmpty),
    KESH_F(asked_by_session, "asked_by_session", json::kOmitEmpty),
    KESH_F(question, "question", json::kOmitEmpty),
    KESH_F(expected, "expected", json::kOmitEmpty),
    KESH_F(lane, "lane", json::kOmitEmpty),
    KESH_F(command, "command", json::kOmitEmpty),
    KESH_INLINE(inputs));

// Zero parts are left out: 0 of 4 writes parts_total alone, which looks the same as a parts_done
// that was not set.
KESH_JSON_RECORD(PlanWorking,
    KESH_F(agent, "agent"),
    KESH_F(step, "step"),
    KESH_F(task, "task"),
    KESH_F(session, "session"),
    KESH_F(since, "since", kTime, json::kOmitEmpty),
    KESH_F(first_since, "first_since", kTime, json::kOmitEmpty),
    KESH_F(part, "part", json::kOmitEmpty),
    KESH_F(line, "line", json::kOmitEmpty),
    KESH_F(parts_done, "parts_done", json::kOmitEmpty),
    KESH_F(parts_total, "parts_total", json::kOmitEmpty),
    KESH_F(eta, "eta", json::kOmitEmpty));

KESH_JSON_RECORD(PlanSinceStep,
    KESH_F(step, "step"),
    KESH_F(title, "title"),
    KESH_F(how, "how"),
    KESH_F(at, "at", kTime, json::kOmitEmpty));

// With no steps the key still holds an empty array, so a reader can loop over it without a check.
KESH_JSON_RECORD(PlanSinceLooked,
    KESH_F(since, "since", kTime, json::kOmitEmpty),
    KESH_F(line, "line"),
    KESH_F(steps, "steps", json::kAlwaysArray));

KESH_JSON_RECORD(PlanCoordinatorNeedsYou,
    KESH_F(task, "task"),
    KESH_F(words, "words"));

KESH_JSON_RECORD(PlanCoordinator,
    KESH_F(state, "state"),
    KESH_F(line, "line"),
    KESH_F(needs_you, "needs_you", json::kOmitEmpty),
    KESH_F(session, "session"),
    KESH_F(at, "at", kTime, json::kOmitEmpty));

KESH_JSON_RECORD(PlanFold,
    KESH_F(count, "count"),
    KESH_F(sentence, "sentence"),
    KESH_F(detail, "detail"),
    KESH_F(fold, "fold"));

// Follows kOrder and not the map, whose sorted keys would put draft before in_motion. State words
// outside kOrder are skipped because they are not looked up.
std::string PlanStatesLine(const std::map<std::string, int64_t, std::less<>>& counts) {
  struct Named {
    std::string_view state, one, many;
  };
  static constexpr Named kOrder[] = {
      {"in_motion", "in motion", "in motion"},
      {"done", "done", "done"},
      {"stopped", "stopped", "stopped"},
      {"draft", "draft", "drafts"},
  };
  std::string out;
  for (const Named& n : kOrder) {
    auto it = counts.find(n.state);
    // Skipping before the separator is added keeps a zero or negative count from leaving a stray
    // dot.
    if (it == counts.end() || it->second <= 0) continue;
    if (!out.empty()) out += " \u00b7 ";
    out += std::to_string(it->second);
    out += ' ';
    out += it->second == 1 ? n.one : n.many;
  }
  return out;
}

namespace {

// Holds references to the caller's sets and maps, and on_path holds views of their strings, so
// those must outlive the walk and stay unchanged, apart from done, which it fills.
struct ColumnWalk {
  const std::set<std::string_view>& known;
  const std::map<std::string, std::vector<std::string>, std::less<>>& after;
  std::map<std::string, int64_t, std::less<>>& done;
  std::set<std::string_view> on_path;

  int64_t Of(std::string_view step) {
    if (auto it = done.find(step); it != done.end()) return it->second;
    // The 0 is not stored, since the step's own call is still running and will store its column.
    // With a after b and b after a, starting at a gives b 1 and a 2; starting at b swaps them.
    if (on_path.contains(step)) return 0;  // a cycle: stop climbing here
    on_path.insert(step);
    int64_t best = 0;
    if (auto it = after.find(step); it != after.end()) {
      for (const std::string& pred : it->second) {
        // Must come before the recursive call, which would otherwise store a column for a step
        // outside the plan.
        if (!known.contains(pred)) continue;
        best = std::max(best, Of(pred));
      }
    }
    on_path.erase(step);
    // Stored after the predecessors are done; best stays 0 without any, which gives column 1.
    done.emplace(std::string(step), best + 1);
    return best + 1;
  }
};

}  // namespace

std::map<std::string, int64_t, std::less<>> PlanColumns(
    const std::vector<std::string>& steps,
    const std::map<std::string, std::vector<std::string>, std::less<>>& after) {
  std::set<std::string_view> known(steps.begin(), steps.end());
  std::map<std::string, int64_t, std::less<>> out;
  ColumnWalk walk{known, after, out, {}};
  // A repeated step finds its stored column, and the order of steps changes the result only where
  // there is a cycle.
  for (const std::string& s : steps) walk.Of(s);
  return out;
}

// Looks at the waits themselves, not at counts, and compares the kind exactly: a "gate" wait
// counts, and so does one with an empty kind.
int64_t CountedWaits(const PlanRow& plan) {
  int64_t n = 0;
  for (const PlanWaiting& w : plan.waiting_on) {
    if (w.kind != "task") ++n;
  }
  return n;
}

}  // namespace kesh::wire

// This list matches the KESH_WIRE_CODEC list in the header type for type.
KESH_WIRE_CODEC_BY_TABLE(PlanLink);
KESH_WIRE_CODEC_BY_TABLE(PlanCounts);
KESH_WIRE_CODEC_BY_TABLE(PlanDocument);
KESH_WIRE_CODEC_BY_TABLE(PlanInputs);
KESH_WIRE_CODEC_BY_TABLE(PlanWaiting);
KESH_WIRE_CODEC_BY_TABLE(PlanWorking);
KESH_WIRE_CODEC_BY_TABLE(PlanSinceStep);
KESH_WIRE_CODEC_BY_TABLE(PlanSinceLooked);
KESH_WIRE_CODEC_BY_TABLE(PlanCoordinatorNeedsYou);
KESH_WIRE_CODEC_BY_TABLE(PlanCoordinator);
KESH_WIRE_CODEC_BY_TABLE(PlanRow);
KESH_WIRE_CODEC_BY_TABLE(PlanFold);
