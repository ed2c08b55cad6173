// A cold scan of a synthetic Codex sessions tree that the benchmark writes
// itself: about 100 MB in 500 rollouts of dated folders, with the record mix
// of real sessions (reasoning, tool calls and their output, messages, one
// token count after each model step, a turn context per turn). Every
// rollout is listed by the tree poller and folded into a fresh FileState on
// one thread, beside the time to merely read the same bytes; the usage
// found is checked against what the writer put in.
//
// The tree goes to KESH_BENCH_CODEX (default /tmp/kesh-bench/codex) and is
// written again only when its manifest is missing.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codextx/limits.h"
#include "codextx/rollout.h"
#include "txindex/state.h"
#include "txpoll/tree.h"

namespace {

namespace fsys = std::filesystem;
using kesh::codextx::Match;
using kesh::codextx::Scanner;

constexpr int kRollouts = 500;
// A lower bound, not an exact size: WriteRollout tests it only between turns, so a file ends with
// the turn that crosses it. Changing either constant does not rewrite an existing tree; its
// manifest has to be removed first.
constexpr size_t kRolloutBytes = 200 * 1000;

// An unset and an empty variable both give the default. Tree deletes this whole folder before it
// writes, so the variable must name one that holds nothing else.
std::string Home() {
  const char* h = std::getenv("KESH_BENCH_CODEX");
  return h != nullptr && *h != '\0' ? h : "/tmp/kesh-bench/codex";
}

// Sums of token usage, filled by the writer and again by the scan. input leaves the cached tokens
// out, so input and cached together are what the records call input_tokens.
struct Totals {
  int64_t samples = 0, input = 0, output = 0, cached = 0;
};

// Text with the escapes model output carries.
std::string Prose(std::mt19937_64& rng, size_t n) {
  // The escapes are already in JSON form, so the text goes into a JSON string as it is. The
  // modulus below must equal the number of words.
  static const char* words[] = {"the", "parser", "reads", "a", "line", "and", "\\\"quoted\\\"",
                                "value", "then", "writes", "\\n", "into", "src/main.cpp", "test",
                                "fails", "because", "{", "}", "token", "model"};
  std::string s;
  // n is a minimum: the last word may run over it, by 12 bytes at most, so 150 gives 150 to 162
  // bytes.
  while (s.size() < n) {
    s += words[rng() % 20];
    s += ' ';
  }
  return s;
}

std::string Base64(std::mt19937_64& rng, size_t n) {
  static const char al[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, 'A');
  for (char& c : s) c = al[rng() % 64];
  return s;
}

// Formats UTC seconds, whatever the local time zone. The made-up fraction runs from 100 to 999 for
// a non-negative sec, so it has three digits with no padding: 1772323200 is a multiple of 900 and
// gives 2026-03-01T00:00:00.100Z.
std::string Ts(int64_t sec) {
  char buf[40];
  const time_t t = static_cast<time_t>(sec);
  tm tmv{};
  gmtime_r(&t, &tmv);
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tmv);
  return std::string(buf) + "." + std::to_string(100 + sec % 900) + "Z";
}

// Builds one rollout in memory, then writes it in a single go. t moves on a second per record,
// except where an event repeats the message just written. The usage is added to totals without
// clearing them, so one Totals can take the whole tree.
void WriteRollout(const std::string& path, const std::string& id, int64_t start,
                  std::mt19937_64& rng, Totals* totals) {
  std::ostringstream out;
  int64_t t = start;
  out << R"({"timestamp":")" << Ts(t) << R"(","type":"session_meta","payload":{"id":")" << id
      << R"(","timestamp":")" << Ts(t) << R"(","cwd":"/Users/me/src/app","originator":"codex_cli_rs",)"
      << R"("cli_version":"0.50.0","instructions":")" << Prose(rng, 6000)
      << R"(","source":"cli","model_provider":"openai","git":{"commit_hash":"0a1b2c","branch":"main"}}})"
      << "\n";
  while (static_cast<size_t>(out.tellp()) < kRolloutBytes) {
    out << R"({"timestamp":")" << Ts(++t)
        << R"(","type":"turn_context","payload":{"cwd":"/Users/me/src/app","approval_policy":"on-request",)"
        << R"("sandbox_policy":{"mode":"workspace-write","network_access":false},"model":"gpt-5-codex",)"
        << R"("effort":"medium","summary":"auto"}})" << "\n";
    const std::string ask = Prose(rng, 200 + rng() % 400);
    out << R"({"timestamp":")" << Ts(++t)
        << R"(","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")"
        << ask << R"("}]}})" << "\n";
    out << R"({"timestamp":")" << Ts(t) << R"(","type":"event_msg","payload":{"type":"user_message","message":")"
        << ask << R"(","images":[]}})" << "\n";
    // 3 to 6 tool steps, and s <= steps adds a last one with the assistant's answer in place of a
    // tool call. As each step ends in a token count, a turn yields 4 to 7 samples.
    const int steps = 3 + static_cast<int>(rng() % 4);
    for (int s = 0; s <= steps; ++s) {
      out << R"({"timestamp":")" << Ts(++t)
          << R"(","type":"response_item","payload":{"type":"reasoning","summary":[{"type":"summary_text","text":")"
          << Prose(rng, 150) << R"("}],"content":null,"encrypted_content":")"
          << Base64(rng, 1200 + rng() % 2000) << R"("}})" << "\n";
      if (s < steps) {
        out << R"({"timestamp":")" << Ts(++t)
            << R"(","type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\"rg -n token src\"],\"workdir\":\"/Users/me/src/app\"}","call_id":"call_)"
            << Base64(rng, 24) << R"("}})" << "\n";
        out << R"({"timestamp":")" << Ts(++t)
            << R"(","type":"response_item","payload":{"type":"function_call_output","call_id":"call_x","output":"{\"output\":\")"
            << Prose(rng, 800 + rng() % 5000) << R"(\",\"metadata\":{\"exit_code\":0}}"}})" << "\n";
      } else {
        const std::string said = Prose(rng, 300 + rng() % 700);
        out << R"({"timestamp":")" << Ts(++t)
            << R"(","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")"
            << said << R"("}]}})" << "\n";
        out << R"({"timestamp":")" << Ts(t) << R"(","type":"event_msg","payload":{"type":"agent_message","message":")"
            << said << R"("}})" << "\n";
      }
      // in includes the cached part. The modulus keeps cached below in, so in - cached is at least
      // 1: in = 2000 and cached = 500 count as 1500 input and 500 cached.
      const int64_t in = 2000 + static_cast<int64_t>(rng() % 30000);
      const int64_t cached = static_cast<int64_t>(rng() % static_cast<uint64_t>(in));
      const int64_t o = 50 + static_cast<int64_t>(rng() % 2000);
      // total_token_usage is seven times the step's own figures, not a running sum, while the
      // expected sums count the step's own figures from last_token_usage. A scan that summed the
      // total block would therefore fail the check.
      out << R"({"timestamp":")" << Ts(++t)
          << R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)"
          << in * 7 << R"(,"cached_input_tokens":)" << cached * 7
          << R"(,"output_tokens":)" << o * 7 << R"(,"reasoning_output_tokens":)" << o
          << R"(,"total_tokens":)" << (in + o) * 7 << R"(},"last_token_usage":{"input_tokens":)" << in
          << R"(,"cached_input_tokens":)" << cached << R"(,"output_tokens":)" << o
          << R"(,"reasoning_output_tokens":)" << o / 2 << R"(,"total_tokens":)" << in + o
          << R"(},"model_context_window":272000},"rate_limits":{"primary":{"used_percent":)"
          << (rng() % 1000) / 10.0
          << R"(,"window_minutes":300,"resets_at":1772400000},"secondary":{"used_percent":)"
          << (rng() % 1000) / 10.0 << R"(,"window_minutes":10080,"resets_at":1772900000}}}})"
          << "\n";
      ++totals->samples;
      totals->input += in - cached;
      totals->cached += cached;
      totals->output += o;
    }
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << out.str();
}

Totals Tree() {
  const std::string root = Home() + "/sessions";
  const std::string manifest = Home() + "/manifest.txt";
  Totals want;
  if (std::ifstream in(manifest); in >> want.samples >> want.input >> want.output >> want.cached) {
    return want;
  }
  fsys::remove_all(Home());
  std::mt19937_64 rng(45);
  const int64_t base = 1772323200;  // 2026-03-01
  for (int i = 0; i < kRollouts; ++i) {
    // Starts lie two hours apart from midnight UTC, so a day folder gets 12 rollouts and 500 of
    // them fill 42 folders, the last one partly.
    const int64_t start = base + int64_t{i} * 7200;
    char day[32], stamp[32];
    const time_t tt = static_cast<time_t>(start);
    tm tmv{};
    gmtime_r(&tt, &tmv);
    strftime(day, sizeof day, "%Y/%m/%d", &tmv);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tmv);
    char id[64];
    snprintf(id, sizeof id, "0199a1b2-c3d4-7e5f-8a9b-%012d", i);
    const std::string dir = root + "/" + day;
    fsys::create_directories(dir);
    WriteRollout(dir + "/rollout-" + stamp + "-" + id + ".jsonl", id, start, rng, &want);
  }
  // Written last, so a run that stops midway leaves no manifest and the next one starts over.
  std::ofstream(manifest) << want.samples << ' ' << want.input << ' ' << want.output << ' '
                          << want.cached << '\n';
  return want;
}

