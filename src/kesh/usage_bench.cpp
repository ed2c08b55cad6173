// `kesh usage --json --no-refresh` as a whole process over a synthetic tree
// (2,000 sessions, 201 sub-agent files, about 200 MB), cold (a fresh state
// folder each time), warm (the state kept, the tree unchanged) and warm
// after one session took a turn (the tree's newest transcript grown by one
// assistant message of no tokens before each run, and put back as it was
// after the last), beside the plain read of the same tree as a user would
// time it: a whole process of its own, run in the same rounds (walk the
// tree, read every transcript, count the lines: `find | wc -l`). Each
// verb line carries its ratio to that plain read, in wall and processor
// time, both to the process's end (the iteration's time) and to the end of
// its standard output (the answer's reader has it all then, while the
// process still finishes its writes), and the child's own split by stage (the KESH_STAGES tally,
// milliseconds per run), and checks that the tokens the verb reports for
// today are the tree's manifest's for today. The cold and warm runs are
// taken on two trees: /0 one ending today (today has tokens to compare),
// /1 the standard one, ending on a fixed older day.
//
// KESH_USAGE_BENCH_OTHER names another kesh binary (an older build, say),
// run beside this one in every iteration, first and second in turn, so both
// meet the same load. KESH_USAGE_BENCH_REFERENCE names another reader's
// command line (words split at blanks, run with the tree as its HOME and
// its output thrown away), for example another tool's daily usage report
// in JSON: the cold and warm runs then time it in the same rounds and give
// this build's ratio to it.
//
// The trees are KESH_BENCH_HOME when set (both then); otherwise the
// synthetic trees of testing/bench_tree.h, made when missing by the
// repository's generator.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/common/testing/process_time.h"
#include "testing/bench_tree.h"

namespace {

namespace fs = std::filesystem;

std::string Today() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

kesh::cli::testing_bench::ProcessRun Run(const std::vector<std::string>& args,
                                         const std::vector<std::string>& env, std::string* out,
                                         std::string* err);

// The trees the verb is timed on, by the benchmark's argument.
enum Tree { kEndingToday = 0, kOlder = 1 };

std::string Home(Tree tree) {
  kesh::testing::BenchTreeShape shape = kesh::testing::StandardBenchTree();
  if (tree == kEndingToday) {
    shape.name = "h1-" + Today();
    shape.end = Today();
  }
  return kesh::testing::BenchTreeHome(shape);
}

const std::string& TheHome(Tree tree = kEndingToday) {
  static const std::string today = Home(kEndingToday);
  if (tree == kEndingToday) return today;
  static const std::string older = Home(kOlder);
  return older;
}

std::vector<std::string> Files(int64_t* bytes, Tree tree = kEndingToday) {
  std::vector<std::string> out;
  *bytes = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(TheHome(tree) + "/.claude/projects", ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".jsonl") {
      out.push_back(it->path().string());
      *bytes += static_cast<int64_t>(it->file_size());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Runs argv with exactly env; standard output into out, standard error
// into err.
kesh::cli::testing_bench::ProcessRun Run(const std::vector<std::string>& args,
                                         const std::vector<std::string>& env, std::string* out,
                                         std::string* err) {
  return kesh::cli::testing_bench::TimeProcess(args, env, {.out = out, .err = err});
}

// The plain read as a user would time it, a whole process: walk the tree,
// read every transcript and count its lines. A shell pipeline of the
// system's own tools, so that nothing of this program's is in the figure:
// find walks, and one wc reads every file it names (only the names go
// through a pipe; the bytes through one would double what is copied). Its
// standard output is the total.
std::vector<std::string> PlainReadArgs(Tree tree) {
  return {"/bin/sh", "-c",
          "find \"$1\" -type f -name '*.jsonl' -print0 | wc -l --files0-from=- | tail -n 1",
          "plain-read", TheHome(tree) + "/.claude/projects"};
}

// The plain read's lines, or -1 when it failed.
int64_t PlainReadLines(const std::string& out) {
  char* end = nullptr;
  const long long n = std::strtoll(out.c_str(), &end, 10);
  return end == out.c_str() ? -1 : n;
}

// The whole-process plain read alone, on each tree.
void BM_PlainReadProcess(benchmark::State& bs) {
  const Tree tree = static_cast<Tree>(bs.range(0));
  double cpu_ms = 0;
  int64_t lines = 0;
  for (auto _ : bs) {
    std::string out;
    const kesh::cli::testing_bench::ProcessRun run =
        kesh::cli::testing_bench::TimeProcess(PlainReadArgs(tree), {"PATH=/usr/bin:/bin"}, {.out = &out});
    if (!run.ok() || (lines = PlainReadLines(out)) <= 0)
      return bs.SkipWithError("the plain read failed");
    bs.SetIterationTime(run.wall_ms / 1e3);
    cpu_ms += run.cpu_ms;
  }
  bs.counters["child_cpu_ms"] = cpu_ms / static_cast<double>(bs.iterations());
  bs.counters["lines"] = static_cast<double>(lines);
}

// The files' bytes read inside this process, with no start, walk or line
// split: the floor under the whole-process plain read, not a reference.
void BM_PlainRead(benchmark::State& bs) {
  int64_t bytes = 0;
  const std::vector<std::string> files = Files(&bytes);
  std::vector<char> buf(1 << 20);
  for (auto _ : bs) {
    int64_t got = 0;
    for (const std::string& f : files) {
      const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) got += n;
      ::close(fd);
    }
    benchmark::DoNotOptimize(got);
  }
  bs.SetBytesProcessed(bs.iterations() * bytes);
  bs.counters["files"] = static_cast<double>(files.size());
}

// The bare lstat of every file, the least a look at the tree costs.
void BM_LstatLoop(benchmark::State& bs) {
  int64_t bytes = 0;
  const std::vector<std::string> files = Files(&bytes);
  for (auto _ : bs) {
    for (const std::string& f : files) {
      struct stat sb {};
      benchmark::DoNotOptimize(::lstat(f.c_str(), &sb));
    }
  }
  bs.counters["files"] = static_cast<double>(files.size());
}

// The bare lstat of every file by its whole path, on the given number of
// threads.
void BM_LstatThreads(benchmark::State& bs) {
  int64_t bytes = 0;
  const std::vector<std::string> files = Files(&bytes);
  const int threads = static_cast<int>(bs.range(0));
  for (auto _ : bs) {
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i = next.fetch_add(1); i < files.size(); i = next.fetch_add(1)) {
        struct stat sb {};
        benchmark::DoNotOptimize(::lstat(files[i].c_str(), &sb));
      }
    };
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
    for (std::thread& t : helpers) t.join();
  }
}

