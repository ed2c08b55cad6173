/*
 * Turns new events of the work history into trace spans and sends them from a background thread.
 * Pass reads the events after a bookmark, saves the new bookmark and only then queues the records
 * it built, so a crash loses records rather than repeating them. The worker makes each record a
 * span, gathers the spans in the collector and flushes them by count or by time. passMu admits one
 * pass at a time, and qmu guards the queue and the stop flag. Shutdown first waits for a running
 * pass, as long as its context allows, then has the worker send what is left.
 */
#include "otelexport/exporter.h"

#include <fmt/format.h>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/path.h"
#include "base/context.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "health/words.h"
#include "otelexport/internal/exporter.h"
#include "otlp/errors.h"
#include "otlp/grpc_sender.h"
#include "otlp/http_sender.h"

namespace kesh::otelexport {

using namespace internal;

namespace {

// Stats hands these sentences out as the reason traces are off, and setPaused compares them to
// tell a new state from a repeated one.
constexpr std::string_view kPausedHistory = "traces paused: the work history could not be read";
constexpr std::string_view kPausedSessions = "traces paused: the session list could not be read";
constexpr std::string_view kPausedCursor = "traces paused: the bookmark file could not be saved";

// A text attribute, present only when the text is not empty.
void str(otlp::Attributes& out, std::string_view key, const std::string& value) {
  if (!value.empty()) out.push_back(otlp::Text(std::string(key), value));
}

bool isExported(std::string_view kind) {
  for (const std::string& k : exported())
    if (k == kind) return true;
  return false;
}

}  // namespace

namespace internal {

// Pass moves the bookmark past events of other kinds without queuing them, so a kind added here is
// sent only for events after the bookmark.
const std::vector<std::string>& exported() {
  static const std::vector<std::string> kinds = {"task_created", "claimed",   "asked_human",
                                                 "answered",     "rerouted",  "handed_off",
                                                 "completed",    "failed",    "lease_expired"};
  return kinds;
}

// These are exactly the keys build can put on a span, so a key added there belongs here as well.
const std::vector<std::string>& sentLabels() {
  static const std::vector<std::string> labels = {
      "gen_ai.operation.name", "gen_ai.agent.name", "gen_ai.provider.name", "gen_ai.conversation.id",
      "session.id",            "kesh.task.id",      "kesh.task.state",      "kesh.repository",
      "kesh.attempt",          "kesh.event",        "kesh.outcome"};
  return labels;
}

otlp::SpanLimits spanLimits() {
  return {.attribute_value_length = -1, .attributes = 128, .events = 128, .links = 128,
          .attributes_per_event = 128, .attributes_per_link = 128};
}

Result<std::unique_ptr<otlp::SpanExporter>> newSender(const Context&, const Options& o) {
  if (o.GRPC) return otlp::NewGrpcSender(o.Endpoint, o.Headers);
  return otlp::NewHttpSender(o.Endpoint, o.Headers);
}

// One decimal number and a newline: 42 is stored as "42\n", and openCursor trims it before
// parsing.
Status writeCursor(const std::string& path, int64_t id) {
  return atomicfile::Write(path, std::to_string(id) + "\n", 0600);
}

std::string agentAt(const work::ExportEvent& e) {
  return e.EventAgent.empty() ? e.Assignment : e.EventAgent;
}

// An unknown runtime gives an empty text, which str leaves out, so the span carries no provider
// label.
std::string providerOf(const LookupAnswer& s) {
  if (s.Runtime == "claude_code") return "anthropic";
  if (s.Runtime == "codex") return "openai";
  return "";
}

std::string nativeSession(const LookupAnswer& s) { return s.NativeID; }

// Gives host and path for a key such as remote:forge.example/team/app, here
// forge.example/team/app. A key that starts with a slash or has no slash, a scheme, a user part, a
// query or blanks gives an empty text, which keeps local paths and embedded credentials off the
// span.
std::string forgeRepository(const work::ExportEvent& e) {
  std::string_view key = e.RepositoryKey;
  if (!key.starts_with("remote:")) return "";
  std::string_view origin = key.substr(7);
  if (origin.find('/') == std::string_view::npos || origin.starts_with("/") ||
      origin.find("://") != std::string_view::npos ||
      origin.find_first_of("@?#\\ \t") != std::string_view::npos)
    return "";
  return std::string(origin);
}

// Kinds that don't settle anything, such as claimed, give an empty text, and so does an answer
// that came by an unlisted way; build then leaves the label out.
std::string outcome(const work::ExportEvent& e) {
  if (e.Kind == "failed") return "failed";
  if (e.Kind == "completed") return "completed";
  if (e.Kind == "handed_off") return "handed_off";
  if (e.Kind == "lease_expired") return "expired";
  if (e.Kind == "answered") {
    if (e.Via == "app" || e.Via == "cli" || e.Via == "relay") return "answered_by_person";
    if (e.Via == "rule") return "answered_by_rule";
    if (e.Via == "event") return "answered_by_merge";
  }
  return "";
}

// An answer is credited to the session that asked, not to whoever answered. The lookup may be
// empty, in which case the record simply counts as having no session.
record build(const Lookup& lookup, const work::ExportEvent& e) {
  const std::string& who = e.Kind == "answered" ? e.AskedBySession : e.Actor;
  LookupAnswer s;
  if (!who.empty() && lookup) s = lookup(who);
  const bool found = s.Found && !s.NativeID.empty() && !s.NativeID.starts_with("ses_");
  // Clears a partial answer too, so no provider or session label is taken from a session that was
  // turned down.
  if (!found) s = {};
  record r;
  r.at = e.At;
  r.noSession = !found;
  const std::string agent = agentAt(e);
  str(r.attrs, "gen_ai.operation.name", "invoke_agent");
  str(r.attrs, "gen_ai.agent.name", agent);
  if (found) {
    str(r.attrs, "gen_ai.provider.name", providerOf(s));
    str(r.attrs, "gen_ai.conversation.id", nativeSession(s));
    str(r.attrs, "session.id", nativeSession(s));
  }
  str(r.attrs, "kesh.task.id", e.TaskID);
  str(r.attrs, "kesh.task.state", e.State);
  str(r.attrs, "kesh.repository", forgeRepository(e));
  if (e.Attempt > 0) r.attrs.push_back(otlp::Int("kesh.attempt", e.Attempt));
  str(r.attrs, "kesh.event", e.Kind);
  str(r.attrs, "kesh.outcome", outcome(e));
  r.name = agent.empty() ? "invoke_agent" : "invoke_agent " + agent;
  return r;
}

}  // namespace internal

void collector::OnEnd(otlp::SpanData span) {
  std::lock_guard l(mu);
  spans.push_back(std::move(span));
}
size_t collector::len() {
  std::lock_guard l(mu);
  return spans.size();
}
// Swaps the whole list out under the lock, so a span lands in exactly one batch.
std::vector<otlp::SpanData> collector::take() {
  std::lock_guard l(mu);
  return std::exchange(spans, {});
}

std::string Exporter::cursorPath() const { return path::Join(o.StateDir, kCursorFile); }

// An unreadable bookmark fails the start, since guessing a position could repeat or skip events.
// Unreadable history doesn't: the exporter starts paused, and Pass tries again to open the
// bookmark.
Result<std::unique_ptr<Exporter>> Exporter::Start(const Context& ctx, Options opts) {
  if (!opts.Reader || !opts.Sessions)
    return Fail(Code::kInvalidArgument, "otelexport: a reader and a session lookup are required");
  // Zero or negative options get defaults, so the later casts of QueueCap and SendBatch to an
  // unsigned size never see a negative number.
  if (opts.QueueCap <= 0) opts.QueueCap = 1024;
  if (opts.Batch <= 0) opts.Batch = 256;
  if (opts.SendBatch <= 0) opts.SendBatch = 512;
  if (opts.SendEvery <= Duration{}) opts.SendEvery = 5 * kSecond;
  if (opts.ShutdownTimeout <= Duration{}) opts.ShutdownTimeout = 3 * kSecond;
  if (!opts.Logf) opts.Logf = [](std::string_view) {};
  if (!opts.buildSender) opts.buildSender = newSender;

  std::unique_ptr<Exporter> x(new Exporter());
  x->o = std::move(opts);
  x->host = health::TraceHost(x->o.Endpoint);

  Result<int64_t> c = x->openCursor(ctx);
  if (!c) {
    if (Is(c.error(), ErrCursorUnreadable)) return Fail(c.error());
    x->cursorPending = true;
    x->setPaused(std::string(kPausedHistory));
  } else {
    x->cursor = *c;
  }

  Exporter* self = x.get();
  // The handler holds a plain pointer to this object, so it is taken away again when the sender
  // can't be built and in the destructor.
  otlp::SetErrorHandler([self](const Error&) { self->libErrors.fetch_add(1); });

  if (x->o.exporter) {
    x->exp = x->o.exporter;
  } else {
    Result<std::unique_ptr<otlp::SpanExporter>> s = x->o.buildSender(ctx, x->o);
    if (!s || !*s) {
      otlp::SetErrorHandler({});
      // The sender's own error is replaced by a fixed one, so its text doesn't reach the caller.
      return Fail(ErrSenderUnavailable);
    }
    x->exp = std::move(*s);
  }

  x->col = std::make_shared<collector>();
  x->res = std::make_shared<otlp::Resource>(otlp::Resource{
      {otlp::Text("service.name", "kesh-daemon"), otlp::Text("service.version", x->o.Version)},
      std::string(kSchemaURL)});
  x->tp = otlp::TracerProvider::Make({.processor = x->col,
                                      .sampler = otlp::Sampler::kAlwaysOn,
                                      .limits = spanLimits(),
                                      .resource = *x->res});
  x->tracer = x->tp->GetTracer(std::string(kScopeName));

  auto [pctx, pcancel] = WithCancel(Context::Background());
  x->passCtx = pctx;
  x->passCancel = pcancel;
  auto [wctx, wcancel] = WithCancel(Context::Background());
  x->workerCtx = wctx;
  x->cancelWorker = wcancel;
  // Started last, because the worker uses the tracer, collector, sender and context set above.
  x->workerThread = std::thread([self] { self->worker(); });
  return x;
}

Exporter::~Exporter() {
  Shutdown(Context::Background());
  otlp::SetErrorHandler({});
}

// With no file yet, the bookmark starts at the newest event, so older history is not sent. A
// bookmark beyond the newest event, say 900 when the database ends at 12, means another database,
// and it restarts at 12.
Result<int64_t> Exporter::openCursor(const Context& ctx) {
  const std::string path = cursorPath();
  std::optional<int64_t> mark;
  Result<std::string> text = ReadFileBounded(path, 4096);
  if (text) {
    std::string_view t = TrimSpace(*text);
    Result<int64_t> n = ParseInt(t);
    if (!n || *n < 0) return Fail(ErrCursorUnreadable);
    mark = *n;
  } else if (text.error().code() != Code::kNotFound) {
    return Fail(ErrCursorUnreadable);
  }
  Result<int64_t> newest = o.Reader->MaxEventID(ctx);
  if (!newest) return Fail(errHistoryUnreadable);
  if (mark && *mark <= *newest) return *mark;
  if (mark) o.Logf("traces: the work database was replaced; the bookmark restarts at its newest event");
  // Failing to save is only logged here; the position still holds in memory, and Pass saves again
  // before it queues records.
  if (!writeCursor(path, *newest)) o.Logf("traces: the bookmark file could not be saved");
  return *newest;
}

// Logs only when the state changes, so a fault that lasts over many passes gives one line. The
// lock is released before Logf runs, so a logger that calls Stats doesn't deadlock.
void Exporter::setPaused(const std::string& sentence) {
  {
    std::lock_guard l(pausedMu);
    if (paused == sentence) return;
    paused = sentence;
  }
  o.Logf(sentence.empty() ? std::string("traces: resumed") : sentence);
}

void Exporter::Pass(const Context& ctx) {
  if (stopping.load()) return;
  // A pass that finds another one running returns at once; the running pass holds the cursor, and
  // the next call picks up what is left.
  std::unique_lock lock(passMu, std::try_to_lock);
  if (!lock.owns_lock() || stopping.load()) return;
  auto [pc, cancel] = WithCancel(ctx);
  // Shutdown cancels a pass in progress.
  Signal::Subscription onStop = passCtx.Done().OnClose([cancel] { cancel(); });

  if (cursorPending) {
    Result<int64_t> c = openCursor(pc);
    if (c) {
      cursor = *c;
      cursorPending = false;
      setPaused("");
    } else {
      setPaused(std::string(kPausedHistory));
    }
    return;
  }
  Result<std::vector<work::ExportEvent>> events = o.Reader->EventsAfter(pc, cursor, o.Batch);
  if (!events) {
    // A read cut short by Shutdown isn't a fault in the history, so it isn't reported as one.
    if (!stopping.load()) setPaused(std::string(kPausedHistory));
    return;
  }
  if (events->empty()) {
    setPaused("");
    return;
  }
  bool any = false;
  for (const work::ExportEvent& e : *events)
    if (!e.Unreadable && isExported(e.Kind)) any = true;
  Lookup lookup;
  // Sessions are looked up only when the batch has something to export. A failure leaves the
  // bookmark in place, so the same events are read again next time.
  if (any) {
    Result<Lookup> l = o.Sessions(pc);
    if (!l) {
      setPaused(std::string(kPausedSessions));
      return;
    }
    lookup = std::move(*l);
  }
  // Last check before the bookmark moves: returning here leaves the events for the next start.
  if (stopping.load()) return;
  uint64_t skip = 0;
  std::vector<record> made;
  for (const work::ExportEvent& e : *events) {
    if (e.Unreadable) ++skip;
    else if (isExported(e.Kind)) made.push_back(build(lookup, e));
  }
  // Relies on the reader returning events in rising order of ID; otherwise the bookmark would skip
  // some.
  const int64_t next = events->back().ID;
  // Must come before queuing. If saving fails, nothing is queued and the cursor stays, so the
  // batch is tried again whole. A batch with nothing to export moves only the cursor in memory,
  // and a restart reads it again.
  if (!made.empty() && !writeCursor(cursorPath(), next)) {
    setPaused(std::string(kPausedCursor));
    return;
  }
  cursor = next;
  skipped.fetch_add(skip);
  setPaused("");
  std::lock_guard ql(qmu);
  for (record& r : made) {
    if (r.noSession) noSession.fetch_add(1);
    // A full queue drops the new records, not the waiting ones. With room for 1024 and 1000
    // waiting, a batch of 100 queues 24 and drops 76, and as the bookmark has already moved they
    // aren't read again.
    if (q.size() >= static_cast<size_t>(o.QueueCap)) {
      dropped.fetch_add(1);
      continue;
    }
    q.push_back(std::move(r));
  }
  qcv.notify_one();
}

void Exporter::emit(const record& r) {
  tracer->StartRoot(r.name, r.at, r.attrs).End(r.at);
}

void Exporter::flush(const Context& ctx) {
  std::vector<otlp::SpanData> spans = col->take();
  if (spans.empty()) return;
  for (otlp::SpanData& s : spans) s.resource = res;
  const uint64_t n = spans.size();
  if (exp->Export(ctx, spans)) {
    sent.fetch_add(n);
    return;
  }
  // The spans of a failed send are counted and let go, not put back. The log gets at most one line
  // a minute, with the number failed since the last line.
  failed.fetch_add(n);
  failedSince += n;
  const Time now = Now();
  if (lastFailLog == Time{} || now - lastFailLog >= kMinute) {
    o.Logf(fmt::format("traces: {} records failed to send", failedSince));
    lastFailLog = now;
    failedSince = 0;
  }
}

void Exporter::worker() {
  Time nextTick = Now() + o.SendEvery;
  std::unique_lock l(qmu);
  while (true) {
    // Sleeps until a record arrives, a stop is asked for or the next tick is due. The remaining
    // time is clamped at zero, so an overdue tick returns at once.
    qcv.wait_until(l, std::chrono::system_clock::now() +
                          std::chrono::nanoseconds(std::max<int64_t>(0, (nextTick - Now()).count())),
                   [this] { return stop || !q.empty(); });
    if (stop) break;
    if (!q.empty()) {
      record r = std::move(q.front());
      q.pop_front();
      // The queue is unlocked while a span is made or sent, so a slow collector address doesn't
      // block Pass.
      l.unlock();
      emit(r);
      if (col->len() >= static_cast<size_t>(o.SendBatch)) flush(workerCtx);
      l.lock();
      continue;
    }
    if (Now() >= nextTick) {
      l.unlock();
      flush(workerCtx);
      l.lock();
      // Counted from the end of the flush, so a send that took longer than the interval isn't
      // followed by a run of overdue ones.
      nextTick = Now() + o.SendEvery;
    }
  }
  std::deque<record> rest = std::exchange(q, {});
  l.unlock();
  for (const record& r : rest) emit(r);
  // finalBy is set before stop is raised under qmu, so the worker sees its final value here.
  auto [fctx, fcancel] = WithDeadline(workerCtx, finalBy);
  flush(fctx);
  fcancel();
  done.store(true);
  qcv.notify_all();
}

// The body runs once; a second call, such as the destructor's after an explicit one, does nothing.
void Exporter::Shutdown(const Context& ctx) {
  std::call_once(shutdownOnce, [&] {
    stopping.store(true);
    if (passCancel) passCancel();
    // Wait for a running pass no longer than the context allows.
    // Polled with try_lock: a timed lock is unseen by ThreadSanitizer, which then
    // reports its unlock as a stray one.
    std::unique_lock<std::mutex> pass(passMu, std::defer_lock);
    while (!pass.try_lock()) {
      if (ctx.IsDone()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Worked out after the wait for the pass, so that wait doesn't use up the fallback time.
    finalBy = ctx.Deadline().value_or(Now() + o.ShutdownTimeout);
    if (workerThread.joinable()) {
      {
        std::lock_guard l(qmu);
        stop = true;
      }
      qcv.notify_all();
      {
        std::unique_lock l(qmu);
        // A worker stuck in an earlier send is held to the final deadline too.
        while (!done.load() && !ctx.IsDone() && Now() < finalBy)
          qcv.wait_for(l, std::chrono::milliseconds(10));
      }
      // Cancels a send that outlasted the deadline, so that join doesn't wait for it to finish by
      // itself.
      if (!done.load()) cancelWorker();
      workerThread.join();
    }
    if (cancelWorker) cancelWorker();
    // The provider and the sender share this half second, which is separate from the caller's
    // context because that may already have ended.
    auto [sctx, scancel] = WithTimeout(Context::Background(), 500 * kMillisecond);
    if (tp) (void)tp->Shutdown(sctx);
    if (exp) (void)exp->Shutdown(sctx);
    scancel();
  });
}

// The counters are read one after another, so while the worker runs they may not belong to the
// same instant.
health::TraceStatus Exporter::Stats() const {
  health::TraceStatus s;
  s.Host = host;
  s.Source = o.Source;
  s.Sent = sent.load();
  s.Dropped = dropped.load();
  s.Failed = failed.load();
  s.NoSession = noSession.load();
  s.Skipped = skipped.load();
  s.LibErrors = libErrors.load();
  std::lock_guard l(pausedMu);
  s.Off = paused;
  return s;
}

}  // namespace kesh::otelexport
