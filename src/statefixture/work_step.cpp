// The work step: tasks driven through the work store's own verbs (create,
// claim, hand off, complete, fail, ask the owner) under a clock of the
// step's own, then read back for the marker's figures.

#include <algorithm>

#include <fmt/format.h>

#include "base/context.h"
#include "base/path.h"
#include "statefixture/gen.h"
#include "statefixture/text.h"
#include "work/store.h"

namespace kesh::statefixture::internal {
namespace {

constexpr std::string_view kStateOrder[] = {"completed",  "failed",           "ready",
                                            "handed_off", "waiting_for_human", "blocked",
                                            "active"};

std::string GoTime(Time t) { return FormatLayout(t, "2006-01-02 15:04:05.999999999 -0700 MST", 0, "UTC"); }

}  // namespace

static kesh::Result<std::unique_ptr<work::SQLite>> OpenFixtureWork(const std::string& path,
                                                                   std::function<Time()> clock) {
  work::Options o;
  o.Now = std::move(clock);
  o.Sponsor = [] { return std::pair<std::string, std::string>("fixture owner", "fixture"); };
  o.Logf = [](std::string_view) {};
  return work::SQLite::Open(path, std::move(o));
}

Status Gen::Work() {
  Time clock{};
  KESH_ASSIGN_OR_RETURN(std::unique_ptr<work::SQLite> store,
                        OpenFixtureWork(path::Join(l.StateDir, "work.db"), [&] { return clock; }));
  const Context ctx = Context::Background();

  std::vector<std::string> entries;
  int64_t tail = 0;
  for (std::string_view state : kStateOrder) {
    auto it = s.TaskStates.find(std::string(state));
    const int64_t k = it == s.TaskStates.end() ? 0 : it->second;
    for (int64_t j = 0; j < k; ++j) entries.emplace_back(state);
    if (state == "blocked" || state == "waiting_for_human" || state == "active") tail += k;
  }
  const size_t n = entries.size();
  r.Shuffle(std::span<std::string>(entries.data(), n - static_cast<size_t>(tail)));

  const Duration S = s.SpanDays * 24 * kHour - 2 * kHour;
  const int64_t K = std::max<int64_t>(2 * s.MaxAttempts + 2, 4);
  const Duration E{n == 0 ? 0 : S.count() / static_cast<int64_t>(n) / K};

  // A shape may leave no session bound (no live sessions, bound_share 0):
  // drawing until one is bound would never end.
  const bool any_bound =
      std::any_of(ses.begin(), ses.end(), [](const Sess& x) { return !x.agent.empty(); });

  std::vector<std::string> open, made;
  std::vector<std::pair<std::string, const Sess*>> claim_later;
  size_t held = 0;
  for (size_t i = 0; i < n; ++i) {
    const std::string& state = entries[i];
    const bool on_live = state == "active" || state == "waiting_for_human";
    const Sess* x = nullptr;
    if (on_live) {
      if (live.empty())
        return Fail(Error(Code::kFailedPrecondition,
                          fmt::format("no live bound session to hold a {} task", state)));
      x = &ses[live[held++ % live.size()]];
    } else {
      if (!any_bound)
        return Fail(Error(Code::kFailedPrecondition,
                          fmt::format("no session of this fixture is bound to an agent, so task {} "
                                      "({}) has nobody to file it; give the shape live sessions or "
                                      "a bound_share above 0",
                                      i, state)));
      do {
        x = &ses[r.Below(ses.size())];
      } while (x->agent.empty());
    }
    const Repo& repo = repos[x->repo];
    Time created = now - s.SpanDays * 24 * kHour + kHour +
                   Duration{S.count() / static_cast<int64_t>(n) * static_cast<int64_t>(i) +
                            S.count() % static_cast<int64_t>(n) * static_cast<int64_t>(i) /
                                static_cast<int64_t>(n)};
    if (on_live) created = x->start + kMinute;
    if (created < clock) created = clock + kSecond;
    clock = created;
    const Duration u = std::min(Duration{(now - 2 * kMinute - created).count() / K}, E);

    work::Draft d;
    d.Title = CapWords(Txt("task_title", false), 8);
    d.Summary = CapWords(Txt("task_summary", true), 40);
    if (state == "blocked" && !open.empty()) d.BlockedBy.push_back(open[r.Below(open.size())]);
    d.Assignment = x->agent;
    d.Repository = repo.id;
    d.BySession = x->id;
    d.ByAgent = x->agent;
    d.IdempotencyKey = fmt::format("fixture-{:04d}", i);
    d.Instruction = "filed by the fixture generator";
    kesh::Result<work::Task> task = store->Create(ctx, std::move(d));
    if (!task) return Fail(Wrap(task.error(), fmt::format("task {} ({})", i, state)));
    const std::string id = task->ID;

    const int64_t attempts = s.MaxAttempts > 1 ? 1 + r.Range(0, s.MaxAttempts - 1) : 1;
    auto step = [&] {
      clock += u > kSecond ? kSecond + Duration{static_cast<int64_t>(
                                           r.Below(static_cast<uint64_t>((u - kSecond).count())))}
                           : kSecond;
    };
    auto verb_error = [&](const Error& e) { return Wrap(e, fmt::format("task {} ({})", id, state)); };
    auto claim = [&]() -> Status {
      step();
      work::ClaimReq c;
      c.Task = id;
      c.Repository = repo.id;
      c.Session = x->id;
      c.Agent = x->agent;
      if (auto got = store->Claim(ctx, std::move(c)); !got) return Fail(verb_error(got.error()));
      return Ok();
    };
    auto handoff = [&]() -> Status {
      work::HandoffReq h;
      h.Task = id;
      h.Session = x->id;
      h.Checkpoint = "docs/checkpoints/" + id + ".md";
      h.Note = Text(r, 20, 80, true);
      if (auto got = store->Handoff(ctx, std::move(h)); !got) return Fail(verb_error(got.error()));
      return Ok();
    };

    if (state == "ready" || state == "blocked") {
      open.push_back(id);
    } else if (state == "active") {
      open.push_back(id);
      claim_later.emplace_back(id, x);
    } else if (state == "completed" || state == "failed") {
      for (int64_t a = 1; a <= attempts; ++a) {
        KESH_TRY(claim());
        step();
        if (a < attempts) {
          KESH_TRY(handoff());
        } else if (state == "completed") {
          work::CompleteReq c;
          c.Task = id;
          c.Session = x->id;
          c.Note = Text(r, 20, 120, true);
          if (auto got = store->Complete(ctx, std::move(c)); !got) return Fail(verb_error(got.error()));
        } else {
          work::FailReq f;
          f.Task = id;
          f.Session = x->id;
          f.Reason = Text(r, 30, 160, true);
          if (auto got = store->Fail(ctx, std::move(f)); !got) return Fail(verb_error(got.error()));
        }
      }
    } else if (state == "handed_off") {
      KESH_TRY(claim());
      step();
      KESH_TRY(handoff());
      open.push_back(id);
    } else if (state == "waiting_for_human") {
      KESH_TRY(claim());
      step();
      work::AskReq q;
      q.Task = id;
      q.Session = x->id;
      q.Question = Question();
      if (auto got = store->AskHuman(ctx, std::move(q)); !got) return Fail(verb_error(got.error()));
    }
    made.push_back(id);
  }

  if (clock < now - kMinute) clock = now - kMinute;
  for (const auto& [id, x] : claim_later) {
    work::ClaimReq c;
    c.Task = id;
    c.Repository = repos[x->repo].id;
    c.Session = x->id;
    c.Agent = x->agent;
    if (auto got = store->Claim(ctx, std::move(c)); !got)
      return Fail(Wrap(got.error(), fmt::format("task {} (active)", id)));
  }
  if (clock > now)
    return Fail(Error(Code::kFailedPrecondition,
                      fmt::format("the work store's clock ran to {}, past the fixture's now {} — the "
                                  "shape packs too much work into its span",
                                  GoTime(clock), GoTime(now))));

  wc = WorkCounts{};
  for (const std::string& id : made) {
    work::TaskDetail detail;
    KESH_TRY(store->Get(ctx, id, detail));
    wc.tasks++;
    wc.attempts += static_cast<int64_t>(detail.Attempts.size());
    wc.states[detail.Task.State]++;
    for (const auto& q : detail.Questions)
      if (!q.AnsweredAt) wc.questions++;
  }
  return Ok();
}

}  // namespace kesh::statefixture::internal
