/*
 * Prints one task of the work store, as text or as JSON. runWorkShow loads the task, then has
 * showStandingFor find where it stands: the daemon is asked first, and the store's own facts serve
 * when the daemon gives no standing. The daemon's runs are fetched meanwhile on a detached thread,
 * which hands them over through a mutex-guarded slot. What was gathered travels in a showStanding
 * to workShowTextStanding, which builds the text without reading the store or the socket itself.
 * The store must stay open until the last read, that of the linked issue, which comes after the
 * main text is printed.
 */
#include "cli/work/work_show.h"

#include <algorithm>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/json_record.h"
#include "base/text/outside_text.h"
#include "base/context.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "config/config.h"
#include "cli/common/daemon_reads.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "cli/work/work_verb.h"
#include "platform/words.h"
#include "topics/work/detail_reads.h"
#include "work/core/refs.h"
#include "work/core/standing.h"
#include "work/store.h"
#include "work/core/verdicts.h"
#include "workbridge/store_bridge.h"
#include "worktool/texts.h"

namespace kesh::cli {

namespace {

// Sent with the detail request and compared with the id in each reply, so a line meant for another
// request is passed over.
constexpr std::string_view kShowRequestID = "cli-show-1";
// One deadline for all the store reads runWorkShow makes with its ctx; the time spent asking the
// daemon in between counts against it.
constexpr Duration kShowStoreBound = 10 * kSecond;
// Used for wording alone: whether a notice has expired is decided by outputs::NoticeExpired, so
// the two must agree on the number of days.
constexpr int kNoticeDays = 14;

// A channel with room for one value: the sender never waits.
struct showRunsSlot {
  // Guards ready and runs, which the fetching thread writes and showStandingFor reads.
  std::mutex mu;
  std::condition_variable cv;
  // Says that the fetch has ended, not that it succeeded: ready with no runs means the daemon gave
  // none.
  bool ready = false;
  std::optional<wire::Runs> runs;
};

class showStoreReader final : public detailReader {
 public:
  explicit showStoreReader(work::SQLite& s) : s_(s) {}
  Result<work::Detail> ReadDetail(const Context& ctx, std::string_view id) override { return s_.ReadDetail(ctx, id); }

 private:
  work::SQLite& s_;  // outlives the reader
};

// A blank assignment still gives a phrase that reads well before "'s next session".
std::string showAgentWords(std::string_view assignment) {
  return TrimSpace(assignment).empty() ? std::string("the agent") : std::string(TrimSpace(assignment));
}

}  // namespace

std::optional<workShowArgs> parseWorkShow(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  workShowArgs out;
  out.id = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--all") {
      out.all = true;
    } else if (args[i] == "--ascii") {
      out.ascii = true;
    } else if (bool on = false; IsJsonFlag(args[i], &on)) {
      // The flag's own value is stored, so when it is given more than once the last one decides.
      out.json = on;
    } else {
      // One unknown word refuses the whole command line instead of being ignored.
      return std::nullopt;
    }
  }
  return out;
}

// The caller gets either a detail or a reason that is never empty. The callback returns false to
// go on to the next line and true once the answer is settled, whether good or bad.
std::pair<std::optional<work::Detail>, std::string> workDetailFromDaemon(const std::string& socket,
                                                                         const std::string& id,
                                                                         const workShowBounds& b) {
  topics::work::WorkDetailRequest req{"work_detail", std::string(kShowRequestID), id};
  std::optional<work::Detail> detail;
  std::string reason;
  ReadBounds rb;
  rb.runs = b.runs;
  const Status st = SocketRequest(
      socket, req, b.detail,
      [&](std::string_view line) -> Result<bool> {
        Result<topics::work::WorkDetailResult> r = json::Decode<topics::work::WorkDetailResult>(line);
        if (!r || r->type != "work_detail_result" || r->request_id != kShowRequestID) return false;
        // Both the reply's subject and the task inside the detail must match, so that another
        // task's standing is never shown under this id.
        if (r->subject != id || (r->detail && r->detail->Task.ID != id)) {
          reason = "the daemon could not read the task (it answered for another task)";
          return true;
        }
        if (r->status == "ok" && r->detail) {
          detail = std::move(r->detail);
          return true;
        }
        // Any other status is quoted in the reason: "busy" gives "the daemon could not read the
        // task (busy)".
        reason = "the daemon could not read the task (" + r->status + ")";
        return true;
      },
      rb);
  // No reason by now means that no matching reply came. An unreachable socket is told apart from a
  // daemon that was reached but did not answer.
  if (!detail && reason.empty()) {
    reason = !st && Is(st.error(), kErrSocketUnavailable) ? std::string(kDaemonNotRunning)
                                                          : std::string(kDaemonNoAnswer);
  }
  return {std::move(detail), std::move(reason)};
}

