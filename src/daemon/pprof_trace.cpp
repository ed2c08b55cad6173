#include "daemon/pprof_trace.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/json.h"

namespace kesh::daemon {

namespace {

struct Span {
  std::string kind;
  std::string name;
  StageClock::time_point start, end;
  int64_t tid;
};

struct Recorder {
  std::atomic<bool> on{false};
  std::mutex mu;  // guards the rest
  bool open = false;
  StageClock::time_point since{};
  std::vector<Span> spans;
  uint64_t dropped = 0;
};

Recorder& TheRecorder() {
  static Recorder* r = new Recorder();  // never destroyed: stages may end during exit
  return *r;
}

int64_t MicrosBetween(StageClock::time_point a, StageClock::time_point b) {
  return std::chrono::duration_cast<std::chrono::microseconds>(b - a).count();
}

}  // namespace

bool StageTraceOn() { return TheRecorder().on.load(std::memory_order_relaxed); }

void RecordStage(std::string_view kind, std::string_view name, StageClock::time_point start,
                 StageClock::time_point end) {
  Recorder& r = TheRecorder();
  if (!r.on.load(std::memory_order_relaxed)) return;
  const int64_t tid = ::gettid();
  std::lock_guard lock(r.mu);
  if (!r.open) return;
  if (end < r.since) return;
  if (r.spans.size() >= kMaxTraceSpans) {
    ++r.dropped;
    return;
  }
  r.spans.push_back(Span{std::string(kind), std::string(name), std::max(start, r.since), end, tid});
}

ScopedStage::ScopedStage(std::string_view kind, std::string_view name) : kind_(kind) {
  if (!StageTraceOn()) return;
  name_ = std::string(name);
  start_ = StageClock::now();
}

ScopedStage::~ScopedStage() {
  if (start_) RecordStage(kind_, name_, *start_, StageClock::now());
}

std::optional<StageTraceWindow> StageTraceWindow::Open() {
  Recorder& r = TheRecorder();
  std::lock_guard lock(r.mu);
  if (r.open) return std::nullopt;
  r.open = true;
  r.since = StageClock::now();
  r.spans.clear();
  r.dropped = 0;
  r.on.store(true, std::memory_order_relaxed);
  return StageTraceWindow();
}

StageTraceWindow::~StageTraceWindow() {
  if (open_) (void)Finish();
}

std::string StageTraceWindow::Finish() {
  Recorder& r = TheRecorder();
  std::vector<Span> spans;
  StageClock::time_point since, until = StageClock::now();
  uint64_t dropped = 0;
  {
    std::lock_guard lock(r.mu);
    if (!open_ || !r.open) return {};
    open_ = false;
    r.open = false;
    r.on.store(false, std::memory_order_relaxed);
    spans.swap(r.spans);
    since = r.since;
    dropped = r.dropped;
  }
  const int64_t pid = ::getpid();
  std::string out;
  out.reserve(64 + spans.size() * 96);
  json::Writer w(out);
  w.BeginObject();
  w.Key("traceEvents");
  w.BeginArray();
  w.BeginObject();
  w.Key("name");
  w.String("process_name");
  w.Key("ph");
  w.String("M");
  w.Key("pid");
  w.Int(pid);
  w.Key("args");
  w.BeginObject();
  w.Key("name");
  w.String("kesh daemon");
  w.EndObject();
  w.EndObject();
  for (const Span& s : spans) {
    w.BeginObject();
    w.Key("name");
    w.String(s.name);
    w.Key("cat");
    w.String(s.kind);
    w.Key("ph");
    w.String("X");
    w.Key("ts");
    w.Int(MicrosBetween(since, s.start));
    w.Key("dur");
    w.Int(MicrosBetween(s.start, s.end));
    w.Key("pid");
    w.Int(pid);
    w.Key("tid");
    w.Int(s.tid);
    w.EndObject();
  }
  w.EndArray();
  w.Key("displayTimeUnit");
  w.String("ms");
  w.Key("otherData");
  w.BeginObject();
  w.Key("window_us");
  w.Int(MicrosBetween(since, until));
  w.Key("dropped_spans");
  w.Uint(dropped);
  w.EndObject();
  w.EndObject();
  return out;
}

}  // namespace kesh::daemon