// The same files stated through their folder opened once (one name to look
// up each), on the given number of threads taking folders in turn: the two
// ways a poll can go below the bare loop.
void BM_FstatatThreads(benchmark::State& bs) {
  int64_t bytes = 0;
  std::map<std::string, std::vector<std::string>> by_dir;
  for (const std::string& f : Files(&bytes)) {
    const size_t slash = f.rfind('/');
    by_dir[f.substr(0, slash)].push_back(f.substr(slash + 1));
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> dirs(by_dir.begin(),
                                                                           by_dir.end());
  const int threads = static_cast<int>(bs.range(0));
  for (auto _ : bs) {
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i = next.fetch_add(1); i < dirs.size(); i = next.fetch_add(1)) {
        const int fd = ::open(dirs[i].first.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat sb {};
        for (const std::string& n : dirs[i].second)
          benchmark::DoNotOptimize(::fstatat(fd, n.c_str(), &sb, 0));
        ::close(fd);
      }
    };
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
    for (std::thread& t : helpers) t.join();
  }
  bs.counters["folders"] = static_cast<double>(dirs.size());
}

// The manifest's tokens for today, as the spend topic names them.
std::map<std::string, int64_t> ManifestToday(Tree tree) {
  std::map<std::string, int64_t> want = {
      {"input", 0}, {"output", 0}, {"cache_read", 0}, {"cache_write", 0}};
  nlohmann::json m =
      nlohmann::json::parse(Slurp(TheHome(tree) + "/synth-manifest.json"), nullptr, false);
  if (m.is_discarded()) return want;
  auto day = m["by_day"].find(Today());
  if (day == m["by_day"].end()) return want;
  want["input"] = day->value("input", int64_t{0});
  want["output"] = day->value("output", int64_t{0});
  want["cache_read"] = day->value("cache_read", int64_t{0});
  want["cache_write"] = day->value("cache_creation", int64_t{0});
  return want;
}

const nlohmann::json* FindSpend(const nlohmann::json& j) {
  if (!j.is_object()) return nullptr;
  if (j.contains("totals_by_runtime") && j.contains("by_model")) return &j;
  for (const auto& [k, v] : j.items())
    if (const nlohmann::json* s = FindSpend(v)) return s;
  return nullptr;
}

