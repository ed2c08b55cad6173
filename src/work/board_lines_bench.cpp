// What two reads of every board build cost: one line's open questions (40
// unanswered and 20 answered, on a board of 2,000 tasks with 1,000 other
// questions and 20,000 events), and the week's flow over 20,000 events of
// which 5,000 fall in the window.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "store/db.h"
#include "testing/temp_dir.h"
#include "work/internal.h"
#include "work/board/board_lines.h"
#include "work/core/stamp.h"
#include "work/store.h"

namespace {

using namespace kesh;

const Time kT0 = FromCivil(2026, 5, 2, 9, 0);
constexpr int kTasks = 2000;
constexpr int kEvents = 20000;

void Must(bool ok) {
  if (!ok) std::abort();
}
template <class T>
void Must(const Result<T>& r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    std::abort();
  }
}

// A board of kTasks tasks over five repositories and kEvents events, the
// last quarter of them in the final week.
std::unique_ptr<work::SQLite> Board(const std::string& path) {
  auto s = work::SQLite::Open(path);
  Must(static_cast<bool>(s));
  auto c = (*s)->core().conn();
  Must(static_cast<bool>(c));
  store::Db& db = **c;
  Must((db.Exec("BEGIN")));
  const std::string at = work::stamp(kT0);
  for (int i = 1; i <= kTasks; ++i) {
    const std::string id = "T-" + std::to_string(i);
    // Tasks 1..60 are the measured line: 40 waiting on the owner, 20 ready
    // with an answer the agent has not acted on.
    const bool line = i <= 60;
    const std::string agent = line ? "builder" : (i % 3 ? "fenlow" : "brisk");
    const std::string repo = line ? "github.com/octo/app" : "github.com/octo/r" + std::to_string(i % 5);
    const char* state = line ? (i <= 40 ? "waiting_for_human" : "ready") : (i % 4 ? "ready" : "completed");
    Must((db.Run(
        "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at, "
        "repository, repository_key) VALUES (?, 'Work', ?, 'owner', ?, 's', ?, ?, ?, ?)",
        id, agent, state, at, at, repo, repo)));
    if (i <= 60 || i % 2 == 0) {
      const bool answered = i > 40 && i <= 60;
      const std::string asked = work::stamp(kT0 + kMinute);
      Must((db.Run(
          "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, answer, answered_at, "
          "answered_via, answered_by) VALUES (?, 'Which colour should it be?', ?, ?, ?, ?, ?, ?)",
          id, "ses_" + std::to_string(i), asked, answered ? std::optional<std::string>("Blue") : std::nullopt,
          answered ? std::optional<std::string>(work::stamp(kT0 + 2 * kMinute)) : std::nullopt,
          answered ? std::optional<std::string>("cli") : std::nullopt, answered ? "owner" : "")));
    }
  }
  const char* kinds[] = {"task_created", "claimed",  "heartbeat", "completed", "addendum_added",
                         "absorbed",     "answered", "folded",    "released",  "filed"};
  for (int e = 0; e < kEvents; ++e) {
    const int task = 1 + (e * 7919) % kTasks;
    const bool inWindow = e >= kEvents - kEvents / 4;
    const Time when = inWindow ? kT0 + 30 * 24 * kHour + e * kSecond : kT0 + e * kSecond;
    const char* kind = kinds[e % 10];
    // The line's tasks see only events that are no turn of their agent.
    if (task <= 60 && std::string(kind) != "answered" && std::string(kind) != "absorbed") kind = "addendum_added";
    const char* data = e % 10 == 5 ? R"({"via":"release","into_state":"ready","from":["a","b"]})"
                       : e % 13 == 0 ? "{broken"
                                     : R"({"state":"ready","late":false})";
    Must((db.Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES (?, ?, ?, ?, ?)",
                                  work::stamp(when), kind, "T-" + std::to_string(task), "ses_x", data)));
  }
  Must((db.Exec("COMMIT")));
  return std::move(*s);
}

void BM_OpenQuestions40And20(benchmark::State& state) {
  testing::TempDir dir;
  auto s = Board(dir.Sub("work.db"));
  size_t listed = 0;
  for (auto _ : state) {
    auto qs = work::openQuestions(Context::Background(), s->core(), ::kesh::work::internal::SQLiteAccess::AsksOf(*s), "builder", "github.com/octo/app");
    Must(static_cast<bool>(qs));
    listed = qs->size();
  }
  Must(listed == 60);
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_OpenQuestions40And20)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

void BM_FlowSince5000Of20000(benchmark::State& state) {
  testing::TempDir dir;
  auto s = Board(dir.Sub("work.db"));
  const Time since = kT0 + 30 * 24 * kHour;
  size_t repositories = 0;
  for (auto _ : state) {
    auto f = work::flowSince(Context::Background(), s->core(), since);
    Must(static_cast<bool>(f));
    repositories = f->flow.Repositories.size();
  }
  state.counters["repositories"] = static_cast<double>(repositories);
}
BENCHMARK(BM_FlowSince5000Of20000)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

}  // namespace
