// The work board and one task in full:
// - workBoardText of 2,000 tasks over 40 agents at 200 columns;
// - the whole `kesh work` process reading that board from a daemon socket
//   (a small in-process server that publishes the topic, since the daemon's
//   own board is built elsewhere), measured beside `kesh version`;
// - the whole `kesh work show` process over a task with 500 events and 25
//   addenda, with no daemon;
// - the whole `kesh work answer` and `kesh work fold` processes on a
//   2,000-task work.db, with no daemon, each run on a fresh copy of it.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json_record.h"
#include "base/time.h"
#include "cli/common/testing/process_time.h"
#include "cli/work/work_verb.h"
#include "store/db.h"
#include "testing/temp_dir.h"
#include "wire/topics_work.h"
#include "work/store.h"
#include "work/verbs.h"

namespace {

using namespace kesh;

// Builds 40 agents of 50 tasks each, 2,000 in all. Since 17 and 40 share no factor, (a * 17) % 40
// gives each number from 0 to 39 exactly once but out of order (0, 17, 34, 11, ...), so the agent
// names are unique and arrive unsorted.
wire::Work BenchBoard() {
  wire::Work w;
  const Time now = Now();
  static const char* kWords[] = {"in hand", "waiting on you", "paused", "ready again", "not started", "blocked"};
  for (int a = 0; a < 40; ++a) {
    wire::WorkAgent ag;
    ag.agent = "agent-" + std::to_string((a * 17) % 40);
    for (int t = 0; t < 50; ++t) {
      wire::WorkTask task;
      // Ids run on across agents without a gap: the second agent's first task (a = 1, t = 0) is
      // T-51, and the last one is T-2000.
      task.id = "T-" + std::to_string(a * 50 + t + 1);
      task.title = "Make the build of part " + std::to_string(t) + " quicker to read and easier to follow";
      task.state = "active";
      wire::Standing s;
      // Steps through the six words and shifts the start by one per agent, so each agent's 50
      // tasks mix them all; a = 2, t = 5 gives index 1, "waiting on you".
      s.word = kWords[(a + t) % 6];
      s.line = "the session said it is wiring part " + std::to_string(t) + " into the parser and its tests";
      s.since = now - (t + 1) * kMinute;
      task.standing = s;
      ag.tasks.push_back(std::move(task));
    }
    ag.queue_summary = "50 open";
    w.agents.push_back(std::move(ag));
  }
  return w;
}

void BM_WorkBoardText(benchmark::State& state) {
  // The board and the time are made before the loop, so the timed part is the rendering alone.
  const wire::Work w = BenchBoard();
  const Time now = Now();
  for (auto _ : state) benchmark::DoNotOptimize(cli::workBoardText(w, {}, {}, now, cli::wideView()));
}
BENCHMARK(BM_WorkBoardText)->Unit(benchmark::kMillisecond);

// A socket that answers every connection with one snapshot line.
class BoardServer {
 public:
  BoardServer(std::string path, std::string line) : path_(std::move(path)), line_(std::move(line)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::listen(fd_, 16);
    // Serves one connection at a time; later clients wait in the listen backlog. The socket is
    // already bound and listening when the thread starts, so a client may connect as soon as the
    // constructor returns.
    thread_ = std::thread([this] {
      while (!stop_) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char ch;
        // Reads the request up to its newline and ignores what it says; a client that closes early
        // ends the loop too, as read then returns 0.
        while (::read(c, &ch, 1) == 1 && ch != '\n') {
        }
        std::string_view s = line_;
        while (!s.empty()) {
          // send may take only part of a large line, so the loop drops what went out and sends the
          // rest. MSG_NOSIGNAL turns a client that has left into an error return, where SIGPIPE
          // would otherwise end the whole benchmark process.
          const ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          s.remove_prefix(static_cast<size_t>(n));
        }
        // Holds the connection open until the client closes it, so the client never sees the
        // server hang up first. The next accept waits for this.
        while (::read(c, &ch, 1) > 0) {
        }
        ::close(c);
      }
    });
  }
  ~BoardServer() {
    // The order matters: the shutdown wakes a thread blocked in accept, which then fails and
    // returns. The descriptor is closed only after the join, so its number can't be reused while
    // the thread still has it.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  std::string path_, line_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The verb's exit code, its output thrown away.
int RunQuiet(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return cli::testing_bench::TimeProcess(args, env).exit_code;
}

struct BenchHome {
  testing::TempDir dir;
  // Must stay below dir: members are initialised in declaration order, and this one is built from
  // dir.
  std::string state = dir.Sub("state");
  BenchHome() { ::mkdir(state.c_str(), 0700); }
  // The socket is a parameter so that a benchmark can point the process at a listening server or
  // at a path where nothing listens.
  std::vector<std::string> Env(const std::string& socket) const {
    return {"HOME=" + dir.path(), "KESH_STATE_DIR=" + state, "KESH_SOCKET=" + socket, "PATH=/usr/bin:/bin"};
  }
};

void BM_KeshWorkProcess(benchmark::State& state) {
  BenchHome h;
  Result<std::string> data = json::Encode(BenchBoard());
  const std::string line =
      R"({"type":"snapshot","at":"2026-08-19T00:00:00Z","data":{"work":)" + *data + "}}\n";
  const std::string socket = h.dir.Sub("board.sock");
  // Declared after h, so it is destroyed first and its thread is gone before the temporary
  // directory is.
  BoardServer server(socket, line);
  for (auto _ : state) {
    if (RunQuiet({KESH_BINARY, "work"}, h.Env(socket)) != 0) state.SkipWithError("kesh work failed");
  }
}
// Real time is used because the work happens in a child process, whose processor time the
// benchmark thread's own clock would miss.
BENCHMARK(BM_KeshWorkProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KeshVersionProcess(benchmark::State& state) {
  BenchHome h;
  for (auto _ : state) {
    // Starts the same binary with almost nothing to do, which gives the launch cost contained in
    // the other process times.
    if (RunQuiet({KESH_BINARY, "version"}, h.Env(h.dir.Sub("none.sock"))) != 0) state.SkipWithError("version failed");
  }
}
BENCHMARK(BM_KeshVersionProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KeshWorkShowProcess(benchmark::State& state) {
  BenchHome h;
  {
    // The enclosing block ends the connection lease and the store handle before the first timed
    // process opens the same file.
    auto s = work::SQLite::Open(h.state + "/work.db");
    if (!s) {
      state.SkipWithError("open failed");
      return;
    }
    work::Draft d;
    d.Title = "Tidy the build";
    d.Summary = "Builds will be quicker to read.";
    d.Assignment = "builder";
    d.Repository = "github.com/octo/app";
    d.BySession = "ses_filer";
    d.IdempotencyKey = "bench";
    auto t = (*s)->Create(Context::Background(), d);
    if (!t) {
      state.SkipWithError("create failed");
      return;
    }
    auto c = (*s)->core().conn();
    if (!c) return;
    // One transaction around all 525 inserts means one commit instead of one per row.
    std::string sql = "BEGIN;";
    for (int i = 0; i < 500; ++i)
      sql += "INSERT INTO events (at, kind, task_id, actor, data) VALUES ('2026-08-19T00:00:00.000000000Z', "
             "'noted', '" + t->ID + "', 'bench', '{\"n\":" + std::to_string(i) + "}');";
    for (int i = 0; i < 25; ++i)
      sql += "INSERT INTO task_addenda (task_id, kind, title, description, at) VALUES ('" + t->ID +
             "', 'note', 'added words " + std::to_string(i) + "', 'more words', '2026-08-19T00:00:00.000000000Z');";
    sql += "COMMIT;";
    if (!(**c).Exec(sql)) state.SkipWithError("planting failed");
  }
  const std::vector<std::string> env = h.Env(h.dir.Sub("none.sock"));
  for (auto _ : state) {
    if (RunQuiet({KESH_BINARY, "work", "show", "T-1"}, env) != 0) state.SkipWithError("kesh work show failed");
  }
}
BENCHMARK(BM_KeshWorkShowProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 2,000-task board of one repository: T-1 claimed and waiting on its
// question, T-2..T-4 open for a fold, the rest filed in one transaction.
// The file path, closed and checkpointed; "" on failure.
std::string PlantWriteBoard(const std::string& dir) {
  const std::string path = dir + "/template.db";
  auto s = work::SQLite::Open(path);
  if (!s) return "";
  const Context ctx = Context::Background();
  for (int i = 1; i <= 4; ++i) {
    work::Draft d;
    d.Title = "Upload the build, try " + std::to_string(i);
    d.Summary = "The build goes to the staging bucket.";
    d.Assignment = "builder";
    d.Repository = "remote:github.com/octo/app";
    d.BySession = "ses_filer";
    d.Instruction = "file it";
    // A different key for each task keeps the four calls from counting as repeats of one request.
    d.IdempotencyKey = "bench-write-" + std::to_string(i);
    if (!(*s)->Create(ctx, d)) return "";
  }
  // The claim comes before the question, and both use the session ses_asker, so the asker is the
  // session that holds T-1.
  work::ClaimReq c;
  c.Task = "T-1";
  c.Repository = "remote:github.com/octo/app";
  c.Session = "ses_asker";
  c.Agent = "builder";
  c.Capacity = "available";
  if (!(*s)->Claim(ctx, c)) return "";
  work::AskReq q;
  q.Task = "T-1";
  q.Session = "ses_asker";
  q.Question = "Which bucket should the build go to?";
  if (!(*s)->AskHuman(ctx, q)) return "";
  {
    auto lease = (*s)->core().conn();
    if (!lease) return "";
    std::string sql = "BEGIN;";
    // Starts at 5 because the store has already made T-1 to T-4; the 1,996 rows here bring the
    // board to 2,000. Agents repeat every 40 tasks, so T-45 goes to agent-5.
    for (int i = 5; i <= 2000; ++i) {
      const std::string id = "T-" + std::to_string(i);
      sql += "INSERT INTO tasks (id, title, description, assignment, sponsor, state, repository, "
             "created_by_session, created_at, updated_at) VALUES ('" + id + "', 'Make part " + std::to_string(i) +
             " quicker to read', 'words', 'agent-" + std::to_string(i % 40) +
             "', 'me', 'ready', 'remote:github.com/octo/app', 'ses_filer', '2026-08-19T00:00:00.000000000Z', "
             "'2026-08-19T00:00:00.000000000Z');";
    }
    sql += "COMMIT;";
    if (!(**lease).Exec(sql)) return "";
  }
  // Callers copy only the database file, so rows still sitting in a write-ahead log would be
  // missing from the copy.
  if (!(*s)->core().Close()) return "";
  return path;
}

// Runs args on a fresh copy of the planted board, timing only the process.
void WriteVerbProcess(benchmark::State& state, const std::vector<std::string>& args) {
  BenchHome h;
  // The template lies beside the state directory, not in it, so the verb's writes to work.db never
  // touch it.
  const std::string board = PlantWriteBoard(h.dir.path());
  if (board.empty()) {
    state.SkipWithError("planting failed");
    return;
  }
  const std::string db = h.state + "/work.db";
  const std::vector<std::string> env = h.Env(h.dir.Sub("none.sock"));
  for (auto _ : state) {
    state.PauseTiming();
    // A log left by the previous run belongs to the old database and must not be paired with the
    // new copy. Removing a file that isn't there is no error, which covers the first run.
    for (const char* end : {"-wal", "-shm"}) std::filesystem::remove(db + end);
    // The verb changes the board, so a second run on the same file would find its question
    // answered or its tasks folded already.
    std::filesystem::copy_file(board, db, std::filesystem::copy_options::overwrite_existing);
    state.ResumeTiming();
    if (RunQuiet(args, env) != 0) state.SkipWithError("the verb failed");
  }
}

void BM_KeshWorkAnswerProcess(benchmark::State& state) {
  WriteVerbProcess(state, {KESH_BINARY, "work", "answer", "T-1", "use the staging bucket"});
}
BENCHMARK(BM_KeshWorkAnswerProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KeshWorkFoldProcess(benchmark::State& state) {
  // Uses the three tasks that were created but not claimed; T-1 stays out because a session holds
  // it.
  WriteVerbProcess(state, {KESH_BINARY, "work", "fold", "T-3", "T-4", "--into", "T-2"});
}
BENCHMARK(BM_KeshWorkFoldProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
