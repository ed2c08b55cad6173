#pragma once
// Exploration rows planted in SQL on a real work.db, beside the plan rows of
// PlanFixture: the exploration verbs that write them come later.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"
#include "work/core/stamp.h"
#include "work/testdata/plan_fixture.h"

namespace kesh::work::testdata {

class ExploreFixture : public PlanFixture {
 public:
  // An exploration; `set` is an SQL assignment list applied after the insert.
  void Exploration(const std::string& id, const std::string& state = "open", const std::string& set = "",
                   const std::string& repo = kPlanRepo) {
    auto r = db().Run(
        "INSERT INTO explorations (id, title, repository, repository_key, created_at, updated_at) VALUES (?, ?, ?, "
        "lower(?), ?, ?)",
        id, "idea " + id, repo, repo, stamp(PlanStart()), stamp(PlanStart()));
    ASSERT_TRUE(r) << r.error().text();
    // A state this build does not know is one a newer build wrote past the
    // table's check.
    if (state != "open") {
      Run("PRAGMA ignore_check_constraints = ON");
      Run("UPDATE explorations SET state = '" + state + "' WHERE id = '" + id + "'");
      Run("PRAGMA ignore_check_constraints = OFF");
    }
    if (!set.empty()) Run("UPDATE explorations SET " + set + " WHERE id = '" + id + "'");
  }
  // Round n, open unless ended; `set` as above.
  void Round(const std::string& id, int64_t n, const std::string& session, bool ended, const std::string& set = "") {
    const Time start = PlanStart() + n * kHour;
    auto r = db().Run(
        "INSERT INTO exploration_rounds (exploration_id, n, session, started_at, ended_at) VALUES (?, ?, ?, ?, ?)",
        id, n, session, stamp(start), ended ? std::optional(stamp(start + kMinute)) : std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
    if (!set.empty())
      Run("UPDATE exploration_rounds SET " + set + " WHERE exploration_id = '" + id + "' AND n = " + std::to_string(n));
  }
  void Research(const std::string& id, int64_t round, const std::string& topic) {
    auto r = db().Run(
        "INSERT INTO exploration_research (exploration_id, round_n, topic, ref, at) VALUES (?, ?, ?, ?, ?)", id,
        round, topic, "docs/research/" + topic + ".md", stamp(PlanStart()));
    ASSERT_TRUE(r) << r.error().text();
  }
  // A round question under key; `set` as above.
  int64_t RoundQuestion(const std::string& id, const std::string& key, const std::string& set = "") {
    auto r = db().Run(
        "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind, step_plan, step_key) "
        "VALUES (NULL, 'Go on, shelve or hand?', 'ses_w', ?, 'one_of', ?, ?)",
        stamp(PlanStart()), id, key);
    EXPECT_TRUE(r) << r.error().text();
    const int64_t q = Count("SELECT MAX(id) FROM human_requests");
    if (!set.empty()) Run("UPDATE human_requests SET " + set + " WHERE id = " + std::to_string(q));
    return q;
  }
  // Round n's pull-request question for url, answered via `via` when given.
  int64_t PRQuestion(const std::string& id, int64_t n, const std::string& url, const std::string& via = "") {
    std::string set = "satisfied_by_url = '" + url + "', satisfied_by_state = 'open', kind = 'words'";
    if (!via.empty())
      set += ", answer = 'merged', answered_at = '" + stamp(PlanStart() + 9 * kHour) + "', answered_via = '" + via +
             "'";
    return RoundQuestion(id, "round-" + std::to_string(n) + "-pr", set);
  }
  void ExplorationEvent(const std::string& id, const std::string& kind, const std::string& data) {
    auto r = db().Run(
        "INSERT INTO exploration_events (exploration_id, at, kind, actor, data) VALUES (?, ?, ?, 'ses_w', ?)", id,
        stamp(PlanStart()), kind, data);
    ASSERT_TRUE(r) << r.error().text();
  }
  // A plan made from the exploration.
  void PlanFrom(const std::string& plan, const std::string& exploration, const std::string& state) {
    Plan(plan, state);
    Run("UPDATE plans SET exploration_id = '" + exploration + "' WHERE id = '" + plan + "'");
  }
};

}  // namespace kesh::work::testdata
