#include "strips/walk.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "base/human_duration.h"
#include "base/time.h"
#include "runtimes/failure.h"
#include "runtimes/purposes.h"
#include "strips/draw.h"
#include "strips/words.h"
#include "supervise/errors.h"
#include "work/plans/plans.h"

namespace kesh::strips {

namespace {

constexpr int kPage = 16;
constexpr int kTries = 3;
constexpr Duration kPutBackLimit = 5 * kSecond;

std::string firstLine(const Error& e) { return runtimes::FirstChildLine(e.text()); }

bool waitsOnQueue(const Event& ev, std::string_view kind) {
  if (ev.backfill && kind == "daily_cap") return true;
  if (!ev.catchUp()) return false;
  return kind == "held" || kind == "switch_off" || kind == "codex_unknown" || kind == "codex_not_found" ||
         kind == "codex_not_signed_in";
}

Miss kindOnly(std::string kind, int64_t n = 0, std::string detail = {}) {
  return Miss{.kind = std::move(kind), .n = n, .detail = std::move(detail)};
}

}  // namespace

Event Event::Reached(const work::ReachedEvent& r) {
  Event ev{.id = r.ID, .plan = r.Plan, .step = r.Step, .at = r.At, .backfill = r.Backfill};
  ev.key = fmt::format("{}/{}/{}", ev.id, ev.plan, ev.step);
  ev.entry = ev.plan + "/" + ev.step;
  return ev;
}

Event Event::Queued(const work::CatchUp& c) {
  return Reached(work::ReachedEvent{.ID = 0, .Plan = c.Plan, .Step = c.Step, .At = Time{}, .Backfill = c.Backfill});
}

std::string Event::suffix() const {
  if (backfill) return " (backfill)";
  if (id > 0) return "";
  return " (catch-up)";
}

Duration HoldFor(int64_t fails, int64_t hold_after, Duration base, Duration max) {
  if (fails < hold_after) return Duration::zero();
  const int64_t e = std::min<int64_t>(fails - hold_after, 16);
  // base × 2^e, saturating at max.
  if (base.count() > (max.count() >> e)) return max;
  return std::min(max, Duration(base.count() << e));
}

bool Walker::forward() {
  work::StripStore& store = *job_.Store.Strips;
  Result<int64_t> newest = store.NewestPlanEventID(ctx_);
  if (!newest) {
    job_.log("strips: " + newest.error().text());
    return false;
  }
  if (job_.watermark_ >= *newest) return true;
  Result<std::vector<work::ReachedEvent>> events = store.ReachedSince(ctx_, job_.watermark_, kPage);
  if (!events) {
    job_.log("strips: " + events.error().text());
    return false;
  }
  if (events->empty()) {
    job_.watermark_ = *newest;
    return true;
  }
  const Result<work::StripSettings> settings = store.StripSettings(ctx_);
  for (const work::ReachedEvent& r : *events) {
    if (!one(Event::Reached(r), settings)) {
      job_.watermark_ = job_.st_.cursor;
      return false;
    }
  }
  job_.watermark_ = job_.st_.cursor;
  // A full page: the rest, and the catch-ups, wait for the next pass.
  if (events->size() == static_cast<size_t>(kPage)) return false;
  job_.watermark_ = std::max(job_.st_.cursor, *newest);
  return true;
}

void Walker::catchUps() {
  work::StripStore& store = *job_.Store.Strips;
  Result<std::vector<work::CatchUp>> list = store.CatchUps(ctx_);
  if (!list) {
    job_.log("strips: " + list.error().text());
    return;
  }
  if (list->empty()) return;
  const Result<work::StripSettings> settings = store.StripSettings(ctx_);
  for (const work::CatchUp& entry : *list) {
    job_.took_catch_up_ = false;
    const Event ev = Event::Queued(entry);
    if (ev.backfill && Drawn(job_.st_, ev.plan, ev.step)) {
      job_.log(fmt::format("strips: {}/{}: not drawn — the milestone already has a strip (backfill)", ev.plan,
                           ev.step));
    } else if (!ev.backfill && Kept(job_.StateDir, ev.plan, job_.st_) > 0) {
      job_.log(fmt::format("strips: {}/{}: not drawn — the plan already has a strip (catch-up)", ev.plan, ev.step));
    } else if (ev.backfill && BackfillDrawsLeft(job_.st_, job_.now()) == 0) {
      (void)missOrWait(ev, kindOnly("daily_cap", runtimes::kComicStripDailyCap));
      continue;  // it stays queued
    } else if (!one(ev, settings)) {
      return;
    }
    if (job_.took_catch_up_) return;  // one catch-up drawn a pass
    job_.wait_said_.erase(ev.entry);
    if (Status s = store.TakeCatchUp(ctx_, entry); !s) {
      job_.log(fmt::format("strips: {}/{}: the catch-up entry was not taken off: {}", ev.plan, ev.step,
                           s.error().text()));
    }
  }
}

bool Walker::one(Event ev, const Result<work::StripSettings>& settings) {
  work::StripStore& store = *job_.Store.Strips;
  Result<work::PlanView> view = job_.Store.Plans->GetPlan(ctx_, ev.plan);
  if (!view) {
    const std::string reason = "the plan could not be read: " + firstLine(view.error());
    if (AsRefusal(view.error()) != nullptr) {
      skip(ev, reason);
      return true;
    }
    return retry(ev, reason);
  }
  if (view->Plan.State == "stopped") {
    skip(ev, "the plan is stopped");
    return true;
  }
  if (ev.catchUp() && !ev.backfill) {
    if (std::optional<work::StepView> m = work::LatestReachedMilestone(*view); m && m->Step.Key != ev.step) {
      job_.log(fmt::format("strips: {}/{}: the plan has reached {} since; drawing that (catch-up)", ev.plan, ev.step,
                           m->Step.Key));
      ev.step = m->Step.Key;
    }
  }
  auto step = std::find_if(view->Steps.begin(), view->Steps.end(),
                           [&](const work::StepView& s) { return s.Step.Key == ev.step; });
  if (step == view->Steps.end()) {
    skip(ev, "the plan has no such milestone");
    return true;
  }
  if (ev.backfill && (step->Step.Kind != "milestone" || step->Step.RemovedAt || !step->Ended)) {
    skip(ev, "the milestone is no longer reached");
    return true;
  }
  Result<bool> after_failed = store.MilestoneAfterFailedStep(ctx_, ev.step, *view);
  if (!after_failed) return retry(ev, "the plan could not be read: " + firstLine(after_failed.error()));
  if (*after_failed) {
    skip(ev, "the last step before the milestone failed");
    return true;
  }
  if (!settings) return retry(ev, "the settings could not be read: " + firstLine(settings.error()));
  if (std::optional<Miss> m = settingsMiss(ev, *settings)) return missOrWait(ev, *m);

  const Time now = job_.now();
  std::erase_if(job_.st_.attempts, [&](Time t) { return t < now - 24 * kHour; });
  if (std::ssize(job_.st_.attempts) >= runtimes::kComicStripDailyCap ||
      (ev.backfill && BackfillDrawsLeft(job_.st_, now) == 0)) {
    return missOrWait(ev, kindOnly("daily_cap", runtimes::kComicStripDailyCap));
  }
  if (now < job_.st_.hold_until) {
    const Time until = job_.st_.hold_until;
    return missOrWait(ev, kindOnly("held", job_.st_.fails_in_row,
                                   "until " + FormatLayout(until, "15:04:05", LocalOffset(until))));
  }
  std::optional<codexrec::Record> codex = job_.CheckCodex ? job_.CheckCodex(ctx_) : std::nullopt;
  if (!codex || codex->State != codexrec::StateSignedIn) {
    return missOrWait(ev, *codexMiss(codex ? &*codex : nullptr));
  }
  Result<std::string> rec = record(job_, ctx_, ev.plan);
  if (!rec) {
    if (Is(rec.error(), supervise::kErrNotStarted)) {
      job_.log(fmt::format("strips: {}/{}: the record was not read, tried again next pass: {}{}", ev.plan, ev.step,
                           firstLine(rec.error()), ev.suffix()));
      return false;
    }
    return retry(ev, "the plan's record could not be read: " + firstLine(rec.error()));
  }
  job_.retries_.erase(ev.key);

  Result<work::StripSettings> again = store.StripSettings(ctx_);
  if (!again) return retry(ev, "the settings could not be read: " + firstLine(again.error()));
  if (std::optional<Miss> m = settingsMiss(ev, *again)) return missOrWait(ev, *m);

  if (ev.catchUp()) {
    // The store knows a plain catch-up by its plan alone.
    if (Status s = store.TakeCatchUp(ctx_, work::CatchUp{ev.plan, ev.step, ev.backfill}); !s) {
      job_.log(fmt::format("strips: {}/{}: the catch-up entry was not taken off, tried again next pass: {}", ev.plan,
                           ev.step, s.error().text()));
      return false;
    }
    job_.took_catch_up_ = true;
  }

  // The attempt is written before the draw, so that a crash during it
  // neither repeats it nor loses it; an attempt that cannot be written is
  // not drawn at all.
  const int64_t prev = job_.st_.cursor;
  job_.st_.attempts.push_back(now);
  if (ev.id > 0) job_.st_.cursor = ev.id;
  if (Status w = job_.save(); !w) {
    // The state stays as before the attempt and is written again at the
    // end of the pass.
    undoAttempt(ev, prev,
                WrapAll(Code::kUnavailable, "nothing was started: the attempt could not be written",
                        {Error(supervise::kErrNotStarted), w.error()}),
                [this] { job_.dirty_ = true; });
    return false;
  }
  if (!job_.Run) {
    return giveBack(ev, prev,
                    WrapAll(Code::kUnavailable, "nothing was started: no Codex runner", {Error(supervise::kErrNotStarted)}));
  }
  return draw(*this, ev, prev, DrawInput{.view = *view, .record = std::move(*rec), .codex = std::move(codex)});
}

void Walker::skip(const Event& ev, const std::string& reason) {
  if (ev.id > 0) job_.st_.cursor = ev.id;
  job_.st_.last_draw = fmt::format("last draw: {}/{} not drawn — {}{}", ev.plan, ev.step, reason, ev.suffix());
  job_.log("strips: " + job_.st_.last_draw);
  job_.dirty_ = true;
}

std::string Walker::keepMiss(const Event& ev, Miss m) {
  m.plan = ev.plan;
  m.step = ev.step;
  m.at = job_.now();
  std::vector<Miss>& missed = job_.st_.missed;
  auto same = std::find_if(missed.begin(), missed.end(),
                           [&](const Miss& k) { return k.plan == m.plan && k.step == m.step; });
  if (same != missed.end()) {
    *same = m;
  } else {
    missed.push_back(m);
  }
  job_.dirty_ = true;
  return Words(m).first;
}

void Walker::miss(const Event& ev, Miss m) { skip(ev, keepMiss(ev, std::move(m))); }

bool Walker::missOrWait(const Event& ev, const Miss& m) {
  if (ev.backfill && m.kind == "cap") {
    skip(ev, Words(m).first);
    return true;
  }
  if (waitsOnQueue(ev, m.kind)) {
    std::string& said = job_.wait_said_[ev.entry];
    if (said == m.kind) return false;
    said = m.kind;
    job_.log(fmt::format("strips: {}/{}: waits on the catch-up list — {}", ev.plan, ev.step, Words(m).first));
    return false;
  }
  miss(ev, m);
  return true;
}

bool Walker::retry(const Event& ev, const std::string& reason) {
  const int n = ++job_.retries_[ev.key];
  if (n < kTries) {
    job_.log(fmt::format("strips: {}/{}: {}; tried again next pass{}", ev.plan, ev.step, reason, ev.suffix()));
    return false;
  }
  job_.retries_.erase(ev.key);
  miss(ev, kindOnly("unreadable", 0, reason));
  return true;
}

void Walker::fail(const Event& ev, const std::string& first, const std::string& detail) {
  const std::string r = keepMiss(ev, kindOnly("failed", 0, first));
  State& st = job_.st_;
  st.last_draw = "last draw failed: " + r + ev.suffix();
  st.fails_in_row += 1;
  if (st.fails_in_row >= job_.hold_after_) {
    st.hold_until = job_.now() + HoldFor(st.fails_in_row, job_.hold_after_, job_.hold_base_, job_.hold_max_);
  }
  job_.log(fmt::format("strips: {}/{}: {}{}", ev.plan, ev.step, st.last_draw,
                       detail.empty() ? std::string() : " (" + detail + ")"));
  (void)job_.save();
}

void Walker::drawn(const Event& ev, Row row) {
  State& st = job_.st_;
  const std::string session = row.session;
  st.last_draw = fmt::format("last draw: {}/{} drawn as {}/m{}.jpg in {}{}", ev.plan, ev.step, ev.plan, row.k,
                             HumanDuration(row.seconds * kSecond), ev.suffix());
  st.rows.push_back(std::move(row));
  st.fails_in_row = 0;
  st.hold_until = Time{};
  job_.log(fmt::format("strips: {} (session {})", st.last_draw, session));
  (void)job_.save();
}

Time Walker::now() const { return job_.now(); }

void Walker::log(std::string_view line) const { job_.log(line); }

bool Walker::giveBack(const Event& ev, int64_t prev, const Error& err) {
  undoAttempt(ev, prev, err, [this] { (void)job_.save(); });
  return false;
}

void Walker::undoAttempt(const Event& ev, int64_t prev, const Error& err, const std::function<void()>& write) {
  if (!job_.st_.attempts.empty()) job_.st_.attempts.pop_back();
  job_.st_.cursor = prev;
  job_.log(fmt::format("strips: {}/{}: not started, tried again next pass: {}{}", ev.plan, ev.step, firstLine(err),
                       ev.suffix()));
  write();
  if (ev.catchUp()) {
    // Back to the front even when the pass is being cancelled.
    auto [put_ctx, cancel] = WithTimeout(WithoutCancel(ctx_), kPutBackLimit);
    Status s = job_.Store.Strips->PutBackCatchUp(put_ctx, work::CatchUp{ev.plan, ev.step, ev.backfill});
    cancel();
    if (!s) {
      job_.log(fmt::format("strips: {}/{}: the catch-up entry was not put back: {}", ev.plan, ev.step,
                           s.error().text()));
    }
  }
}

std::optional<Miss> Walker::settingsMiss(const Event& ev, const work::StripSettings& set) const {
  if (!set.On) return kindOnly("switch_off");
  if (Kept(job_.StateDir, ev.plan, job_.st_) >= set.Cap) return kindOnly("cap", set.Cap);
  return std::nullopt;
}

}  // namespace kesh::strips