// Whether the verb's today totals for Claude Code are the manifest's.
bool TodayMatches(const std::string& out, Tree tree, std::string* why) {
  nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
  const nlohmann::json* sp = j.is_discarded() ? nullptr : FindSpend(j);
  if (sp == nullptr) {
    *why = "no spend topic in the output";
    return false;
  }
  const std::map<std::string, int64_t> want = ManifestToday(tree);
  std::map<std::string, int64_t> got = {
      {"input", 0}, {"output", 0}, {"cache_read", 0}, {"cache_write", 0}};
  for (const auto& row : (*sp)["totals_by_runtime"]) {
    if (row.value("window", "") != "today" || row.value("runtime", "") != "claude_code") continue;
    for (auto& [k, v] : got) v = row["tokens"].value(k, int64_t{0});
  }
  if (got == want) return true;
  *why = "today's tokens differ from the manifest:";
  for (const auto& [k, v] : want)
    *why += " " + k + " " + std::to_string(got[k]) + "/" + std::to_string(v);
  return false;
}

struct Verb {
  std::string state;
  std::vector<std::string> env;
  std::vector<std::string> args;
};

Verb UsageIn(const std::string& state, const std::string& binary, Tree tree) {
  const std::string home = TheHome(tree);
  Verb v;
  v.state = state;
  v.env = {"HOME=" + home, "KESH_STATE_DIR=" + state, "PATH=/usr/bin:/bin", "KESH_STAGES=1",
           "TZ=" + std::string(std::getenv("TZ") ? std::getenv("TZ") : "")};
  if (v.env.back() == "TZ=") v.env.pop_back();
  v.args = {binary, "usage", "--json", "--no-refresh"};
  return v;
}

// Stage name -> total nanoseconds, from the child's "stage <name> <ns>" lines.
void AddStages(const std::string& err, std::map<std::string, double>* into,
               std::vector<std::string>* order) {
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("stage ")) continue;
    const size_t sp = line.rfind(' ');
    const std::string name = line.substr(6, sp - 6);
    if (!into->contains(name)) order->push_back(name);
    (*into)[name] += std::strtod(line.c_str() + sp + 1, nullptr);
  }
}

// What a side runs: the verb of a kesh binary, another reader, or the
// whole-process plain read.
enum class Kind { kVerb, kReference, kPlainRead };

// One side's runs: its own state folder (a verb's) and tallies.
struct Side {
  std::string label;
  Verb verb;
  Kind kind = Kind::kVerb;  // only a verb has a state folder, stages and a check
  std::map<std::string, double> stages;
  std::vector<std::string> order;
  double wall_ms = 0;
  double answer_ms = 0;  // to the end of its standard output
  double cpu_ms = 0;
  long peak_kb = 0;
  std::string out;
};

// The stages, and the wall's time outside them.
std::string Split(const Side& s, double n) {
  double staged = 0;
  for (const std::string& name : s.order)
    if (!name.starts_with(' ')) staged += s.stages.at(name);
  char cell[160];
  std::snprintf(cell, sizeof cell, "  %-36s %9.2f ms\n", "outside the stages",
                s.wall_ms / n - staged / n / 1e6);
  std::string split = cell;
  for (const std::string& name : s.order) {
    std::snprintf(cell, sizeof cell, "  %-36s %9.2f ms\n", name.c_str(),
                  s.stages.at(name) / n / 1e6);
    split += cell;
  }
  return split;
}

// One more assistant message, of no tokens so that today's still match the
// manifest, in the tree's newest transcript: a session taking a turn. The
// file is cut back to its size and time when the Turn ends. A copy of
// the tree would not do: every file in it reads as just changed for a while.
class Turn {
 public:
  Turn() {
    int64_t bytes = 0;
    for (const std::string& f : Files(&bytes)) {
      struct stat sb {};
      if (::stat(f.c_str(), &sb) != 0) continue;
      if (file_.empty() || sb.st_mtim.tv_sec > was_.st_mtim.tv_sec ||
          (sb.st_mtim.tv_sec == was_.st_mtim.tv_sec && sb.st_mtim.tv_nsec > was_.st_mtim.tv_nsec))
        file_ = f, was_ = sb;
    }
    std::istringstream in(Slurp(file_));
    for (std::string line; std::getline(in, line);)
      if (line.find("\"type\":\"assistant\"") != std::string::npos) last_ = line;
  }
  bool ok() const { return !file_.empty() && !last_.empty(); }
  void Take() {
    nlohmann::json j = nlohmann::json::parse(last_, nullptr, false);
    if (j.is_discarded()) return;
    char id[64];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%06x%06x",
                  static_cast<unsigned>(::getpid()) & 0xffffff, ++turns_ & 0xffffff);
    j["uuid"] = id;
    j["message"]["id"] = std::string("msg_bench_") + (id + 24);
    char at[40];
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    j["timestamp"] = at;
    for (const char* k : {"input_tokens", "output_tokens", "cache_creation_input_tokens",
                          "cache_read_input_tokens"})
      j["message"]["usage"][k] = 0;
    std::ofstream(file_, std::ios::app) << j.dump() << "\n";
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    if (file_.empty() || turns_ == 0) return;
    if (::truncate(file_.c_str(), was_.st_size) != 0)
      std::fprintf(stderr, "could not put %s back as it was\n", file_.c_str());
    const struct timespec times[2] = {was_.st_atim, was_.st_mtim};
    (void)::utimensat(AT_FDCWD, file_.c_str(), times, 0);
  }

 private:
  std::string file_;
  struct stat was_ {};
  std::string last_;
  int turns_ = 0;
};

