/*
 * Checks the lookup from a session, an agent and a time to the task held, against a real work
 * store with one task and one attempt. StoreHolder passes the question on to that store, counts
 * the calls and can be told to fail. The fixture ties the store, the registry and the outputs
 * state together through session ses_s and the agent name alpha, and TasksHeld is then built over
 * them.
 */
#include "topics/outputs/held.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "outputs/state/shelves.h"
#include "work/core/stamp.h"
#include "work/testdata/store_fixture.h"

namespace kesh::topics::outputs {
namespace {

namespace out = kesh::outputs;

const Time kT0 = FromUnix(1'800'000'000);
Time At(int hours) { return kT0 + hours * kHour; }

// The work store as the builder asks it.
class StoreHolder : public TaskHolder {
 public:
  explicit StoreHolder(kesh::work::SQLite& s) : s_(s) {}
  Result<std::map<std::string, std::vector<kesh::work::HeldAttempt>>> SessionAttempts(
      const Context& ctx, const std::vector<std::string>& sessions) override {
    // Counted before the failure check, so a failed question counts as well.
    ++calls;
    if (fail) return Fail(Error(Code::kIoError, "no"));
    return s_.core().SessionAttempts(ctx, sessions);
  }
  int calls = 0;
  bool fail = false;

 private:
  kesh::work::SQLite& s_;
};

class HeldTasks : public kesh::work::testdata::StoreFixture {
 protected:
  HeldTasks() : StoreFixture(kT0) {}
  void SetUp() override {
    StoreFixture::SetUp();
    // The task's one attempt, added next, runs from hour 1 to hour 3, so hour 2 falls inside it
    // and hour 30 long after.
    Run("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, "
        "updated_at) VALUES ('T-1', 'Ship it', 'alpha', 'me', 'active', 'ses_s', '" +
        kesh::work::stamp(At(0)) + "', '" + kesh::work::stamp(At(0)) + "')");
    Run("INSERT INTO attempts (task_id, n, session, agent, started_at, ended_at) VALUES ('T-1', 1, "
        "'ses_s', 'alpha', '" + kesh::work::stamp(At(1)) + "', '" + kesh::work::stamp(At(3)) + "')");
    lease.reset();
    reg_ = std::make_shared<registry::State>();
    // The registry maps agt_alpha to the name alpha, which is what the attempt row stores; a
    // lookup by agent id has to go through it.
    reg_->Agents["agt_alpha"] =
        std::make_shared<const registry::Agent>(registry::Agent{.ID = "agt_alpha", .Name = "alpha"});
    registry::Session ses;
    ses.ID = "ses_s";
    ses.AgentID = "agt_alpha";
    reg_->Sessions["ses_s"] = std::make_shared<const registry::Session>(ses);
    // The announced output puts ses_s among the sessions the holder is asked about.
    s_ = out::NewState();
    s_.Announced->emplace("out_1", std::make_shared<const out::Announced>(out::Announced{
                                       .ID = "out_1", .Session = "ses_s", .At = At(2)}));
  }
  std::shared_ptr<registry::State> reg_;
  out::State s_;
};

TEST_F(HeldTasks, ARowFindsTheTaskItsSessionHeldByTheRowsAgentOrTheSessionsOwn) {
  StoreHolder holder(*store);
  TaskHeldFn held = TasksHeld(&holder, s_, reg_);
  ASSERT_TRUE(held);
  // The question is asked while the lookup is built. The same count after the cases shows that the
  // lookups themselves do not ask again.
  EXPECT_EQ(holder.calls, 1);
  const wire::OutputTask ship{.id = "T-1", .title = "Ship it"};
  struct Case {
    std::string session, agent;
    Time at;
    std::optional<wire::OutputTask> want;
  };
  // An empty agent and an agent that held nothing both fall back to the session's own agent. A
  // time after the attempt's end and an unknown session give no task.
  const std::vector<Case> cases = {
      {"ses_s", "", At(2), ship},
      {"ses_s", "agt_alpha", At(2), ship},
      // Nothing held by beta: the session's own agent's task.
      {"ses_s", "agt_beta", At(2), ship},
      {"ses_s", "", At(30), std::nullopt},
      {"ses_other", "", At(2), std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(held(c.session, c.agent, c.at), c.want) << c.session << " " << c.agent;
  EXPECT_EQ(holder.calls, 1);
}

// Three ways to get an empty function: a failing holder, a null holder, and a state without saves
// whose sessions could be asked about.
TEST_F(HeldTasks, AFailedReadOrNoHolderGivesNoLookup) {
  StoreHolder holder(*store);
  holder.fail = true;
  EXPECT_FALSE(TasksHeld(&holder, s_, reg_));
  EXPECT_FALSE(TasksHeld(nullptr, s_, reg_));
  // No session of the state held anything.
  holder.fail = false;
  out::State none = out::NewState();
  EXPECT_FALSE(TasksHeld(&holder, none, reg_));
}

}  // namespace
}  // namespace kesh::topics::outputs
