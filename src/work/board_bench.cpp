// What the work verbs cost on a board of 2,000 tasks: one available call
// for an agent with 500 ready tasks (each offer reading its task, attempt,
// checkpoint, answer, addenda and folded evidence), and one claim,
// heartbeat and completion; the same available call with 200 more of the
// agent's tasks parked by their issue labels, and with 300 of the 500
// mirrored and weighed by their claims. The references in the same
// run: the listing query alone, and one row updated in an immediate
// transaction committed the store's way (what a writing verb cannot go below). Also a question
// asked and answered, the listed-question query the board reads run over
// 1,000 unanswered questions, 300 of them on failed tasks, mirel's queue on
// a board of 10,000 tasks, and a filing's replay by its key on a board of
// 10,000 filed tasks, unknown and known, beside the one-row commit; and a
// fold of three members with ten waiters each, and the board's fold cards
// and related groups over 500 relations and 50 standing fold suggestions.
// The related-work reads: the candidates of one filing on a repository with
// 1,000 open tasks (each with words, two refs and two paths), and the board
// sweep's ranking of 300 open tasks at depth 10. And a poll of an unchanged page: one 100-issue page
// applied to a copy of 5,000 issues that already holds it, which must write
// no row. And the standing rules' newest keyed answer and answer streak on
// 10,000 answered questions. The outbox: the due read of a repository with
// 50,000 settled rows and 20 due, and a completion of a mirrored task beside
// the plain one. The issue sync's read of the linked tasks that changed, on
// 5,000 links with 50 changed copies, beside the listing query. And the
// whole work board in one read on 2,000 tasks (1,500 open, 300 questions,
// 40 drafts, 10 plans of which 3 in motion, 10 explorations) beside its
// main query alone, and on 2,000 ready tasks filed through the create verb
// for ten agents of one repository (the daemon benchmark's board).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/db.h"
#include "testing/temp_dir.h"
#include "work/internal.h"
#include "work/tasks/foldcards.h"
#include "work/mirror/issue_body.h"
#include "work/mirror/issue_mirror.h"
#include "work/core/questionfacts.h"
#include "work/core/questions.h"
#include "work/tasks/related.h"
#include "work/asks/rules.h"
#include "work/board/snapshot.h"
#include "work/core/stamp.h"
#include "work/store.h"