// Runs the verb once per iteration for this binary and, when
// KESH_USAGE_BENCH_OTHER names one, for the other beside it, so both meet
// the same load. The pair's order turns each iteration (A B, B A, ...): the
// second of a pair runs measurably faster, and a fixed order would credit
// that to one binary. The iteration's time is this binary's. A pause before
// each run, not timed, is how a person runs the verb: memory the process
// freed is by then cold again, and on some machines handed back to a host.
void RunUsage(benchmark::State& bs, bool cold, std::chrono::milliseconds pause = {},
              bool turns = false, Tree tree = kEndingToday) {
  static int serial = 0;
  std::vector<Side> sides;
  auto add = [&](std::string label, const std::string& binary) {
    const std::string state = kesh::testing::BenchScratch() + "/usage-state-" +
                              std::to_string(::getpid()) + "-" + std::to_string(serial++);
    Side s;
    s.label = std::move(label);
    s.verb = UsageIn(state, binary, tree);
    sides.push_back(std::move(s));
  };
  std::optional<Turn> grow;
  if (turns && !grow.emplace().ok())
    return bs.SkipWithError("no assistant message in the tree to repeat");
  add("this build", KESH_BINARY);
  if (const char* other = std::getenv("KESH_USAGE_BENCH_OTHER"); other != nullptr && *other != '\0')
    add(std::string("other: ") + other, other);
  if (const char* ref = std::getenv("KESH_USAGE_BENCH_REFERENCE"); ref != nullptr && *ref != '\0' && !turns) {
    Side r;
    r.label = std::string("reference: ") + ref;
    r.kind = Kind::kReference;
    r.verb.env = {"HOME=" + TheHome(tree), "PATH=/usr/bin:/bin"};
    std::istringstream words(ref);
    for (std::string w; words >> w;) r.verb.args.push_back(w);
    sides.push_back(std::move(r));
  }
  {
    Side plain;
    plain.label = "the plain read (find | wc -l)";
    plain.kind = Kind::kPlainRead;
    plain.verb.env = {"PATH=/usr/bin:/bin"};
    plain.verb.args = PlainReadArgs(tree);
    sides.push_back(std::move(plain));
  }
  const Side& plain = sides.back();
  std::string err;
  for (Side& s : sides) {
    if (s.kind != Kind::kVerb) continue;
    fs::remove_all(s.verb.state);
    // The first run settles the state; the timed ones find it as it left it.
    if (!cold && !Run(s.verb.args, s.verb.env, &s.out, &err).ok())
      return bs.SkipWithError(("the verb failed: " + err).c_str());
  }
  size_t turn = 0;
  for (auto _ : bs) {
    double this_ms = 0;
    for (size_t k = 0; k < sides.size(); ++k) {
      Side& s = sides[turn % 2 == 0 ? k : sides.size() - 1 - k];
      if (cold && s.kind == Kind::kVerb) fs::remove_all(s.verb.state);
      // The turn is the verb's: the plain read between finds the tree as grown.
      if (grow && s.kind == Kind::kVerb) grow->Take();
      s.out.clear();
      std::this_thread::sleep_for(pause);
      const kesh::cli::testing_bench::ProcessRun run = Run(s.verb.args, s.verb.env, &s.out, &err);
      const double ms = run.wall_ms;
      if (!run.ok()) return bs.SkipWithError((s.label + " failed: " + err).c_str());
      if (s.kind == Kind::kPlainRead && PlainReadLines(s.out) <= 0)
        return bs.SkipWithError(("the plain read counted no line: " + s.out).c_str());
      if (&s == &sides[0]) this_ms = ms;
      s.wall_ms += ms;
      s.answer_ms += run.answer_ms;
      if (s.kind == Kind::kVerb) AddStages(err, &s.stages, &s.order);
      s.peak_kb = std::max(s.peak_kb, run.peak_rss_kb);
      s.cpu_ms += run.cpu_ms;
    }
    bs.SetIterationTime(this_ms / 1e3);
    ++turn;
  }
  const double n = static_cast<double>(bs.iterations());
  std::string name = cold                ? "BM_UsageCold"
                     : turns             ? "BM_UsageWarmAfterATurn"
                     : pause.count() > 0 ? "BM_UsageWarmAfterAPause"
                                         : "BM_UsageWarm";
  name += tree == kEndingToday ? " (tree ending today)" : " (older tree)";
  const double plain_ms = plain.wall_ms / n, plain_cpu = plain.cpu_ms / n;
  char head[512];
  std::snprintf(head, sizeof head,
                "%s, %s: %.1f ms per run, %.1f ms of processor time, %lld lines\n", name.c_str(),
                plain.label.c_str(), plain_ms, plain_cpu,
                static_cast<long long>(PlainReadLines(plain.out)));
  std::string report = head;
  for (size_t i = 0; i < sides.size(); ++i) {
    const Side& s = sides[i];
    if (s.kind == Kind::kPlainRead) continue;
    if (s.kind == Kind::kReference) {
      bs.counters["reference_ms"] = s.wall_ms / n;
      bs.counters["x_reference"] = sides[0].wall_ms / s.wall_ms;
      std::snprintf(head, sizeof head,
                    "%s, %s: %.1f ms per run, %.2fx the plain read; this build is %.2fx it\n",
                    name.c_str(), s.label.c_str(), s.wall_ms / n, s.wall_ms / n / plain_ms,
                    sides[0].wall_ms / s.wall_ms);
      report += head;
      continue;
    }
    std::string why;
    const bool match = TodayMatches(s.out, tree, &why);
    const std::string pre = i == 0 ? "" : "other_";
    bs.counters[pre + "today_matches"] = match ? 1 : 0;
    bs.counters[pre + "x_plain_read"] = s.wall_ms / n / plain_ms;
    bs.counters[pre + "answer_ms"] = s.answer_ms / n;
    bs.counters[pre + "x_plain_read_answer"] = s.answer_ms / n / plain_ms;
    bs.counters[pre + "x_plain_read_cpu"] = s.cpu_ms / n / plain_cpu;
    bs.counters[pre + "child_cpu_ms"] = s.cpu_ms / n;
    bs.counters[pre + "peak_rss_MiB"] = static_cast<double>(s.peak_kb) / 1024.0;
    if (i > 0) bs.counters["other_ms"] = s.wall_ms / n;
    std::snprintf(head, sizeof head,
                  "%s, %s: %.1f ms per run, %.2fx the plain read (the answer's end at %.1f ms, "
                  "%.2fx); %.1f ms of processor time, %.2fx the plain read's%s%s\n",
                  name.c_str(), s.label.c_str(), s.wall_ms / n, s.wall_ms / n / plain_ms,
                  s.answer_ms / n, s.answer_ms / n / plain_ms, s.cpu_ms / n,
                  s.cpu_ms / n / plain_cpu, match ? "" : "; ", match ? "" : why.c_str());
    report += head;
    report += Split(s, n);
    fs::remove_all(s.verb.state);
  }
  bs.counters["plain_read_ms"] = plain_ms;
  bs.counters["plain_read_cpu_ms"] = plain_cpu;
  std::fprintf(stderr, "%s", report.c_str());
}

void BM_UsageCold(benchmark::State& bs) {
  RunUsage(bs, true, {}, false, static_cast<Tree>(bs.range(0)));
}
void BM_UsageWarm(benchmark::State& bs) {
  RunUsage(bs, false, {}, false, static_cast<Tree>(bs.range(0)));
}
void BM_UsageWarmAfterAPause(benchmark::State& bs) {
  RunUsage(bs, false, std::chrono::milliseconds(2000));
}
void BM_UsageWarmAfterATurn(benchmark::State& bs) { RunUsage(bs, false, {}, true); }

BENCHMARK(BM_PlainReadProcess)
    ->Arg(kEndingToday)
    ->Arg(kOlder)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LstatLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_LstatThreads)
    ->Arg(2)
    ->Arg(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);
BENCHMARK(BM_FstatatThreads)
    ->Arg(1)
    ->Arg(2)
    ->Arg(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);
BENCHMARK(BM_UsageCold)
    ->Arg(kEndingToday)
    ->Arg(kOlder)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK(BM_UsageWarm)
    ->Arg(kEndingToday)
    ->Arg(kOlder)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);
BENCHMARK(BM_UsageWarmAfterAPause)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_UsageWarmAfterATurn)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace
