#include "topics/questions/questions.h"

#include "topics/questions/internal/units.h"

#include "base/path.h"
#include "engine/memo.h"

namespace kesh::topics::questions {

engine::Feature Declare() {
  engine::Feature f;
  f.name = "questions";
  // These names are the ones BuildQuestions passes to run.Compare; they are plain strings, so the
  // compiler catches no mismatch.
  f.units = {{.topics = {"runs", "flowcharts", "work", "plans", "mirel", "explorations"},
              .build =
                  [](engine::UnitRun& run) {
                    if (!run.StandIn()) BuildQuestions(run);
                  },
              .stage = wire::BuildStage::kFlowchartsWorkRuns,
              .full = BuildQuestionsFull,
              .live = LiveQuestions}};
  // Each group stands in one row, which therefore lists all the topics it marks here:
  // work.plan_step marks plans, mirel and work, but not flowcharts.
  f.marks = {
      {{"reg.session"}, {{"runs", "session"}, {"flowcharts", ""}}},
      {{"reg.agent"}, {{"runs", ""}, {"flowcharts", ""}, {"work", ""}}},
      {{"reg.agent_seen", "registry.ours", "out.reviewed", "out.verdicts", "out.assigned"},
       {{"flowcharts", ""}}},
      {{"registry.transcript", "registry.transcripts_dropped", "registry.transcripts_imported",
        "registry.usage_pruned", "out.activity"},
       {{"runs", ""}, {"flowcharts", ""}}},
      {{"work.task"},
       {{"flowcharts", ""}, {"work", ""}, {"plans", ""}, {"mirel", ""}, {"explorations", ""}}},
      {{"work.lease"}, {{"flowcharts", ""}, {"work", ""}, {"plans", ""}}},
      {{"work.slot", "work.strip_settings"}, {{"plans", ""}}},
      {{"work.heartbeat", "work.touch", "work.fold"}, {{"flowcharts", ""}, {"work", ""}}},
      {{"work.ask"}, {{"flowcharts", ""}, {"work", ""}, {"plans", ""}, {"mirel", ""}}},
      {{"work.plan"}, {{"plans", ""}, {"mirel", ""}, {"explorations", ""}}},
      {{"work.plan_step"}, {{"plans", ""}, {"mirel", ""}, {"work", ""}}},
      {{"work.exploration"}, {{"explorations", ""}}},
      {{"out.forge"}, {{"work", ""}}},
      {{"out.working_repositories"}, {{"runs", ""}, {"flowcharts", ""}, {"work", ""}}},
      {{"out.announced", "out.detected", "out.spawns", "out.subagent_runs"}, {{"runs", ""}}},
      {{"out.steps"}, {{"runs", ""}, {"flowcharts", ""}, {"plans", ""}}},
  };
  // The kKey entries carry no function; the kFile entry brings its own, which stamps
  // strips/strips.json under the directory it is given.
  f.memo = {
      {"observed", {"runs"}, engine::MemoKind::kKey},
      {"recaps", {"flowcharts"}, engine::MemoKind::kKey},
      {"codex:found", {"plans"}, engine::MemoKind::kKey},
      {"file:strips", {"plans"}, engine::MemoKind::kFile,
       [](engine::Engine&, const std::string& dir) {
         return engine::FileStamp(path::Join(dir, "strips/strips.json"));
       }},
  };
  return f;
}

}  // namespace kesh::topics::questions
