// The transcripts step (Claude Code and Codex files written in parallel,
// each from its own seed, so any number of workers gives the same bytes)
// and the index step (the files read back into the legacy transcript index
// a daemon imports at its first start).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/path.h"
#include "base/time.h"
#include "claudetx/scanner.h"
#include "codextx/rollout.h"
#include "statefixture/gen.h"
#include "statefixture/text.h"
#include "txindex/state.h"
#include "txindex/store.h"
#include "txread/safefile.h"

namespace kesh::statefixture::internal {
namespace {

constexpr size_t kBufferBytes = 64 << 10;

// One worker's buffered writer over the file it has open.
class Out {
 public:
  Out() { buf_.reserve(kBufferBytes); }
  void Reset(int fd, std::string path) {
    fd_ = fd;
    path_ = std::move(path);
    err_ = Ok();
    buf_.clear();
  }
  std::string& Line() { return line_; }
  // Appends the line in Line() with its line feed.
  void Put() {
    line_ += '\n';
    if (buf_.size() + line_.size() > kBufferBytes) (void)Flush();
    if (line_.size() >= kBufferBytes) {
      Write(line_);
    } else {
      buf_ += line_;
    }
    line_.clear();
  }
  Status Flush() {
    if (!buf_.empty()) Write(buf_);
    buf_.clear();
    return err_;
  }

 private:
  void Write(std::string_view b) {
    if (!err_) return;
    if (int e = WriteAll(fd_, b); e != 0) err_ = Fail(PathError("write", path_, e));
  }
  int fd_ = -1;
  std::string path_;
  std::string buf_, line_;
  Status err_ = Ok();
};

std::string Ts(Time t) { return FormatRFC3339Nano(t); }

// Keys in sorted order, compact, one object to a line.
void WriteCodex(Rand& rnd, Out& out, const Sess& x, const TFile& f, Duration step) {
  auto line = [&](auto&& body) {
    json::Writer w(out.Line());
    w.BeginObject();
    body(w);
    w.EndObject();
    out.Put();
  };
  line([&](json::Writer& w) {
    w.Key("payload");
    w.BeginObject();
    w.Key("cli_version"), w.String("0.130.0");
    w.Key("cwd"), w.String(x.cwd);
    w.Key("id"), w.String(x.native);
    w.Key("originator"), w.String("codex_cli_rs");
    w.EndObject();
    w.Key("timestamp"), w.String(Ts(x.start));
    w.Key("type"), w.String("session_meta");
  });
  line([&](json::Writer& w) {
    w.Key("payload");
    w.BeginObject();
    w.Key("cwd"), w.String(x.cwd);
    w.Key("model"), w.String(x.model);
    w.EndObject();
    w.Key("timestamp"), w.String(Ts(x.start));
    w.Key("type"), w.String("turn_context");
  });
  line([&](json::Writer& w) {
    w.Key("payload");
    w.BeginObject();
    w.Key("content");
    w.BeginArray();
    w.BeginObject();
    w.Key("text"), w.String(f.brief);
    w.Key("type"), w.String("input_text");
    w.EndObject();
    w.EndArray();
    w.Key("role"), w.String("user");
    w.Key("type"), w.String("message");
    w.EndObject();
    w.Key("timestamp"), w.String(Ts(x.start));
    w.Key("type"), w.String("response_item");
  });
  int64_t total = 0;
  for (int64_t k = 1; k <= f.lines; ++k) {
    const int64_t a = rnd.Range(0, 29999), c = rnd.Range(0, 1499), o = rnd.Range(0, 2499);
    const int64_t t = a + o + 2050;
    total += t;
    line([&](json::Writer& w) {
      w.Key("payload");
      w.BeginObject();
      w.Key("info");
      w.BeginObject();
      w.Key("last_token_usage");
      w.BeginObject();
      w.Key("cached_input_tokens"), w.Int(c);
      w.Key("input_tokens"), w.Int(a + 2000);
      w.Key("output_tokens"), w.Int(o + 50);
      w.Key("total_tokens"), w.Int(t);
      w.EndObject();
      w.Key("total_token_usage");
      w.BeginObject();
      w.Key("total_tokens"), w.Int(total);
      w.EndObject();
      w.EndObject();
      w.Key("type"), w.String("token_count");
      w.EndObject();
      w.Key("timestamp"), w.String(Ts(x.start + k * step));
      w.Key("type"), w.String("event_msg");
    });
  }
}

void WriteClaude(Rand& rnd, Out& out, const Sess& x, const TFile& f, Duration step) {
  const bool side = !f.thread.empty();
  // The keys every line carries that sort before "message"/after it are
  // written in place; the order below is the sorted order of all keys:
  // agentId, cwd, isSidechain, message, sessionId, timestamp, type, uuid,
  // version.
  auto line = [&](std::string_view type, const std::string& uuid, Time at, auto&& message) {
    json::Writer w(out.Line());
    w.BeginObject();
    if (side) w.Key("agentId"), w.String(f.thread);
    w.Key("cwd"), w.String(x.cwd);
    w.Key("isSidechain"), w.Bool(side);
    w.Key("message");
    message(w);
    w.Key("sessionId"), w.String(x.native);
    w.Key("timestamp"), w.String(Ts(at));
    w.Key("type"), w.String(type);
    w.Key("uuid"), w.String(uuid);
    w.Key("version"), w.String("2.1.0");
    w.EndObject();
    out.Put();
  };
  line("user", UUID(rnd), x.start, [&](json::Writer& w) {
    w.BeginObject();
    w.Key("content"), w.String(f.brief);
    w.Key("role"), w.String("user");
    w.EndObject();
  });
  for (int64_t k = 1; k <= f.lines; ++k) {
    const std::string uuid = UUID(rnd);
    const std::string id = "msg_" + Hex(rnd, 24);
    const std::string text = Text(rnd, 40, 400, true);
    const int64_t in = 1 + rnd.Range(0, 39), outt = 20 + rnd.Range(0, 2999);
    const int64_t cread = 5000 + rnd.Range(0, 179999), ccreate = rnd.Range(0, 11999);
    line("assistant", uuid, x.start + k * step, [&](json::Writer& w) {
      w.BeginObject();
      w.Key("content");
      w.BeginArray();
      w.BeginObject();
      w.Key("text"), w.String(text);
      w.Key("type"), w.String("text");
      w.EndObject();
      w.EndArray();
      w.Key("id"), w.String(id);
      w.Key("model"), w.String(x.model);
      w.Key("role"), w.String("assistant");
      w.Key("usage");
      w.BeginObject();
      w.Key("cache_creation_input_tokens"), w.Int(ccreate);
      w.Key("cache_read_input_tokens"), w.Int(cread);
      w.Key("input_tokens"), w.Int(in);
      w.Key("output_tokens"), w.Int(outt);
      w.EndObject();
      w.EndObject();
    });
  }
}

struct Job {
  const Sess* x;
  const TFile* f;
  uint64_t seed;
};

Status WriteTranscript(Rand& rnd, Out& out, const Sess& x, const TFile& f) {
  int fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(PathError("open", f.path, errno));
  out.Reset(fd, f.path);
  const Duration step{(x.end - x.start).count() / (f.lines + 2)};
  if (x.runtime == kCodexRuntime) {
    WriteCodex(rnd, out, x, f, step);
  } else {
    WriteClaude(rnd, out, x, f, step);
  }
  Status st = out.Flush();
  if (::close(fd) != 0 && st) st = Fail(PathError("close", f.path, errno));
  KESH_TRY(st);
  const int64_t ns = UnixNano(x.end);
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  if (::utimensat(AT_FDCWD, f.path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(PathError("chtimes", f.path, errno));
  return Ok();
}

// Runs work(i) for i in [0, n) on `workers` threads, each taking the next
// index; the first error (by index) is returned.
Status RunParallel(size_t n, int workers, const std::function<Status(size_t worker, size_t i)>& work) {
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::optional<std::pair<size_t, Error>> first;
  auto run = [&](size_t worker) {
    bool failed = false;
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= n) return;
      if (failed) continue;
      Status st = work(worker, i);
      if (!st) {
        failed = true;
        std::lock_guard lock(mu);
        if (!first || i < first->first) first.emplace(i, st.error());
      }
    }
  };
  const size_t count = std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(workers), n));
  std::vector<std::thread> threads;
  for (size_t w = 1; w < count; ++w) threads.emplace_back(run, w);
  run(0);
  for (std::thread& t : threads) t.join();
  if (first) return Fail(first->second);
  return Ok();
}

}  // namespace