namespace {

using namespace kesh;

// A store over path whose rows plant writes in one transaction.
std::unique_ptr<work::SQLite> Planted(const std::string& path, const std::function<void(store::Db&)>& plant) {
  // Each step that fails ends the process, because a time measured on a half-planted store would
  // look like any other result. The callers therefore take the returned store as given and check
  // nothing.
  auto s = work::SQLite::Open(path);
  if (!s) std::abort();
  auto c = (*s)->core().conn();
  if (!c) std::abort();
  store::Db& db = **c;
  // One transaction around plant turns thousands of inserts into a single commit. SQLite does not
  // nest BEGIN, so a plant function must not begin or commit a transaction of its own.
  if (!db.Exec("BEGIN")) std::abort();
  plant(db);
  if (!db.Exec("COMMIT")) std::abort();
  return std::move(*s);
}

// The numbers divide the board: the 500 multiples of four are builder's and ready, the other 1,500
// are reviewer's, of which the 500 multiples of three are completed and 1,000 are ready. T-12
// divides by both, and the test for four comes first, so it is builder's and ready. Other plant
// functions and benchmarks pick their tasks by these same remainders, so a change here moves their
// counts too.
void PlantBoard(store::Db& db) {
  const Time t0 = FromCivil(2026, 5, 1, 9, 0);
  for (int i = 1; i <= 2000; ++i) {
    const std::string id = "T-" + std::to_string(i);
    const bool mine = i % 4 == 0;
    // Creation times climb by one second with the task number, so ordering by created_at gives the
    // numeric order, which ordering by the text id would not: T-10 sorts before T-2 as text.
    auto r = db.Run(
        "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, "
        "updated_at, repository) VALUES (?, 'a task', ?, 'me', ?, 's0', ?, ?, 'github.com/octo/app')",
        id, mine ? "builder" : "reviewer", mine ? "ready" : (i % 3 == 0 ? "completed" : "ready"),
        work::stamp(t0 + i * kSecond), work::stamp(t0 + i * kSecond));
    if (!r) std::abort();
    // Only builder's tasks get an attempt and an answered question. The reviewer's rows are there
    // to be filtered out by the reads under test.
    if (!mine) continue;
    // The attempt is already ended as handed off, so the task is free to be claimed again, and it
    // leaves a checkpoint and a note for an offer to read.
    r = db.Run(
        "INSERT INTO attempts (task_id, n, session, agent, started_at, ended_at, outcome, "
        "checkpoint_path, checkpoint_branch, checkpoint_sha, note) VALUES (?, 1, 's9', 'builder', "
        "?, ?, 'handed_off', '/w', 'feature', 'abc', 'handed off')",
        id, work::stamp(t0), work::stamp(t0 + kMinute));
    if (!r) std::abort();
    // The question carries its answer from the start, asked at t0 and answered an hour later, so
    // it does not hold the task back from being ready.
    r = db.Run(
        "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind, options, "
        "answer, answered_at, answered_via, recommended, satisfied_by_url, satisfied_by_repo, "
        "satisfied_by_number, satisfied_by_state) VALUES (?, 'Which?', 's9', ?, 'words', '', "
        "'this one', ?, 'app', '', '', '', '', '')",
        id, work::stamp(t0), work::stamp(t0 + kHour));
    if (!r) std::abort();
  }
}

std::unique_ptr<work::SQLite> Board(const std::string& path) { return Planted(path, PlantBoard); }

// builder's offers on a planted board, over and over.
void Offers(benchmark::State& state, void (*plant)(store::Db&)) {
  // The directory is declared before the store, so the store is destroyed first, while the
  // directory object still exists. The other benchmarks keep this order as well.
  testing::TempDir dir;
  auto s = Planted(dir.Sub("work.db"), plant);
  work::AvailableReq req;
  req.Agent = "builder";
  req.Repository = "github.com/octo/app";
  req.Session = "ses_bench";
  // Kept outside the loop so that the counter after it can report the last round. The count shows
  // whether the timed call really returned the offers the benchmark's name promises.
  size_t offered = 0;
  for (auto _ : state) {
    auto got = s->Available(Context::Background(), req);
    // SkipWithError marks the run as failed but does not leave the current round, so the next line
    // still has to cope with a result that holds no value.
    if (!got) state.SkipWithError("available failed");
    offered = got ? got->Offers.size() : 0;
  }
  state.counters["offers"] = static_cast<double>(offered);
}

// The plant function is the only thing that differs between the three offer benchmarks, so the
// difference between their times is the cost of the rows that were added.
void BM_Available500Of2000(benchmark::State& state) { Offers(state, PlantBoard); }
BENCHMARK(BM_Available500Of2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same board with 300 of the agent's 500 ready tasks mirrored, each with
// its issue copy assigned to this machine's login, so every task is still
// offered and each of the 300 is weighed by its view.
void PlantMirroredBoard(store::Db& db) {
  // The plain board has to be written first, because the links below name its tasks.
  PlantBoard(db);
  const std::string repo = "github.com/octo/app", at = work::stamp(FromCivil(2026, 5, 1, 9, 0));
  // One string serves as the repository key, the target key and the repository of the tasks, which
  // is how these rows find each other. The login ann has to match the assignee written into each
  // issue copy below.
  if (!db.Run("INSERT INTO mirror_identity (id, machine, login, read_at) VALUES (1, 'mac_a', 'ann', ?)", at) ||
      !db.Run("INSERT INTO mirror_repos (repository_key, read_at, store, target_key) VALUES (?, ?, 'github', ?)",
              repo, at, repo) ||
      !db.Run("INSERT INTO mirror_targets (target_key, gate_reason, polled_at) VALUES (?, '', ?)", repo, at)) {
    std::abort();
  }
  // Steps through builder's tasks only: the 300th is T-1200, so T-4 to T-1200 are mirrored and
  // T-1204 to T-2000 stay plain. The issue number is the task's own number, which keeps
  // (repository_key, number) unique and lets the link and the copy meet.
  for (int i = 4, n = 0; i <= 2000 && n < 300; i += 4, ++n) {
    const std::string id = "T-" + std::to_string(i);
    if (!db.Run("INSERT INTO task_issue (task_id, repository_key, number, url, state, linked_at) VALUES (?, ?, ?, "
                "?, 'open', ?)",
                id, repo, i, "https://github.com/octo/app/issues/" + std::to_string(i), at) ||
        !db.Run("INSERT INTO issue_cache (repository_key, number, url, state, title, assignees, author, updated_at, "
                "seen_at) VALUES (?, ?, '', 'open', 'a task', '[\"ann\"]', 'ann', ?, ?)",
                repo, i, at, at)) {
      std::abort();
    }
  }
}

void BM_AvailableMirrored300Of500(benchmark::State& state) { Offers(state, PlantMirroredBoard); }
BENCHMARK(BM_AvailableMirrored300Of500)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same board with 200 more of builder's ready tasks parked by their
// issue's agent labels: the offers stay the 500, the parked are skipped.
void PlantParkedBoard(store::Db& db) {
  // Builder ends up with 700 ready tasks, the 500 of the plain board and the 200 reassigned here.
  // The reassigned ones have no attempt and no question.
  PlantBoard(db);
  const std::string at = work::stamp(FromCivil(2026, 5, 1, 9, 0));
  int parked = 0;
  for (int i = 1; i <= 2000 && parked < 200; ++i) {
    // Multiples of four are builder's already and the remaining multiples of three are completed.
    // What is left is reviewer's ready tasks, six in every twelve numbers, so the 200th parked
    // task is T-398.
    if (i % 4 == 0 || i % 3 == 0) continue;
    const std::string id = "T-" + std::to_string(i);
    auto r = db.Run("UPDATE tasks SET assignment = 'builder' WHERE id = ?", id);
    if (!r) std::abort();
    // The label state is what parks the task; its own state stays ready. The read has to look at
    // the link to leave it out, and that look is the cost being measured.
    r = db.Run(
        "INSERT INTO task_issue (task_id, repository_key, number, label_state, agent_labels, linked_at) VALUES "
        "(?, 'github.com/octo/app', ?, 'parked', '[\"agent:a\",\"agent:b\"]', ?)",
        id, int64_t{i}, at);
    if (!r) std::abort();
    ++parked;
  }
}

void BM_Available500With200Parked(benchmark::State& state) { Offers(state, PlantParkedBoard); }
BENCHMARK(BM_Available500With200Parked)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor for the available call: the statement that only lists builder's ready tasks, with none
// of the reads made for each offer. It steps through 500 rows.
void BM_ReferenceListingQuery(benchmark::State& state) {
  testing::TempDir dir;
  auto s = Board(dir.Sub("work.db"));
  auto c = s->core().conn();
  if (!c) std::abort();
  for (auto _ : state) {
    // Prepared anew in each round, so the time includes compiling the statement as well as running
    // it.
    auto st = (**c).Prepare(
        "SELECT id, COALESCE(reserved_for, ''), COALESCE(repository, '') FROM tasks WHERE "
        "assignment = ? AND state = 'ready' ORDER BY created_at, id");
    if (!st) std::abort();
    st->Bind(1, "builder");
    size_t rows = 0;
    for (;;) {
      auto row = st->Step();
      if (!row) std::abort();
      if (!*row) break;
      ++rows;
    }
    // Keeps the compiler from dropping the count, which nothing else in the round uses.
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ReferenceListingQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

// One mirrored repository with 5,000 linked tasks whose copies the links
// have seen, 50 of them changed since: what the issue sync reads on every
// pass for every mirrored repository.
void PlantLinkedBoard(store::Db& db) {
  // The link's remote_updated_at holds the time the link last saw, and the copy's updated_at holds
  // the time of the copy itself. A task counts as changed when the two differ.
  const Time t0 = FromCivil(2026, 5, 1, 9, 0);
  const std::string key = "remote:github.com/octo/app";
  for (int i = 1; i <= 5000; ++i) {
    const std::string id = "T-" + std::to_string(i);
    const std::string seen = work::stamp(t0 + i * kSecond);
    // Only multiples of 100 get a later copy, which gives 50 of 5,000. T-100 was seen at t0 plus
    // 100 seconds and its copy is an hour newer; T-101 has the same time on both sides.
    const std::string copy = i % 100 == 0 ? work::stamp(t0 + i * kSecond + kHour) : seen;
    // Completed tasks are linked too, and some of them are among the changed ones: T-300 divides
    // by three and by 100.
    auto r = db.Run(
        "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at, "
        "repository, repository_key) VALUES (?, 'a task', 'builder', 'me', ?, 's0', ?, ?, ?, ?)",
        id, i % 3 == 0 ? "completed" : "ready", seen, seen, key, key);
    if (!r) std::abort();
    r = db.Run(
        "INSERT INTO task_issue (task_id, repository_key, number, state, remote_updated_at, agent_labels, linked_at) "
        "VALUES (?, ?, ?, 'open', ?, '[\"agent:builder\"]', ?)",
        id, key, int64_t{i}, seen, seen);
    if (!r) std::abort();
    r = db.Run(
        "INSERT INTO issue_cache (repository_key, number, node_id, url, state, title, body, labels, updated_at, "
        "seen_at) VALUES (?, ?, 'I_x', 'https://github.com/octo/app/issues/1', 'open', 'an issue', 'the words of "
        "the issue', '[\"kesh\",\"agent:builder\"]', ?, ?)",
        key, int64_t{i}, copy, copy);
    if (!r) std::abort();
  }
}

void BM_IssueChanges50Of5000(benchmark::State& state) {
  testing::TempDir dir;
  auto s = Planted(dir.Sub("work.db"), PlantLinkedBoard);
  size_t changed = 0;
  for (auto _ : state) {
    auto got = s->Capabilities().mirror->IssueChanges(Context::Background(), "remote:github.com/octo/app");
    if (!got) state.SkipWithError("issue changes failed");
    // Reported as a counter so that a read which returns too few or too many changes shows up
    // beside its time. The plan calls for 50.
    changed = got ? got->size() : 0;
  }
  state.counters["changed"] = static_cast<double>(changed);
}
BENCHMARK(BM_IssueChanges50Of5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10,000 tasks, three refs each; pull request 7 is named by every 100th.
void PlantRefBoard(store::Db& db) {
  // The whole board shares one timestamp, since this read is about finding tasks by what they
  // refer to and not about their order.
  const std::string at = work::stamp(FromCivil(2026, 5, 1, 9, 0));
  for (int i = 1; i <= 10000; ++i) {
    const std::string id = "T-" + std::to_string(i);
    auto r = db.Run(
        "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, "
        "updated_at, repository) VALUES (?, 'a task', 'builder', 'me', 'ready', 's0', ?, ?, 'github.com/octo/app')",
        id, at, at);
    if (!r) std::abort();
    for (int k = 0; k < 3; ++k) {
      // The other numbers start at 1003 and do not repeat, because i * 3 + k differs for each pair
      // of i and k. T-1 names 1003, 1004 and 1005, while T-100 names 7, 1301 and 1302. No filler
      // number can be 7, so exactly 100 tasks match.
      const std::string pr = (k == 0 && i % 100 == 0) ? "7" : std::to_string(1000 + i * 3 + k);
      r = db.Run(
          "INSERT INTO task_refs (task_id, kind, repo, id, source, seen_at) VALUES (?, 'pull_request', "
          "'github.com/octo/app', ?, 'text', ?)",
          id, pr, at);
      if (!r) std::abort();
    }
  }
}

void BM_TasksByRef(benchmark::State& state) {
  testing::TempDir dir;
  auto s = Planted(dir.Sub("work.db"), PlantRefBoard);
  // Kind, repository and id are spelled as PlantRefBoard writes them. A difference in any of the
  // three would time a search that finds nothing.
  work::Ref ref;
  ref.Kind = "pull_request";
  ref.Repo = "github.com/octo/app";
  ref.ID = "7";
  size_t found = 0;
  for (auto _ : state) {
    auto got = s->Capabilities().ref_ledger->TasksByRef(Context::Background(), ref);
    if (!got) state.SkipWithError("tasks by ref failed");
    found = got ? got->size() : 0;
  }
  state.counters["tasks"] = static_cast<double>(found);
}
BENCHMARK(BM_TasksByRef)->Unit(benchmark::kMillisecond)->UseRealTime();

// The standing rules' reads on a store of 10,000 answered questions over
// 2,000 tasks in five repositories, 2,000 of them keyed (ten rule keys, each
// answered the same way on every task of its repository).
void PlantKeyedAnswers(store::Db& db) {
  // Five questions on each of 2,000 tasks. The first of each five is the keyed one, so keyed
  // answers are spread evenly through the table with four others between them.
  const Time t0 = FromCivil(2026, 5, 1, 9, 0);
  // Options and chosen ids go through the store's own encoders, so the rows hold the form its
  // readers decode. They are encoded once, before the loop, because they are the same in each row.
  auto opts = work::encodeOptions({{"prod", "Production", "", ""}, {"staging", "Staging", "", ""}});
  auto chosen = work::encodeIDs({"staging"});
  if (!opts || !chosen) std::abort();
  for (int i = 1; i <= 2000; ++i) {
    const std::string id = "T-" + std::to_string(i);
    // The repository follows i % 5 and the rule key i % 10, so a key occurs in one repository
    // only: deploy-3 and deploy-8 both in app3. Each key has 200 answers, and none of them
    // differs, so nothing planted breaks a streak.
    const std::string repo = "remote:github.com/octo/app" + std::to_string(i % 5);
    auto r = db.Run(
        "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at, "
        "repository, repository_key) VALUES (?, 'a task', 'builder', 'me', 'ready', 's0', ?, ?, ?, ?)",
        id, work::stamp(t0), work::stamp(t0), repo, repo);
    if (!r) std::abort();
    for (int k = 0; k < 5; ++k) {
      // A running number over the whole board: T-1 takes 0 to 4, T-2 takes 5 to 9. Used as seconds
      // it gives each question its own time, and the answer a millisecond later still comes before
      // the next question is asked.
      const int n = (i - 1) * 5 + k;
      const bool keyed = k == 0;
      const Time at = t0 + n * kSecond;
      r = db.Run(
          "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind, options, answer, "
          "answered_at, answered_via, recommended, answer_options, answered_by, rule_key, ask_agent, "
          "satisfied_by_url, satisfied_by_repo, satisfied_by_number, satisfied_by_state) VALUES (?, 'Where?', "
          "'s9', ?, 'one_of', ?, '', ?, 'app', '', ?, 'me', ?, 'builder', '', '', '', '')",
          id, work::stamp(at), *opts, work::stamp(at + kMillisecond), *chosen,
          keyed ? "deploy-" + std::to_string(i % 10) : std::string());
      if (!r) std::abort();
    }
  }
}

void BM_LatestKeyedAnswer(benchmark::State& state) {
  testing::TempDir dir;
  auto s = Planted(dir.Sub("work.db"), PlantKeyedAnswers);
  for (auto _ : state) {
    auto got = s->Capabilities().rule_streaker->LatestKeyedAnswer(Context::Background());
    // An empty list is a failure here too, since 2,000 keyed answers were planted and a fast read
    // of nothing would mean nothing.
    if (!got || got->empty()) state.SkipWithError("no newest keyed answer");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_LatestKeyedAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RuleStreak(benchmark::State& state) {
  testing::TempDir dir;
  auto s = Planted(dir.Sub("work.db"), PlantKeyedAnswers);
  // The key and the repository have to agree: deploy-3 is planted on tasks whose number ends in 3,
  // and those are in app3. Paired with app4 the same key would match no row. The agent and the
  // answering person are those the plant function writes, so 200 answers fit the request.
  const work::StreakReq req{"builder", "remote:github.com/octo/app3", "deploy-3", {"me"}};
  int64_t len = 0;
  for (auto _ : state) {
    auto got = s->Capabilities().rule_streaker->RuleStreak(Context::Background(), req);
    if (!got) state.SkipWithError(got.error().text().c_str());
    len = got ? got->Len() : 0;
  }
  state.counters["answers"] = static_cast<double>(len);
}
BENCHMARK(BM_RuleStreak)->Unit(benchmark::kMillisecond)->UseRealTime();

// The board's fold reads on the 2,000-task board with 500 related pairs and
// 50 standing fold suggestions of three tasks each: the asking tasks, the
// fold cards and the related groups, as one snapshot asks for them.
void BM_BoardFoldReads(benchmark::State& state) {
  testing::TempDir dir;
  auto s = Planted(dir.Sub("work.db"), [](store::Db& db) {
    // The relations and suggestions are planted on top of the plain board within the same
    // transaction, as they name its tasks.
    PlantBoard(db);
    // Ready tasks only: those that are not a multiple of three, or of four.
    std::vector<std::string> open;
    // The condition is the exact opposite of the one PlantBoard uses for completed tasks. It
    // leaves 1,500 tasks in ascending number: T-1, T-2, T-4, T-5, T-7, T-8 and so on.
    for (int i = 1; i <= 2000; ++i) {
      if (i % 4 == 0 || i % 3 != 0) open.push_back("T-" + std::to_string(i));
    }
    // The second index is one to five places past the first, so a task is not paired with itself.
    // Seven and 1,500 share no factor, so the 500 first tasks all differ even after the index
    // wraps.
    for (int r = 0; r < 500; ++r) {
      const std::string& a = open[(r * 7) % open.size()];
      const std::string& b = open[(r * 7 + 1 + r % 5) % open.size()];
      if (!db.Run("INSERT OR IGNORE INTO task_relations (a, b, verdict, reason, source, at) VALUES (?, ?, "
                  "'related', 'they touch the same page', 'sweep', 'x')",
                  a, b))
        std::abort();
    }
    // Each suggestion takes three neighbours from the list and then skips ahead by 20, so no task
    // is in two of them. The first has survivor T-1 with members T-2 and T-4. The highest index
    // used is 982, within the 1,500 tasks.
    for (int f = 0; f < 50; ++f) {
      // The doubled braces are the format library's way of writing a literal brace, so each member
      // becomes one JSON object.
      const std::string members = fmt::format(
          R"([{{"task":"{}","assignment":"builder","label":"same_fix","sentence":"the same fix","score":0.9}},)"
          R"({{"task":"{}","assignment":"reviewer","label":"part_of","score":0.8}}])",
          open[f * 20 + 1], open[f * 20 + 2]);
      if (!db.Run("INSERT INTO fold_suggestions (repository_key, kind, survivor, members, across_agents, made_at) "
                  "VALUES ('github.com/octo/app', 'fold', ?, ?, 1, 'x')",
                  open[f * 20], members))
        std::abort();
    }
  });
  // The open tasks are read once, before the timing starts, and handed to both reads. The snapshot
  // has them from its main query, so their cost does not belong to the fold reads.
  work::OpenTasks open;
  {
    auto c = s->core().conn();
    if (!c) std::abort();
    auto st = (**c).Prepare(
        "SELECT id, assignment, COALESCE(repository, ''), reserved_for FROM tasks WHERE state IN ('ready', "
        "'blocked', 'active', 'waiting_for_human')");
    if (!st) std::abort();
    for (;;) {
      auto row = st->Step();
      if (!row) std::abort();
      if (!*row) break;
      open[st->Text(0)] = work::cardTask{st->Text(1), st->Text(2), st->Text(3), ""};
    }
  }
  size_t cards = 0, groups = 0;
  for (auto _ : state) {
    const Context ctx = Context::Background();
    auto asking = work::askingTasks(s->core(), ctx);
    if (!asking) std::abort();
    // The asking tasks have to be read first, because the fold cards take them as input. All three
    // reads are inside the timed round.
    auto c = work::foldCards(s->core(), ctx, open, *asking);
    auto g = work::relatedGroups(s->core(), ctx, open);
    if (!c || !g) std::abort();
    cards = c->size();
    groups = g->size();
  }
  state.counters["cards"] = static_cast<double>(cards);
  state.counters["groups"] = static_cast<double>(groups);
}
BENCHMARK(BM_BoardFoldReads)->Unit(benchmark::kMillisecond)->UseRealTime();

// mirel's queue on a board of 10,000 tasks: 200 drafts made on steps of the
// 20 plans in motion (and 100 on stopped plans), each plan in motion with
// ten task steps, one in five of their tasks folded with a "folded" event.
void PlantMirelBoard(store::Db& db) {
  const Time t0 = FromCivil(2026, 5, 1, 9, 0);
  // Plans 1 to 20 are in motion and 21 to 40 are stopped. The drafts and steps below rely on that
  // split at 20.
  for (int p = 1; p <= 40; ++p) {
    auto r = db.Run(
        "INSERT INTO plans (id, title, state, repository, created_at, updated_at) VALUES (?, 'a plan', ?, "
        "'github.com/octo/app', 'x', 'x')",
        "P-" + std::to_string(p), p <= 20 ? "in_motion" : "stopped");
    if (!r) std::abort();
  }
  for (int i = 1; i <= 10000; ++i) {
    const std::string id = "T-" + std::to_string(i);
    std::string state = i % 3 == 0 ? "completed" : "ready";
    std::string from;
    // Tasks 1 to 200 are drafts made on the moving plans, ten for each, and 201 to 300 on the
    // stopped ones, five for each. T-1 comes from P-2, T-20 from P-1 and T-201 from P-22. These
    // states replace the one set just above.
    if (i <= 300) {
      state = "draft";
      from = "P-" + std::to_string(i <= 200 ? 1 + i % 20 : 21 + i % 20) + "/step-1";
    } else if (i <= 500 && i % 5 == 0) {
      state = "folded";
    }
    auto r = db.Run(
        "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at, "
        "repository, drafted_by, drafted_from, folded_into) VALUES (?, 'a task', 'builder', 'me', ?, 's0', ?, ?, "
        "'github.com/octo/app', ?, ?, ?)",
        id, state, work::stamp(t0 + i * kSecond), work::stamp(t0 + i * kSecond),
        state == "draft" ? std::optional<std::string>("s1") : std::nullopt, from,
        state == "folded" ? std::optional<std::string>("T-1") : std::nullopt);
    if (!r) std::abort();
    // The folding is recorded as an event as well as a state, one second after the task was
    // created, so a read that looks for when it happened finds a row.
    if (state == "folded") {
      r = db.Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES (?, 'folded', ?, 'x', '{}')",
                 work::stamp(t0 + (i + 1) * kSecond), id);
      if (!r) std::abort();
    }
  }
  // The range has to be the same 301 to 500 that the folding above uses. With 1 + i % 20 each
  // moving plan gets ten steps. The folded tasks fall together on P-1, P-6, P-11 and P-16, because
  // a multiple of five leaves 0, 5, 10 or 15 when divided by 20; T-305 is a step of P-6.
  for (int i = 301; i <= 500; ++i) {
    auto r = db.Run(
        "INSERT INTO plan_steps (plan_id, key, kind, title, position, task_id, created_at, updated_at) VALUES "
        "(?, ?, 'task', 'a step', ?, ?, 'x', 'x')",
        "P-" + std::to_string(1 + i % 20), "step-" + std::to_string(i), i, "T-" + std::to_string(i));
    if (!r) std::abort();
  }
}

void BM_MirelQueue(benchmark::State& state) {
  testing::TempDir dir;
  auto s = Planted(dir.Sub("work.db"), PlantMirelBoard);
  size_t items = 0;
  for (auto _ : state) {
    auto got = s->MirelQueue(Context::Background());
    if (!got) state.SkipWithError(got.error().text().c_str());
    items = got ? got->size() : 0;
  }
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_MirelQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

// The claim of builder's nth task. Builder owns the multiples of four, so n = 1 is T-4 and n = 500
// is T-2000. Count from one and stay within 500, as the board has no task beyond that.
work::ClaimReq ClaimOf(int n) {
  work::ClaimReq r;
  r.Task = "T-" + std::to_string(4 * n);
  r.Repository = "github.com/octo/app";
  r.Session = "ses_bench";
  r.Agent = "builder";
  return r;
}

void BM_Claim(benchmark::State& state) {
  testing::TempDir dir;
  auto s = Board(dir.Sub("work.db"));
  // Counts up by one each round so that each claim takes a task nobody holds yet. Claiming the
  // same one again would measure a different path.
  int n = 0;
  for (auto _ : state) {
    auto got = s->Claim(Context::Background(), ClaimOf(++n));
    if (!got) state.SkipWithError(got.error().text().c_str());
  }
}
// The number of rounds is fixed because each one uses up a task. Left to choose for itself, the
// library could run past the 500 there are; 300 rounds end at T-1200.
BENCHMARK(BM_Claim)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

void BM_Heartbeat(benchmark::State& state) {
  testing::TempDir dir;
  auto s = Board(dir.Sub("work.db"));
  // The claim is made before the loop, so only heartbeats are timed. The session in each heartbeat
  // is the one ClaimOf claims with.
  if (!s->Claim(Context::Background(), ClaimOf(1))) std::abort();
  for (auto _ : state) {
    auto got = s->Heartbeat(Context::Background(), work::HeartbeatReq{"T-4", "ses_bench", "", {}, {}});
    if (!got) state.SkipWithError(got.error().text().c_str());
  }
}
BENCHMARK(BM_Heartbeat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

void BM_Complete(benchmark::State& state) {
  testing::TempDir dir;
  auto s = Board(dir.Sub("work.db"));
  int n = 0;
  for (auto _ : state) {
    // A completion needs a task under claim, and the claim is a write of its own, so it is made
    // with the clock stopped.
    state.PauseTiming();
    work::ClaimReq r = ClaimOf(++n);
    if (!s->Claim(Context::Background(), r)) std::abort();
    state.ResumeTiming();
    auto got = s->Complete(Context::Background(), work::CompleteReq{r.Task, "ses_bench", {}, "", {}});
    if (!got) state.SkipWithError(got.error().text().c_str());
  }
}
BENCHMARK(BM_Complete)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

// The same completion on a mirrored repository whose tasks are linked to
// issues: the verb also queues the issue's comment and close.
void BM_CompleteMirrored(benchmark::State& state) {
  testing::TempDir dir;
  auto s = Planted(dir.Sub("work.db"), [](store::Db& db) {
    PlantBoard(db);
    // Links all 500 of builder's tasks, so whichever task ClaimOf names has an issue to write to.
    for (int i = 4; i <= 2000; i += 4) {
      auto r = db.Run(
          "INSERT INTO task_issue (task_id, repository_key, number, url, state, linked_at) VALUES (?, "
          "'github.com/octo/app', ?, '', 'open', 'x')",
          "T-" + std::to_string(i), i);
      if (!r) std::abort();
    }
  });
  const Context ctx = Context::Background();
  // The mirror is switched on for the repository before the first completion, under the same key
  // the links carry, since the timed verb is meant to queue rows for the issue.
  if (!s->Capabilities().mirror->RecordMirrorSwitch(ctx, FromCivil(2026, 5, 1, 9, 0),
                             {"github.com/octo/app", "github", "github.com/octo/app", "", "/src/app"}))
    std::abort();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    work::ClaimReq r = ClaimOf(++n);
    if (!s->Claim(ctx, r)) std::abort();
    state.ResumeTiming();
    auto got = s->Complete(ctx, work::CompleteReq{r.Task, "ses_bench", {"a.md"}, "done", {}});
    if (!got) state.SkipWithError(got.error().text().c_str());
  }
  auto c = s->core().conn();
  if (!c) std::abort();
  auto queued = (**c).QueryInt64("SELECT count(*) FROM issue_outbox");
  // Proof that the mirrored path was the one timed: each completion queues two rows, a comment and
  // a close, so 300 rounds leave 600. Without this check a completion that queued nothing would
  // simply look fast.
  if (!queued || *queued != 2 * n) std::abort();
}
BENCHMARK(BM_CompleteMirrored)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

// The due read of one repository whose outbox holds 50,000 settled rows
// (sent or parked) and 20 due ones.
void BM_DueOutbox(benchmark::State& state) {
  testing::TempDir dir;
  const std::string key = "remote:github.com/acme/shop";
  const Time t0 = FromCivil(2026, 5, 1, 9, 0);
  auto s = Planted(dir.Sub("work.db"), [&](store::Db& db) {
    // The outbox rows below are spread over these 1,000 tasks by 1 + i % 1000, which stays within
    // T-1 to T-1000.
    for (int i = 1; i <= 1000; ++i) {
      auto r = db.Run(
          "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at, "
          "repository) VALUES (?, 'a task', 'builder', 'me', 'completed', 's0', 'x', 'x', ?)",
          "T-" + std::to_string(i), key);
      if (!r) std::abort();
    }
    for (int i = 1; i <= 50020; ++i) {
      // The 20 due rows are the last ones written, with neither done_at nor parked_at set. Of the
      // 50,000 before them each tenth is parked and the other 45,000 are sent, so a settled row
      // has exactly one of the two times.
      const bool due = i > 50000;
      const std::string at = work::stamp(t0 + i * kSecond);
      auto r = db.Run(
          "INSERT INTO issue_outbox (task_id, repository_key, op, idempotency_key, next_at, made_at, done_at, "
          "parked_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          "T-" + std::to_string(1 + i % 1000), key, i % 3 == 0 ? "close" : "comment", "comment|" + std::to_string(i),
          at, at, !due && i % 10 != 0 ? std::optional<std::string>(at) : std::nullopt,
          !due && i % 10 == 0 ? std::optional<std::string>(at) : std::nullopt);
      if (!r) std::abort();
    }
  });
  const Context ctx = Context::Background();
  // Later than the newest next_at, which is t0 plus 50,020 seconds. No row is held back by its
  // time, so only the two settled marks separate the 20 due rows from the rest.
  const Time now = t0 + 100000 * kSecond;
  size_t rows = 0;
  for (auto _ : state) {
    auto got = s->Capabilities().mirror->DueOutbox(ctx, key, now, 50);
    if (!got) state.SkipWithError(got.error().text().c_str());
    rows = got ? got->size() : 0;
  }
  // The 20 rows are known from the planting, so another count means the read did not do the work
  // it is timed for, and the run ends without a result.
  if (rows != 20) std::abort();
  state.counters["due"] = static_cast<double>(rows);
}
BENCHMARK(BM_DueOutbox)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReferenceOneRowCommit(benchmark::State& state) {
  testing::TempDir dir;
  auto s = Board(dir.Sub("work.db"));
  auto c = s->core().conn();
  if (!c) std::abort();
  int64_t i = 0;
  for (auto _ : state) {
    // An immediate transaction takes SQLite's write lock at its start and not at the first write.
    auto tx = (**c).BeginImmediate();
    if (!tx) std::abort();
    // A new value each round, so the row really changes. The text is a plain counter and not a
    // timestamp, which is enough here because nothing in this benchmark reads it back.
    auto r = (**c).Run("UPDATE tasks SET updated_at = ? WHERE id = 'T-4'", std::to_string(++i));
    if (!r || !tx->Commit()) std::abort();
  }
}
BENCHMARK(BM_ReferenceOneRowCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fold on the board: three members, each waited on by ten tasks, folded
// from the terminal into a survivor; each round plants its own 34 tasks.
void BM_Fold3x10(benchmark::State& state) {
  testing::TempDir dir;
  auto s = Board(dir.Sub("work.db"));
  const Time t0 = FromCivil(2026, 5, 1, 9, 0);
  // Well above the planted T-1 to T-2000, so new ids cannot clash with the board's. A round uses
  // 34 of them: one survivor, three members and 30 waiters. The first round runs from T-3001 to
  // T-3034, and 200 rounds end at T-9800.
  int next = 3000;
  for (auto _ : state) {
    state.PauseTiming();
    work::FoldReq req;
    req.Via = "cli";
    {
      // The inner block ends the life of this connection handle before the clock starts again, so
      // the fold does not run while the benchmark still holds it.
      auto c = s->core().conn();
      if (!c) std::abort();
      store::Db& db = **c;
      if (!db.Exec("BEGIN")) std::abort();
      auto add = [&](const std::string& id, const char* st) {
        if (!db.Run("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, "
                    "updated_at, repository) VALUES (?, 'a task', 'builder', 'me', ?, 's0', ?, ?, "
                    "'github.com/octo/app')",
                    id, st, work::stamp(t0), work::stamp(t0)))
          std::abort();
      };
      // The order of numbers in the first round: survivor T-3001, member T-3002 with waiters
      // T-3003 to T-3012, then member T-3013 with its ten, then T-3024 with its ten.
      req.Into = "T-" + std::to_string(++next);
      add(req.Into, "ready");
      for (int m = 0; m < 3; ++m) {
        const std::string member = "T-" + std::to_string(++next);
        add(member, "ready");
        req.Tasks.push_back(member);
        for (int w = 0; w < 10; ++w) {
          const std::string waiter = "T-" + std::to_string(++next);
          // The waiter is blocked by one member only, so the fold has 30 separate blocker rows to
          // deal with.
          add(waiter, "blocked");
          if (!db.Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES (?, ?, 'task')", waiter,
                      member))
            std::abort();
        }
      }
      if (!db.Exec("COMMIT")) std::abort();
    }
    state.ResumeTiming();
    auto got = s->Fold(Context::Background(), req);
    if (!got) state.SkipWithError(got.error().text().c_str());
  }
}
BENCHMARK(BM_Fold3x10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

// 10,000 filed tasks, each with its task_created event under its own key and
// two later events, as a long-lived board's events table holds them.
void PlantFiledBoard(store::Db& db) {
  // Three events for each task make 30,000 rows, of which only the 10,000 task_created ones carry
  // a key. A search by key has to get past the others.
  const Time t0 = FromCivil(2026, 5, 1, 9, 0);
  for (int i = 1; i <= 10000; ++i) {
    const std::string id = "T-" + std::to_string(i);
    const std::string at = work::stamp(t0 + i * kSecond);
    auto r = db.Run(
        "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, "
        "updated_at, repository) VALUES (?, 'a task', 'builder', 'me', ?, 's0', ?, ?, 'github.com/octo/app')",
        id, i % 3 == 0 ? "completed" : "ready", at, at);
    if (!r) std::abort();
    // One statement writes the three events. The seven values are in the order of the question
    // marks: time, id and key for the first row, then time and id for each of the other two.
    r = db.Run(
        "INSERT INTO events (at, kind, task_id, actor, data) VALUES (?, 'task_created', ?, 's0', "
        "json_object('title', 'a task', 'for', 'builder', 'idempotency_key', ?)), "
        "(?, 'claimed', ?, 's1', '{}'), (?, 'heartbeat', ?, 's1', '{}')",
        at, id, "key-" + std::to_string(i), at, id, at, id);
    if (!r) std::abort();
  }
}

std::unique_ptr<work::SQLite> FiledBoard(const std::string& path) {
  return Planted(path, PlantFiledBoard);
}

void BM_ReplayUnknownKey(benchmark::State& state) {
  testing::TempDir dir;
  auto s = FiledBoard(dir.Sub("work.db"));
  for (auto _ : state) {
    auto got = s->Replay(Context::Background(), "key-never-used");
    // Finding no task is the right answer here, so a result that holds one counts as a failure,
    // just as an error does.
    if (!got || got->Task) state.SkipWithError("replay of an unknown key answered");
  }
}
BENCHMARK(BM_ReplayUnknownKey)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReplayFiledKey(benchmark::State& state) {
  testing::TempDir dir;
  auto s = FiledBoard(dir.Sub("work.db"));
  for (auto _ : state) {
    auto got = s->Replay(Context::Background(), "key-5000");
    // The key and the task carry the same number, so key-5000 can only belong to T-5000. Comparing
    // the id catches a replay that finds some other task.
    if (!got || !got->Task || got->Task->ID != "T-5000") state.SkipWithError("replay missed T-5000");
  }
}
BENCHMARK(BM_ReplayFiledKey)->Unit(benchmark::kMillisecond)->UseRealTime();

// Claims the nth of the agent's tasks and gives the question to ask on it.
work::AskReq ClaimedQuestion(work::SQLite& s, int n) {
  // The question is put by the session that holds the claim, which is why task and session are
  // both copied from the claim request. Both callers do this with the clock stopped, each with a
  // new n.
  work::ClaimReq r = ClaimOf(n);
  if (!s.Claim(Context::Background(), r)) std::abort();
  work::AskReq q;
  q.Task = r.Task;
  q.Session = r.Session;
  q.Question = "Which of the two layouts?";
  return q;
}

void BM_AskHuman(benchmark::State& state) {
  testing::TempDir dir;
  auto s = Board(dir.Sub("work.db"));
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    work::AskReq q = ClaimedQuestion(*s, ++n);
    // Set before the clock starts, so that asking also has a checkpoint to store.
    q.Checkpoint = "/w/half";
    state.ResumeTiming();
    auto got = s->AskHuman(Context::Background(), q);
    if (!got) state.SkipWithError(got.error().text().c_str());
  }
}
BENCHMARK(BM_AskHuman)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

void BM_Answer(benchmark::State& state) {
  testing::TempDir dir;
  auto s = Board(dir.Sub("work.db"));
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    work::AskReq q = ClaimedQuestion(*s, ++n);
    // The answer needs an open question, and that needs a claim, so each round does both untimed
    // and measures the answer alone.
    if (!s->AskHuman(Context::Background(), q)) std::abort();
    work::AnswerReq a;
    a.Task = q.Task;
    a.Answer = "the second";
    a.Via = "cli";
    state.ResumeTiming();
    auto got = s->Answer(Context::Background(), a);
    if (!got) state.SkipWithError(got.error().text().c_str());
  }
}
BENCHMARK(BM_Answer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

void BM_ListedQuestions(benchmark::State& state) {
  testing::TempDir dir;
  auto s = Board(dir.Sub("work.db"));
  auto c = s->core().conn();
  if (!c) std::abort();
  store::Db& db = **c;
  const Time t0 = FromCivil(2026, 5, 2, 9, 0);
  if (!db.Exec("BEGIN")) std::abort();
  for (int i = 1; i <= 1000; ++i) {
    // Tasks 1..1000 of every number: the first 300 failed, the rest waiting.
    const std::string id = "T-" + std::to_string(i);
    const bool failed = i <= 300;
    // Overrides whatever state PlantBoard gave the task, completed ones included, so that 1 to
    // 1000 hold just these two states.
    if (!db.Run("UPDATE tasks SET state = ? WHERE id = ?", failed ? "failed" : "waiting_for_human", id)) std::abort();
    // The failed attempt is number 2, because builder's tasks already have a number 1. It starts
    // at t0 on the day after the plain board's times and ends a minute later.
    if (failed && !db.Run("INSERT OR IGNORE INTO attempts (task_id, n, session, agent, started_at, ended_at, outcome, "
                          "note) VALUES (?, 2, 's9', 'builder', ?, ?, 'failed', 'stuck')",
                          id, work::stamp(t0), work::stamp(t0 + kMinute))) {
      std::abort();
    }
    // Odd tasks are asked two minutes after t0, past the end of the failed attempt, and even ones
    // two minutes before it began. Both orders of question and failure are therefore present among
    // the failed tasks.
    if (!db.Run("INSERT INTO human_requests (task_id, question, asked_by_session, asked_at) VALUES (?, 'Which?', "
                "'s9', ?)",
                id, work::stamp(t0 + (i % 2 ? 2 : -2) * kMinute))) {
      std::abort();
    }
  }
  if (!db.Exec("COMMIT")) std::abort();
  // The shared condition is pasted in as text, so it sees the tables under the names given here,
  // hq and tasks. The answered questions PlantBoard leaves on builder's tasks drop out through the
  // test for a null answer.
  const std::string sql =
      "SELECT hq.id, hq.task_id FROM human_requests hq JOIN tasks ON tasks.id = hq.task_id WHERE hq.answer IS NULL "
      "AND " + work::listedQuestionOnTask + " ORDER BY hq.id";
  int64_t listed = 0;
  for (auto _ : state) {
    auto st = db.Prepare(sql);
    if (!st) std::abort();
    // Set back in each round, so the counter reports one pass over the table and not a sum over
    // the rounds.
    listed = 0;
    for (;;) {
      auto row = st->Step();
      if (!row) std::abort();
      if (!*row) break;
      ++listed;
    }
  }
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListedQuestions)->Unit(benchmark::kMillisecond)->UseRealTime();

// The facts of 200 open questions on a 2,000-task board, 600 of whose
// tasks are blocked by a question's task, a third of them by a second one.
void BM_QuestionFacts200(benchmark::State& state) {
  testing::TempDir dir;
  const std::string path = dir.Sub("work.db");
  const Time t0 = FromCivil(2026, 5, 2, 9, 0);
  // The board is planted through a store with default options, which reset drops at once. The file
  // is then opened again with the options the benchmark needs.
  Planted(path, [&](store::Db& db) {
    PlantBoard(db);
    for (int i = 1; i <= 200; ++i) {
      if (!db.Run("UPDATE tasks SET state = 'waiting_for_human' WHERE id = ?", "T-" + std::to_string(i))) std::abort();
    }
    // Each of the 200 question tasks blocks three of these through i % 200 + 1. A multiple of
    // three gets a second blocker seven places further on, so the two cannot be the same: T-1002
    // waits on T-3 and T-10. That makes 800 blocker rows in all.
    for (int i = 1001; i <= 1600; ++i) {
      const std::string id = "T-" + std::to_string(i);
      if (!db.Run("UPDATE tasks SET state = 'blocked' WHERE id = ?", id)) std::abort();
      if (!db.Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES (?, ?, 'task')", id,
                  "T-" + std::to_string(i % 200 + 1))) {
        std::abort();
      }
      if (i % 3 == 0 && !db.Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES (?, ?, 'task')",
                                id, "T-" + std::to_string((i + 7) % 200 + 1))) {
        std::abort();
      }
    }
  }).reset();
  work::Options o;
  // Only s9 counts as live. The questions below alternate between s9 and s8, so half of them come
  // from a live session and half do not.
  o.SessionLive = [](std::string_view s) { return s == "s9"; };
  auto opened = work::SQLite::Open(path, o);
  if (!opened) std::abort();
  std::unique_ptr<work::SQLite> s = std::move(*opened);
  std::vector<work::HumanRequest> questions;
  // The questions are built in memory and not stored. What the store does hold is the tasks they
  // name and the tasks blocked by those.
  for (int i = 1; i <= 200; ++i) {
    work::HumanRequest q;
    q.ID = i;
    q.TaskID = "T-" + std::to_string(i);
    q.AskedBySession = i % 2 ? "s9" : "s8";
    q.AskedAt = t0;
    q.AskAgent = "builder";
    questions.push_back(std::move(q));
  }
  int64_t unblocks = 0;
  for (auto _ : state) {
    unblocks = 0;
    for (const work::HumanRequest& q : questions) {
      work::OpenQuestion rec;
      if (!work::questionFacts(Context::Background(), s->core(), ::kesh::work::internal::SQLiteAccess::AsksOf(*s), "builder", rec, q)) std::abort();
      // Runs on the record that questionFacts has just filled, so the order of the two calls
      // matters.
      work::preparedFacts("builder", rec, q);
      // The count is optional and may be absent, so it is tested before it is added.
      if (rec.Unblocks) unblocks += rec.Unblocks->Count;
    }
  }
  state.counters["unblocks"] = static_cast<double>(unblocks);
}
BENCHMARK(BM_QuestionFacts200)->Unit(benchmark::kMillisecond)->UseRealTime();

// A word of a fixed made-up vocabulary, so that some words are common and
// most are rare.
std::string RelatedWord(int n) {
  // The number is written in base twelve with syllables for digits, lowest digit first: 7 gives
  // takaka and 38 gives minuka. Numbers from 0 to 1727 give different words and larger ones start
  // over. A negative number would index outside the table.
  static const char* kSyl[] = {"ka", "lo", "mi", "nu", "pe", "ri", "so", "ta", "ve", "zu", "bra", "dem"};
  return std::string(kSyl[n % 12]) + kSyl[(n / 12) % 12] + kSyl[(n / 144) % 12];
}

void PlantRelatedBoard(store::Db& db, int open) {
  const std::string t0 = work::stamp(FromCivil(2026, 5, 1, 9, 0));
  for (int i = 1; i <= open; ++i) {
    const std::string id = "T-" + std::to_string(i);
    std::string title, description;
    // Titles draw on 600 words and descriptions on 1,700, both within the 1,728 the function can
    // tell apart. T-1 has the title words 7, 38, 69, 100 and 131.
    for (int w = 0; w < 5; ++w) title += RelatedWord((i * 7 + w * 31) % 600) + " ";
    for (int w = 0; w < 25; ++w) description += RelatedWord((i * 13 + w * w * 17) % 1700) + " ";
    // The creating session is one of 40, so on a board of 1,000 each session filed 25 tasks and
    // sharing a session is a common link, not a rare one.
    auto r = db.Run(
        "INSERT INTO tasks (id, title, description, acceptance, assignment, sponsor, state, created_by_session, "
        "created_at, updated_at, repository, repository_key) VALUES (?, ?, ?, 'the totals add up', 'builder', 'me', "
        "'ready', ?, ?, ?, 'remote:github.com/octo/app', 'remote:github.com/octo/app')",
        id, title, description, "s" + std::to_string(i % 40), t0, t0);
    if (!r) std::abort();
    // Issue numbers repeat after 200 tasks and pull requests after 300. With 1,000 tasks pull
    // request 17 is named by T-17, T-317, T-617 and T-917; with only 300 no two tasks share a pull
    // request, while issues are still shared by pairs such as T-1 and T-201.
    for (const auto& [kind, number] : {std::pair<const char*, int>{"issue", i % 200}, {"pull_request", i % 300}}) {
      if (!db.Run("INSERT INTO task_refs (task_id, kind, repo, id, source, seen_at) VALUES (?, ?, "
                  "'github.com/octo/app', ?, 'text', ?)",
                  id, kind, std::to_string(number), t0)) {
        std::abort();
      }
    }
    // The two paths repeat at different distances, 50 and 97, so two tasks that share one file
    // seldom share the other.
    for (const std::string& file :
         {"src/mod" + std::to_string(i % 50) + "/a.go", "src/lib/f" + std::to_string(i % 97) + ".go"}) {
      if (!db.Run("INSERT INTO task_paths (task_id, path, source, seen_at) VALUES (?, ?, 'text', ?)", id, file, t0)) {
        std::abort();
      }
    }
  }
}

std::unique_ptr<work::SQLite> RelatedBoard(const std::string& path, int open) {
  return Planted(path, [open](store::Db& db) { PlantRelatedBoard(db, open); });
}

void BM_CandidatesOf1000Open(benchmark::State& state) {
  testing::TempDir dir;
  auto s = RelatedBoard(dir.Sub("work.db"), 1000);
  // The probe overlaps the board on purpose. Its title, summary and description reuse words 7, 38,
  // 69 and 100 from the title of T-1, and word 117 opens the description of T-9. The pull request
  // and the file in mod17 both point at T-17, f3.go is touched by T-3 and T-100 among others, and
  // session s3 filed T-3.
  work::Probe p;
  p.Repository = "remote:github.com/octo/app";
  p.Title = RelatedWord(7) + " " + RelatedWord(38) + " totals";
  p.Summary = "The totals of the " + RelatedWord(69) + " page are off.";
  p.Description = "Seen after https://github.com/octo/app/pull/17 in src/mod17/a.go and src/lib/f3.go; " +
                  RelatedWord(100) + " " + RelatedWord(117) + " " + RelatedWord(1201);
  p.Session = "s3";
  p.DiscoveredFrom = "T-9";
  size_t got = 0;
  for (auto _ : state) {
    auto c = s->Capabilities().related_checker->Candidates(Context::Background(), p);
    if (!c) state.SkipWithError(c.error().text().c_str());
    got = c ? c->size() : 0;
  }
  state.counters["candidates"] = static_cast<double>(got);
}
BENCHMARK(BM_CandidatesOf1000Open)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RankBoard300Depth10(benchmark::State& state) {
  testing::TempDir dir;
  auto s = RelatedBoard(dir.Sub("work.db"), 300);
  size_t ranked = 0;
  for (auto _ : state) {
    auto r = s->Capabilities().sweep->RankBoard(Context::Background(), "remote:github.com/octo/app", 10);
    if (!r) state.SkipWithError(r.error().text().c_str());
    ranked = 0;
    if (r) {
      // The counter is the total length of the lists over all ranked tasks, which tells a full
      // ranking from an empty one.
      for (const auto& [id, list] : r->Ranked) ranked += list.size();
    }
  }
  state.counters["ranked"] = static_cast<double>(ranked);
}
BENCHMARK(BM_RankBoard300Depth10)->Unit(benchmark::kMillisecond)->UseRealTime();

// An unchanged page of a poll, against a copy of 5,000 issues.
work::CachedIssue BenchIssue(int64_t n, Time updated) {
  // The issue depends on nothing but its two arguments, so building the same number with the same
  // time gives the same content. Each fifth one is closed, to have both states in the copy.
  work::CachedIssue c;
  c.Number = n;
  c.NodeID = fmt::format("I_kwDO{}", n);
  c.URL = fmt::format("https://github.com/acme/shop/issues/{}", n);
  c.State = n % 5 == 0 ? "closed" : "open";
  c.Title = fmt::format("Issue number {} about a part of the shop", n);
  // The body ends with the marker the store puts into issues it files, so the page looks like one
  // that holds mirrored tasks, and 400 letters give it some weight to compare.
  c.Body = fmt::format("The words of issue {}, a few lines long.\n\n## Description\n\n{}\n{}", n,
                       std::string(400, 'w'), work::TaskMarker(std::string(64, 'a'), "remote:github.com/acme/shop"));
  c.Author = "octo";
  c.Labels = {"kesh", "agent:builder"};
  c.Assignees = {"octo"};
  c.UpdatedAt = updated;
  c.CreatedAt = updated;
  c.Comments = n % 7;
  return c;
}

void BM_ApplyUnchangedIssuePage(benchmark::State& state) {
  testing::TempDir dir;
  auto s = work::SQLite::Open(dir.Sub("work.db"));
  if (!s) std::abort();
  const Context ctx = Context::Background();
  const std::string key = "remote:github.com/acme/shop";
  const Time t0 = FromCivil(2026, 5, 1, 9, 0);
  std::vector<work::CachedIssue> all;
  // Each issue gets its own update time, one minute after the one before, the last about 83 hours
  // after t0.
  for (int64_t n = 1; n <= 5000; ++n) all.push_back(BenchIssue(n, t0 + std::chrono::minutes(n)));
  auto filled = (*s)->Capabilities().mirror->ApplyIssuePage(ctx, key, all, t0);
  // The first fill has to write all 5,000 issues. If it did not, the page below would meet missing
  // rows and would no longer be an unchanged one.
  if (!filled || *filled != 5000) std::abort();
  // The 100 issues numbered 2401 to 2500, from the middle of the copy, taken from the same vector
  // so that their content is identical to what was applied.
  const std::vector<work::CachedIssue> page(all.begin() + 2400, all.begin() + 2500);
  int64_t written = 0;
  for (auto _ : state) {
    // The time passed in is much later than the first fill's, as in a real later poll. That alone
    // must not lead to a write.
    auto n = (*s)->Capabilities().mirror->ApplyIssuePage(ctx, key, page, t0 + std::chrono::hours(200));
    if (!n) std::abort();
    written += *n;
  }
  // The sum runs over all rounds, so a single row written in any of them ends the run. The counter
  // below can therefore only report zero.
  if (written != 0) std::abort();
  state.counters["rows_written"] = static_cast<double>(written);
}
BENCHMARK(BM_ApplyUnchangedIssuePage)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the whole board ----

void PlantWholeBoard(store::Db& db) {
  // Tasks 1 to 1500 are open, 1501 to 1540 are drafts and the rest completed. Of the open ones 600
  // are ready and 300 each are active, blocked and waiting for a human.
  const Time t0 = FromCivil(2026, 5, 1, 9, 0);
  const char* repos[] = {"remote:github.com/octo/app", "remote:github.com/octo/api", "remote:github.com/octo/web"};
  const char* states[] = {"ready", "ready", "active", "blocked", "waiting_for_human"};
  for (int i = 1; i <= 2000; ++i) {
    const std::string id = "T-" + std::to_string(i);
    const std::string repo = repos[i % 3];
    // Agent and state both follow the last digit of the number, so the open tasks of one agent are
    // all in the same state: those of agent2 are active, those of agent3 blocked. The repository
    // goes by i % 3, which spreads each agent over three repositories.
    const std::string agent = "agent" + std::to_string(i % 10);
    std::string state = i <= 1500 ? states[i % 5] : i <= 1540 ? "draft" : "completed";
    auto r = db.Run(
        "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at, "
        "repository, repository_key, summary) VALUES (?, 'a task', ?, 'me', ?, 's0', ?, ?, ?, ?, 'Why it matters.')",
        id, agent, state, work::stamp(t0 + i * kSecond), work::stamp(t0 + i * kSecond), repo, repo);
    if (!r) std::abort();
    // Blocked tasks leave 3 when divided by five, so the task before each is an active one: T-3
    // waits on T-2. The blocker is open, which keeps the blocked state true.
    if (state == "blocked" && i > 1) {
      r = db.Run("INSERT INTO task_blocks (task_id, blocked_by) VALUES (?, ?)", id, "T-" + std::to_string(i - 1));
      if (!r) std::abort();
    }
    // Drafts are the only tasks without an attempt, as nobody can have worked on them yet.
    if (i <= 1500 || i > 1540) {
      r = db.Run(
          "INSERT INTO attempts (task_id, n, session, agent, started_at, ended_at, outcome, checkpoint_path, "
          "checkpoint_branch, checkpoint_sha, note) VALUES (?, 1, ?, ?, ?, ?, ?, '/w', 'feature', 'abc', 'n')",
          id, "s" + std::to_string(i % 50), agent, work::stamp(t0),
          state == "active" ? std::optional<std::string>() : std::optional(work::stamp(t0 + kMinute)),
          state == "active" ? std::optional<std::string>() : std::optional<std::string>("handed_off"));
      if (!r) std::abort();
    }
    if (state == "waiting_for_human") {
      // Asked two minutes after t0, a minute after the attempt ended, and left without an answer,
      // so the board has 300 open questions.
      r = db.Run(
          "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind, options, recommended, "
          "satisfied_by_url, satisfied_by_repo, satisfied_by_number, satisfied_by_state) VALUES (?, 'Which?', ?, "
          "?, 'words', '', '', '', '', '', '')",
          id, "s" + std::to_string(i % 50), work::stamp(t0 + 2 * kMinute));
      if (!r) std::abort();
    }
    r = db.Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES (?, 'task_created', ?, 'a', '{}')",
               work::stamp(t0 + i * kSecond), id);
    if (!r) std::abort();
  }
  for (int p = 1; p <= 10; ++p) {
    const std::string id = "P-" + std::to_string(p);
    const std::string repo = repos[p % 3];
    const bool moving = p <= 3;
    auto r = db.Run(
        "INSERT INTO plans (id, title, state, repository, repository_key, created_at, updated_at, started_at) "
        "VALUES (?, 'a plan', ?, ?, ?, ?, ?, ?)",
        id, moving ? "in_motion" : "draft", repo, repo, work::stamp(t0), work::stamp(t0),
        moving ? std::optional(work::stamp(t0)) : std::nullopt);
    if (!r) std::abort();
    // Step k of plan p points at T-(100p + 4k), so P-1 has T-104 to T-120 and P-10 ends at T-1020.
    // No two steps share a task and all of these are open. Within a plan the five steps are
    // waiting, blocked, active, ready and ready, in that order.
    for (int k = 1; k <= 5; ++k) {
      r = db.Run(
          "INSERT INTO plan_steps (plan_id, key, kind, title, position, created_at, updated_at, task_id) VALUES "
          "(?, ?, 'task', 'a step', ?, ?, ?, ?)",
          id, "s" + std::to_string(k), k, work::stamp(t0), work::stamp(t0),
          "T-" + std::to_string(p * 100 + k * 4));
      if (!r) std::abort();
    }
    const std::string ex = "E-" + std::to_string(p);
    r = db.Run(
        "INSERT INTO explorations (id, title, repository, repository_key, created_at, updated_at) VALUES (?, "
        "'an idea', ?, ?, ?, ?)",
        ex, repo, repo, work::stamp(t0), work::stamp(t0));
    if (!r) std::abort();
  }
}

std::unique_ptr<work::SQLite> WholeBoard(const std::string& path) {
  auto s = Planted(path, PlantWholeBoard);
  return s;
}

void BM_Snapshot2000(benchmark::State& state) {
  testing::TempDir dir;
  auto s = WholeBoard(dir.Sub("work.db"));
  size_t lines = 0, errors = 0;
  for (auto _ : state) {
    work::WorkTopic t;
    if (!s->Snapshot(Context::Background(), t)) state.SkipWithError("snapshot failed");
    // The plans and the explorations report their errors in fields of their own, so a snapshot
    // that returned well may still lack them. The counts are the ten of each planted, and the
    // slots have to be there because three plans are in motion.
    if (t.PlansErr || t.Plans.size() != 10 || t.ExplorationsErr || t.Explorations.size() != 10 || !t.Slots)
      state.SkipWithError("the plans or explorations did not read");
    lines = t.Agents.size();
    // Reported beside the time, because a board whose facts failed to read would be cheaper and
    // not comparable.
    errors = t.FactErrors.size();
    benchmark::DoNotOptimize(t);
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["fact_errors"] = static_cast<double>(errors);
}
BENCHMARK(BM_Snapshot2000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SnapshotMainQueryAlone(benchmark::State& state) {
  testing::TempDir dir;
  auto s = WholeBoard(dir.Sub("work.db"));
  auto c = s->core().conn();
  if (!c) std::abort();
  size_t rows = 0;
  for (auto _ : state) {
    auto st = (**c).Prepare(work::boardQuery());
    if (!st) std::abort();
    // The same four open states the snapshot counts as open, in the order of the query's
    // parameters. Drafts and completed tasks fall away, which leaves 1,500 rows.
    st->BindAll("ready", "blocked", "active", "waiting_for_human");
    rows = 0;
    for (;;) {
      auto row = st->Step();
      if (!row) std::abort();
      if (!*row) break;
      ++rows;
    }
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_SnapshotMainQueryAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// The board read on 2,000 ready tasks filed through the create verb, every
// tenth for fenlow and the rest for agent1 … agent9, of one repository.
void BM_SnapshotFiled2000(benchmark::State& state) {
  testing::TempDir dir;
  auto s = work::SQLite::Open(dir.Sub("work.db"));
  if (!s) std::abort();
  // Filing goes through the verb, so the rows and events are whatever Create writes and not a
  // hand-made likeness. The 2,000 calls come before the loop and are not timed.
  for (int i = 0; i < 2000; ++i) {
    work::Draft d;
    d.Title = "Tidy part " + std::to_string(i) + " of the build";
    d.Summary = "Builds will be quicker to read.";
    // Ten agents with 200 tasks each: T number plays no part here, only the loop's counter, whose
    // multiples of ten go to fenlow.
    d.Assignment = i % 10 == 0 ? std::string("fenlow") : "agent" + std::to_string(i % 10);
    d.Repository = "remote:github.com/octo/app";
    d.BySession = "ses_filer";
    // The key differs for each draft, so that none of them is taken for a repeat of an earlier
    // filing and the board really reaches 2,000 tasks.
    d.IdempotencyKey = "board-bench-" + std::to_string(i);
    if (!(*s)->Create(Context::Background(), d)) std::abort();
  }
  size_t tasks = 0;
  for (auto _ : state) {
    work::WorkTopic t;
    if (!(*s)->Snapshot(Context::Background(), t)) state.SkipWithError("snapshot failed");
    tasks = 0;
    // Adds up the rows over all lines, since the tasks are split by agent. The total can be held
    // against the 2,000 filed.
    for (const work::AgentWork& line : t.Agents) tasks += line.Tasks.size();
    benchmark::DoNotOptimize(t);
  }
  state.counters["tasks"] = static_cast<double>(tasks);
}
BENCHMARK(BM_SnapshotFiled2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