// Linux gives ru_maxrss in KiB. It is the peak since the process began, so a tree written in the
// same run counts too.
int64_t PeakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_ColdScan(benchmark::State& state) {
  const Totals want = Tree();
  const std::string root = Home() + "/sessions";
  Scanner scanner(kesh::txread::Roots({root}));
  int64_t bytes = 0, files = 0;
  Totals got;
  for (auto _ : state) {
    // The poller and the states are new in each pass and carry nothing over from the one before.
    // Cold means that, not an empty page cache.
    kesh::txpoll::Tree tree(root, Match, kesh::Duration{}, kesh::Duration{});
    const kesh::txpoll::Poll poll = tree.Poll(kesh::Now());
    std::vector<kesh::txindex::FileState> states(poll.Due.size());
    for (size_t i = 0; i < states.size(); ++i) {
      states[i].Path = poll.Due[i].Path;
      // Err tests true when the scan went well, so this stops on a failure rather than time a
      // partial scan.
      if (!scanner.Scan(states[i]).Err) std::abort();
    }
    // Cleared in each pass, so after the loop these hold the figures of the last pass alone.
    bytes = files = 0;
    got = {};
    for (const kesh::txindex::FileState& s : states) {
      bytes += s.Offset;
      ++files;
      for (const kesh::txindex::Sample& x : s.Samples) {
        ++got.samples;
        got.input += x.Input;
        got.output += x.Output;
        got.cached += x.CacheRead;
      }
    }
    benchmark::DoNotOptimize(states.data());
  }
  if (got.samples != want.samples || got.input != want.input || got.output != want.output ||
      got.cached != want.cached) {
    state.SkipWithError("the usage found differs from what the tree was written with");
  }
  state.SetBytesProcessed(bytes * static_cast<int64_t>(state.iterations()));
  state.counters["files"] = static_cast<double>(files);
  state.counters["samples"] = static_cast<double>(got.samples);
  state.counters["peak_rss_MiB"] = static_cast<double>(PeakRSSKiB()) / 1024.0;
}

// The I/O limit: the same files read whole, in 1 MiB chunks, nothing parsed.
void BM_ReadOnly(benchmark::State& state) {
  Tree();
  const std::string root = Home() + "/sessions";
  int64_t bytes = 0;
  std::vector<char> buf(size_t{1} << 20);
  for (auto _ : state) {
    // Listed in the same way as in BM_ColdScan, so the listing costs both alike and the gap
    // between them comes from the scan's own work.
    kesh::txpoll::Tree tree(root, Match, kesh::Duration{}, kesh::Duration{});
    const kesh::txpoll::Poll poll = tree.Poll(kesh::Now());
    bytes = 0;
    for (const kesh::txpoll::Seen& s : poll.Due) {
      const int fd = ::open(s.Path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      for (ssize_t r; (r = ::read(fd, buf.data(), buf.size())) > 0;) bytes += r;
      ::close(fd);
    }
  }
  state.SetBytesProcessed(bytes * static_cast<int64_t>(state.iterations()));
}

// The limits refresh over the same tree: the newest rollout has a block.
void BM_NewestLimits(benchmark::State& state) {
  Tree();
  const std::string root = Home() + "/sessions";
  for (auto _ : state) {
    kesh::codextx::LimitsResult r = kesh::codextx::NewestLimits(root, 60);
    // Each rollout gets at least one turn, and each token count carries a rate_limits block, so a
    // miss means the lookup failed, not that the tree has none.
    if (!r.Found) state.SkipWithError("no rate limits found");
    benchmark::DoNotOptimize(r);
  }
}

// Rates are taken over wall time, as CPU time would leave out the waiting for the disk.
BENCHMARK(BM_ColdScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NewestLimits)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