Status Gen::Transcripts() {
  std::set<std::string> made;
  std::vector<Job> jobs;
  jobs.reserve(files.size());
  for (const Sess& x : ses) {
    for (const TFile& f : x.files) {
      const std::string dir = path::Dir(f.path);
      if (made.insert(dir).second) KESH_TRY(MakeDirs(dir));
      jobs.push_back({&x, &f, static_cast<uint64_t>(r.Int63())});
    }
  }
  const int workers = Workers();
  std::vector<Out> outs(static_cast<size_t>(std::max(1, workers)));
  return RunParallel(jobs.size(), workers, [&](size_t worker, size_t i) {
    Rand rnd(jobs[i].seed);
    return WriteTranscript(rnd, outs[worker], *jobs[i].x, *jobs[i].f);
  });
}

Status Gen::Index() {
  std::unique_ptr<txindex::Store> store = txindex::Store::Load(path::Join(l.StateDir, "index.gob"));
  const claudetx::Scanner claude_scan(txread::Roots({l.ClaudeProjects}));
  const codextx::Scanner codex_scan(txread::Roots({l.CodexSessions}));
  std::vector<std::pair<const Sess*, const TFile*>> all;
  for (const Sess& x : ses)
    for (const TFile& f : x.files) all.emplace_back(&x, &f);
  KESH_TRY(RunParallel(all.size(), Workers(), [&](size_t, size_t i) -> Status {
    const auto [x, f] = all[i];
    Status err = Ok();
    store->Update(f->path, [&](txindex::FileState& st) {
      err = x->runtime == kCodexRuntime ? codex_scan.Scan(st).Err : claude_scan.Scan(st).Err;
      st.MetaVersion = txindex::kMetaVersion;
      st.OwnerWordsLiveAt = txindex::kMetaVersion;
      st.MetaTried = true;
    });
    if (!err) return Fail(Wrap(err.error(), f->path));
    return Ok();
  }));
  return store->Save();
}

}  // namespace kesh::statefixture::internal