showStanding showStandingFor(const std::string& socket, detailReader* reader, const std::string& id,
                             const workShowBounds& b) {
  // Shared ownership keeps the slot alive for whichever side finishes last, since this function
  // can return while the thread is still fetching.
  auto slot = std::make_shared<showRunsSlot>();
  ReadBounds rb;
  rb.runs = b.runs;
  // Detached: the verb may end before the fetch does, and then drops it.
  std::thread([slot, socket, rb] {
    // Fetched before the lock is taken, so the mutex is held just for the handover.
    std::optional<wire::Runs> runs = RunsFromDaemon(socket, rb);
    std::lock_guard lock(slot->mu);
    slot->runs = std::move(runs);
    // Set even when the fetch brought nothing; otherwise the wait below would not end.
    slot->ready = true;
    slot->cv.notify_all();
  }).detach();

  showStanding out;
  auto [detail, reason] = workDetailFromDaemon(socket, id, b);
  if (detail && detail->Standing) {
    out.standing = detail->Standing;
    // The runs matter just for a task that is being worked on; in other cases the function returns
    // without waiting for the thread.
    if (detail->Working) {
      std::unique_lock lock(slot->mu);
      // The predicate covers a fetch that finished before the wait began, whose notification would
      // otherwise be missed. The wait has no limit of its own and relies on the fetch ending.
      slot->cv.wait(lock, [&] { return slot->ready; });
      if (slot->runs) {
        for (const wire::Run& r : slot->runs->runs)
          if (r.id == detail->Working->Run) out.run = r;
      }
    }
    // Moved last, because the standing and the working run are read from detail above.
    out.detail = std::move(detail);
    return out;
  }
  // With no reader, or when its read fails, the standing and the reason both stay empty.
  if (reader == nullptr) return out;
  auto [ctx, cancel] = WithTimeout(Context::Background(), b.local);
  Result<work::Detail> local = reader->ReadDetail(ctx, id);
  cancel();
  if (!local) return out;
  out.standing = work::TaskStanding(std::nullopt, work::DetailStandingFacts({}, *local));
  // A detail can get this far only without a standing, so the daemon did answer; without a detail,
  // the reason from the exchange is passed on.
  out.why = detail ? std::string("this daemon is too old to say where a task stands") : reason;
  return out;
}

std::string taskStateWords(std::string_view state) {
  if (state == "waiting_for_human") return "waiting on you";
  if (state == "active") return "in hand";
  if (state == "asked_human") return "asked you";
  std::string out(state);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

std::string lapsedLine(const std::optional<Time>& judged) {
  std::string s = "lapsed, waiting for the judge — Kesh's daemon ";
  if (!judged) return s + "has not judged holds on " + std::string(platform::kWords.this_machine) + " yet";
  return s + "last judged holds at " + work::ClockWords(*judged);
}

// Looks the answer's notice up by key, first among the spent and then among the held, so a key
// found in both counts as given.
std::pair<int, Time> answerNoticeFate(const std::optional<outputs::Notices>& notices, Time now,
                                      const work::HumanRequest& q) {
  const std::string agent(TrimSpace(q.ToldSession));
  // With no notices to search, or no session named, the result is 0 and the caller words the
  // notice as held.
  if (!notices || agent.empty()) return {0, Time{}};
  // The key is made by the same NoticeKey that is applied to the held notices, so the probe must
  // fill in the fields that identify an answer's notice.
  outputs::HeldNotice probe;
  probe.AgentID = agent;
  probe.Kind = "answer";
  probe.QuestionID = q.ID;
  const std::string key = outputs::NoticeKey(probe);
  for (const outputs::SpentNotice& s : notices->Spent)
    if (s.Key == key) return {1, s.At};
  for (const outputs::HeldNotice& h : notices->Held) {
    // Entries equal to a default-built notice are blanks and are not compared.
    if (h == outputs::HeldNotice{}) continue;
    if (outputs::NoticeKey(h) == key) return {outputs::NoticeExpired(h, now) ? 2 : 0, Time{}};
  }
  return {3, Time{}};
}

// Gives "" for a ToldHow it does not know, and the caller then prints no line.
std::string workToldLine(std::string_view assignment, Time now, const std::optional<outputs::Notices>& notices,
                         const work::HumanRequest& q) {
  // A zero ToldAt means no time was recorded, so the age is left out instead of being counted from
  // the zero time.
  const std::string ago = q.ToldAt != Time{} ? ", " + WorkAge(secondsSince(q.ToldAt, now)) + " ago" : "";
  if (q.ToldHow == "none") {
    const std::string why(TrimSpace(q.ToldWhy));
    return "told nobody: " + (why.empty() ? std::string("no reason was recorded") : why);
  }
  if (q.ToldHow == "queue" || q.ToldHow == "socket") return "told " + q.ToldSession + " by " + q.ToldHow + ago;
  if (q.ToldHow != "notice") return "";
  const std::string agent = showAgentWords(assignment);
  auto [fate, at] = answerNoticeFate(notices, now, q);
  switch (fate) {
    case 1:
      return "given to " + agent + "'s next session " + WorkAge(secondsSince(at, now)) + " ago";
    case 2:
      return "the notice for " + agent + "'s next session has expired (" + std::to_string(kNoticeDays) + " days)";
    // A key in neither list cannot show whether the notice was given or dropped, so the words name
    // both.
    case 3:
      return "the notice for " + agent + "'s next session is no longer recorded (given, or expired after " +
             std::to_string(kNoticeDays) + " days)";
    default: {
      std::string s = "held for " + agent + "'s next session (notice)" + ago;
      if (!TrimSpace(q.ToldWhy).empty()) s += ": " + std::string(TrimSpace(q.ToldWhy));
      return s;
    }
  }
}

std::string workStartsLines(const std::vector<work::Slot>& starts, bool read, Time now) {
  // A failed read prints nothing, while a read that found no starts prints "none"; the two must
  // not be confused.
  if (!read) return "";
  if (starts.empty()) return "\nSTARTS\n  none\n";
  std::string out = "\nSTARTS\n";
  for (const work::Slot& s : starts) out += "  " + work::SlotStartLine(now, s) + "\n";
  return out;
}

std::string workIssueLine(const work::IssueLink& link) {
  std::string out = "  issue: " + work::IssueFullName(link.URL, link.Key) + " #" + std::to_string(link.Number);
  if (!link.State.empty()) out += " " + link.State;
  if (!link.URL.empty()) out += " — " + link.URL;
  return out + "\n";
}

// The lead goes before each part and no newline follows the last. With lead "\n  ", a decision "x"
// and a reason "y" give "\n  deciding: x\n  reason: y".
std::string preparedLines(const work::QuestionPrepared& p, std::string_view lead) {
  std::string out;
  const std::pair<std::string_view, const std::string*> parts[] = {
      {"deciding", &p.Decision}, {"context", &p.Context}, {"reason", &p.Reason}, {"suggested", &p.Suggested}};
  for (const auto& [word, value] : parts) {
    if (value->empty()) continue;
    out += std::string(lead) + std::string(word) + ": " + *value;
  }
  return out;
}

std::string workShowTextStanding(Time now, const std::optional<outputs::Notices>& notices,
                                 const work::TaskDetail& d, const showStanding& s) {
  const work::Task& t = d.Task;
  const std::string by = t.CreatedByAgent.empty() ? std::string("an ad-hoc session") : t.CreatedByAgent;
  std::string out = t.ID + "  " + VisibleControls(t.Title) + "\n";
  if (!TrimSpace(t.Summary).empty()) {
    out += "  " + std::string(TrimSpace(t.Summary)) + "\n";
    if (t.SummaryTier == "derived") out += "  ↑ summary · derived\n";
  }
  out += "  " + taskStateWords(t.State) + " · for " + t.Assignment + " · sponsor " + t.Sponsor + " · created " +
         WorkAge(secondsSince(t.CreatedAt, now)) + " ago by " + by + "\n";
  if (t.State == "draft" && !t.DraftedFrom.empty() && t.StepInMotion)
    out += "  draft · for mirel to sort — filed from " + t.DraftedFrom + " by " + by + "\n";
  out += workCompletedByMergeLine(d);
  out += workSortedLine(d.Sorted());
  out += standingLines(now, s, d);
  out += workOriginLines(d);
  if (!t.DiscoveredFrom.empty()) out += "  discovered while working " + t.DiscoveredFrom + "\n";
  if (d.PlanStep) out += workPlanStepLine(*d.PlanStep);
  out += workBlockedByLines(d);
  if (!d.Blocking.empty()) out += "  blocking " + Join(d.Blocking, ", ") + "\n";
  out += workHoldLines(now, d);
  out += workWaitsLines(now, d);
  out += workRerouteLines(now, d);
  out += workAmendedLines(now, d);
  out += workFoldLines(now, d);
  out += workSeparatedLines(now, d);
  if (!TrimSpace(t.Description).empty()) out += "\n" + std::string(TrimSpace(t.Description)) + "\n";
  if (!TrimSpace(t.Acceptance).empty()) out += "\nDONE WHEN\n  " + std::string(TrimSpace(t.Acceptance)) + "\n";
  out += workAddendaLines(now, d);
  if (!d.Attempts.empty()) {
    out += "\nATTEMPTS\n";
    for (const work::Attempt& a : d.Attempts) {
      out += "  " + std::to_string(a.N) + "  " + a.Session + "  " + a.Agent + "  " +
             (a.EndedAt ? taskStateWords(a.Outcome) : std::string("in flight")) + "\n";
      if (!a.CheckpointPath.empty()) out += "        checkpoint: " + a.CheckpointPath + "\n";
      if (a.KeptAt)
        out += "        affirmed alive " + std::to_string(a.Kept) + "× — last at " + work::ClockWords(*a.KeptAt) + "\n";
      // An attempt has lapsed when it has no end and its lease ran out strictly before now: a
      // lease until 12:00:00 is lapsed at 12:00:01, not at 12:00:00 itself.
      if (!a.EndedAt && a.LeaseExpiresAt && *a.LeaseExpiresAt < now) out += "        " + lapsedLine(s.judgedAt) + "\n";
      if (!a.Note.empty()) out += "        " + a.Note + "\n";
    }
  }
  out += workStartsLines(s.starts, s.startsRead, now);
  if (!d.Questions.empty()) {
    out += "\nQUESTIONS\n";
    for (const work::HumanRequest& q : d.Questions) {
      out += "  " + Quote(q.Question) + "\n";
      out += "        asked by " + q.AskedBySession + ", " + WorkAge(secondsSince(q.AskedAt, now)) + " ago\n";
      if (q.Prepared) out += "        " + preparedByLabel(q) + ":" + preparedLines(*q.Prepared, "\n          ") + "\n";
      for (const work::QuestionOption& o : q.Options) {
        out += "        [" + o.ID + "] " + o.Label;
        for (const std::string& r : q.Recommended)
          if (r == o.ID) out += "  (recommended)";
        out += "\n";
        // A reference takes the place of the consequence; with neither, the gap is stated so the
        // reader does not take the option to be free of effects.
        if (!o.Ref.empty()) {
          out += "              " + o.Ref + "\n";
        } else if (!o.Consequence.empty()) {
          out += "              " + o.Consequence + "\n";
        } else {
          out += "              no consequence was stated for this option\n";
        }
      }
      if (q.Answered()) {
        // The rule's id follows the way the answer came: "rule" with id "r4" prints as "answered
        // (rule r4)".
        std::string door = q.AnsweredVia;
        if (!q.RuleID.empty()) door += " " + q.RuleID;
        out += "        answered (" + door + "): " + work::Said(q) + "\n";
        const std::string told = workToldLine(t.Assignment, now, notices, q);
        if (!told.empty()) out += "        " + told + "\n";
      } else {
        out += "        UNANSWERED — this task is waiting on you.\n";
        out += "        kesh work answer " + t.ID + " \"…\"\n";
      }
    }
  }
  return out;
}

// Failing to open the store or to load the task ends with exit code 1. The later reads are extras:
// when one fails, the text is still printed with what there is.
int runWorkShow(const workShowArgs& args) {
  const config::Config cfg = config::Load();
  Result<std::unique_ptr<work::SQLite>> opened = workbridge::OpenWorkStore(cfg, workbridge::WorkHooks{});
  // Opening can succeed and still yield a null pointer; turning that into an error here is what
  // allows the dereference below.
  if (opened && !*opened) opened = Fail(Error(Code::kFailedPrecondition, "there is no state folder"));
  if (!opened) {
    Put(stderr, "kesh work show: " + worktool::workErrorText(opened.error()) + "\n");
    return 1;
  }
  work::SQLite& store = **opened;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kShowStoreBound);
  work::TaskDetail d;
  if (Status got = store.Get(ctx, args.id, d); !got) {
    Put(stderr, "kesh work show: " + worktool::workErrorText(got.error()) + "\n");
    (void)store.core().Close();
    return 1;
  }
  // JSON leaves before the daemon is asked, so it holds the store's record without the standing,
  // and --all and --ascii have no effect on it.
  if (args.json) {
    cancel();
    (void)store.core().Close();
    return PutJSON(stdout, stderr, "kesh work show", d);
  }
  std::optional<outputs::Notices> notices;
  if (Result<outputs::Notices> n = outputs::NewNotices(cfg.StateDir).Read()) notices = std::move(*n);
  // Borrows the store, which is closed only after showStandingFor has returned; the detached
  // thread never touches it.
  showStoreReader reader(store);
  showStanding s = showStandingFor(cfg.Socket, &reader, args.id);
  s.all = args.all;
  s.ascii = args.ascii;
  // Stays empty when the read fails or no pass is known, and lapsedLine then says that no judging
  // has happened yet.
  if (Result<work::PassedAt> p = store.Capabilities().judge->JudgePassedAt(ctx); p && p->known) s.judgedAt = p->at;
  if (Result<std::vector<work::Slot>> starts = store.Capabilities().task_starts->SlotsOfTask(ctx, d.Task.ID)) {
    s.starts = std::move(*starts);
    s.startsRead = true;
  }
  // A task's words are an agent's: what reaches the terminal has its
  // control characters written visibly.
  Put(stdout, FitLines(VisibleControls(workShowTextStanding(Now(), notices, d, s), true), OutputColumns()));
  // The outer test is for a failed read, the inner one for a task with no linked issue; either way
  // no line is added.
  if (Result<std::optional<work::IssueLink>> link = store.Capabilities().mirror->IssueOf(ctx, d.Task.ID); link && *link)
    Put(stdout, VisibleControls(workIssueLine(**link), true));
  cancel();
  (void)store.core().Close();
  return 0;
}

}  // namespace kesh::cli
