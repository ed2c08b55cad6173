/*
 * Shows and changes the comic-strip settings and queues milestones to be drawn, printing the
 * status under the result. The arguments lead to one of three paths, backfill, catch-up or
 * settings, and their form is checked before the config is loaded or a store is opened. Both
 * queueing paths open the store and the strips state through one shared step, choose their
 * entries, and hand them over in a single AddCatchUps call. What that call returns counts as newly
 * queued; whatever else was asked for is reported as already queued.
 */
#include "cli/agent/strips_verb.h"

#include "base/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "base/human_duration.h"
#include "base/json_record.h"
#include "base/text/outside_text.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "platform/words.h"
#include "runtimes/purposes.h"
#include "strips/words.h"
#include "work/plans/plans.h"
#include "work/store.h"
#include "workbridge/door.h"
#include "worktool/texts.h"

namespace kesh::cli {

namespace {

// Each becomes the deadline of one run's context. The backfill weighs every reached milestone and
// not just the latest one, and has three times as long.
constexpr Duration kStripsBound = 10 * kSecond;
constexpr Duration kBackfillBound = 30 * kSecond;
// The middle of a sentence: callers put the plan or milestone in front and the full stop behind,
// as in "P-3 is not drawn: ... failed."
constexpr std::string_view kFailedStep = "is not drawn: the last step before its milestone failed";
constexpr std::string_view kOff = "strips are off: nothing is drawn until `kesh strips on`\n";

int refuse(std::FILE* err, std::string_view refusal) {
  Put(err, UsageRefusal("kesh strips", refusal));
  return 2;
}

// The code is 1 unless the caller says otherwise; settingsFor passes 2 when the store refuses the
// value itself.
int failed(std::FILE* err, const std::string& text, int code = 1) {
  Put(err, "kesh strips: " + text + "\n");
  return code;
}

// " p-3 " becomes "P-3", so the owner may type a plan in either case and with stray blanks.
std::string planWord(std::string_view arg) { return ToUpper(TrimSpace(arg)); }

std::string s_unless_one(int64_t n) { return n == 1 ? "" : "s"; }

std::string name(const work::CatchUp& c) { return VisibleControls(c.Plan + "/" + c.Step); }

bool queuedAlready(const std::vector<work::CatchUp>& queue, const work::CatchUp& c) {
  return std::find(queue.begin(), queue.end(), c) != queue.end();
}

// The switch and the cap, changed or read; 0 with set filled, else the code.
int settingsFor(const Context& ctx, const config::Config& cfg, std::optional<bool> on, std::optional<int> cap,
                work::StripSettings& set, std::FILE* err) {
  // With nothing to change, the read-only way is taken, which does not create a work.db just to
  // show the defaults.
  if (!on && !cap) {
    Result<work::StripSettings> read = readStripSettings(ctx, cfg);
    if (!read) return failed(err, worktool::workErrorText(read.error()));
    set = *read;
    return 0;
  }
  Result<work::SQLite*> store = workbridge::OpenWorkStore(cfg);
  if (!store) return failed(err, worktool::workErrorText(store.error()));
  work::StripStore* strip_store = (*store)->Capabilities().strips;
  if (strip_store == nullptr) return failed(err, "this work store keeps no comic-strip settings.");
  // Either part may be absent, and the absent one keeps its stored value: "on" alone after a cap
  // of 12 leaves the cap at 12.
  Result<work::StripSettings> changed = strip_store->SetStripSettings(ctx, work::StripSettingsSet{on, cap});
  if (!changed) {
    // The range of the cap is the store's rule, not this file's. Its refusal of --cap=0 therefore
    // arrives as an error here and is turned into the code for misuse, while a real store failure
    // stays 1.
    return failed(err, worktool::workErrorText(changed.error()), AsRefusal(changed.error()) != nullptr ? 2 : 1);
  }
  set = *changed;
  return 0;
}

}  // namespace

Result<work::StripSettings> readStripSettings(const Context& ctx, const config::Config& cfg) {
  if (!workbridge::WorkStoreExists(cfg)) return work::StripSettings{};
  KESH_ASSIGN_OR_RETURN(std::unique_ptr<work::SQLite> store, workbridge::OpenWorkStoreReader(cfg));
  work::StripStore* strip_store = store->Capabilities().strips;
  // Starts as the defaults, so a store without strip settings answers just as a missing store
  // does.
  Result<work::StripSettings> set = work::StripSettings{};
  // The result is held and not returned at once, so that the store is closed after a failed read
  // too.
  if (strip_store != nullptr) set = strip_store->StripSettings(ctx);
  (void)store->core().Close();
  return set;
}

// What `kesh strips` shows, as facts for --json: drawn from the same
// reading as the text.
struct StripsFacts {
  bool on = false;
  int64_t cap_per_plan = 0;
  int64_t daily_cap = 0;
  std::string folder;
  std::vector<strips::Row> kept;
  std::string last_draw;
};
// The quoted names are what scripts reading --json depend on. The list of strips is written as an
// array even when empty, while an empty last draw is left out.
KESH_JSON_RECORD(StripsFacts, KESH_F(on, "on"), KESH_F(cap_per_plan, "cap_per_plan"), KESH_F(daily_cap, "daily_cap"),
                 KESH_F(folder, "folder"), KESH_F(kept, "kept", json::kAlwaysArray),
                 KESH_F(last_draw, "last_draw", json::kOmitEmpty));

std::string stripsText(const work::StripSettings& set, const strips::State& st, const std::string& state_dir) {
  std::string b = fmt::format(
      "comic strips: {} — a strip of a plan when it reaches a milestone, drawn by Codex under your login\n",
      set.On ? "on" : "off");
  b += fmt::format("cap per plan: {} strips\n", set.Cap);
  b += fmt::format("daily cap: {} draws in 24 hours on {}, failed draws counted\n", runtimes::kComicStripDailyCap,
                   platform::kWords.this_machine);
  // The list goes by the rows of the state, not by the files in the folder: an image without a row
  // is not shown here, though it can count towards the cap in the backfill.
  if (st.rows.empty()) {
    b += "strips kept: none, in " + path::Join(state_dir, strips::kStripsFolder) + "\n";
  } else {
    b += fmt::format("strips kept: {}\n", st.rows.size());
    for (const strips::Row& r : st.rows) {
      b += fmt::format("  {} m{} · {} · {} · session {} · {}\n", VisibleControls(r.plan), r.k,
                       VisibleControls(r.step), HumanDuration(r.seconds * kSecond), VisibleControls(r.session), VisibleControls(r.file));
    }
  }
  // The state keeps the whole line, "last draw:" included, so the words are added only when there
  // is none.
  b += (st.last_draw.empty() ? std::string("last draw: none yet") : VisibleControls(st.last_draw)) + "\n";
  return b;
}

void queuedText(std::string& b, const std::vector<work::CatchUp>& added, std::string_view head,
                std::string_view foot) {
  if (added.empty()) return;
  b += fmt::format("queued {} strip{}, {}\n", added.size(), s_unless_one(std::ssize(added)), head);
  // Measured on the escaped form, since that is what gets printed. For P-1 and P-12 the width is
  // 4, so P-1 gets one blank of padding and the steps line up.
  size_t width = 0;
  for (const work::CatchUp& c : added) width = std::max(width, VisibleControls(c.Plan).size());
  for (const work::CatchUp& c : added) {
    b += fmt::format("  {:<{}} {}\n", VisibleControls(c.Plan), width, VisibleControls(c.Step));
  }
  // The foot is known only at run time, so a stray brace in it would throw here instead of failing
  // the build. A foot needs "{}" where the daily cap belongs.
  b += fmt::format(fmt::runtime(foot), runtimes::kComicStripDailyCap);
}

std::string catchUpText(const std::vector<work::CatchUp>& added, const std::vector<work::CatchUp>& already,
                        const std::vector<std::string>& failed_plans, const std::vector<std::string>& unread,
                        bool on) {
  std::string b;
  queuedText(b, added,
             "one for each plan's latest milestone — Kesh draws them one at a time, about a minute each:",
             "each counts against the cap per plan and the {} draws a day; `kesh strips` shows each one kept.\n");
  for (const work::CatchUp& c : already) b += VisibleControls(c.Plan) + " is already queued\n";
  for (const std::string& p : failed_plans) b += fmt::format("{} {}.\n", VisibleControls(p), kFailedStep);
  for (const std::string& p : unread) b += VisibleControls(p) + " could not be read; it was left out.\n";
  // Holds only when all four lists are empty. A plan passed over because it already keeps a strip
  // is in none of them, which is why this line can speak for it.
  if (added.empty() && already.empty() && failed_plans.empty() && unread.empty()) {
    b += "every plan that has reached a milestone already has its strip; nothing was queued.\n";
  }
  // The reminder is for entries that wait in the queue, new or old. Failed or unread plans alone
  // do not bring it, as turning strips on would not get them drawn.
  if ((!added.empty() || !already.empty()) && !on) b += kOff;
  return b;
}

stripsOpening openStrips(std::FILE* err) {
  stripsOpening o;
  o.cfg = config::Load();
  Result<work::SQLite*> store = workbridge::OpenWorkStore(o.cfg);
  if (!store) {
    o.code = failed(err, worktool::workErrorText(store.error()));
    return o;
  }
  o.store = *store;
  o.strips = o.store->Capabilities().strips;
  if (o.strips == nullptr) {
    o.code = failed(err, "this work store keeps no comic strips.");
    return o;
  }
  // A state that cannot be read ends the run here, while the plain status goes on without it: the
  // queueing paths need it to tell what is already drawn, kept or missed.
  Result<strips::ReadAnswer> st = strips::ReadState(o.cfg.StateDir);
  if (!st) {
    o.code = failed(err, st.error().text());
    return o;
  }
  o.state = std::move(st->state);
  return o;
}

planMotion planInMotion(const Context& ctx, work::SQLite& store, const std::string& plan, std::FILE* err) {
  planMotion m;
  Result<work::PlanView> view = store.Capabilities().plans->GetPlan(ctx, plan);
  if (!view) {
    // A refusal from the store is taken to mean that the plan does not exist. It changes only the
    // wording; the code is 1 as for a failed read.
    if (AsRefusal(view.error()) != nullptr) {
      m.code = failed(err, "no plan " + VisibleControls(plan) + ".");
    } else {
      m.code = failed(err, worktool::workErrorText(view.error()));
    }
    return m;
  }
  if (view->Plan.State != "in_motion") {
    m.code = failed(err, VisibleControls(plan) + " is not in motion; only a plan in motion is drawn.");
    return m;
  }
  // Filled on this way out only, so a caller that has seen code 0 may use the view without
  // checking it.
  m.view = std::move(*view);
  return m;
}

int runStripsCatchUp(const std::string& plan, std::FILE* out, std::FILE* err) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kStripsBound);
  stripsOpening o = openStrips(err);
  if (o.code != 0) return o.code;
  std::vector<work::CatchUp> ask;
  std::vector<std::string> failed_plans, unread;
  if (!plan.empty()) {
    planMotion m = planInMotion(ctx, *o.store, plan, err);
    if (m.code != 0) return m.code;
    std::optional<work::StepView> latest = work::LatestReachedMilestone(*m.view);
    if (!latest) return failed(err, plan + " has reached no milestone.");
    // One kept strip of any milestone is enough to end a draw. An m1.jpg in the plan's folder
    // stops it even when the latest milestone is m2 and the state has no row for the file.
    if (strips::Kept(o.cfg.StateDir, plan, o.state) > 0) return failed(err, plan + " already has a strip.");
    Result<bool> after_failed = o.strips->MilestoneAfterFailedStep(ctx, latest->Step.Key, *m.view);
    if (!after_failed) return failed(err, worktool::workErrorText(after_failed.error()));
    if (*after_failed) return failed(err, fmt::format("{} {}.", plan, kFailedStep));
    // The false marks this as a catch-up and not a backfill entry. The backfill relies on the
    // mark, since only its own entries use up a plan's room.
    ask.push_back(work::CatchUp{plan, latest->Step.Key, false});
  } else {
    // Over all plans, a failed step or an unreadable plan comes back in a list of its own and the
    // others are still queued. With one named plan the same trouble ends the run.
    Result<work::ReachedLists> lists = o.strips->LatestReached(ctx);
    if (!lists) return failed(err, worktool::workErrorText(lists.error()));
    for (const work::CatchUp& c : lists->CatchUps) {
      if (strips::Kept(o.cfg.StateDir, c.Plan, o.state) == 0) ask.push_back(c);
    }
    failed_plans = std::move(lists->Failed);
    unread = std::move(lists->Unreadable);
  }
  Result<std::vector<work::CatchUp>> added = o.strips->AddCatchUps(ctx, ask);
  if (!added) return failed(err, worktool::workErrorText(added.error()) + " Nothing was queued.");
  std::vector<work::CatchUp> already;
  // An entry asked for but not returned was in the queue before, so it gets a line of its own and
  // no error.
  for (const work::CatchUp& c : ask) {
    if (!queuedAlready(*added, c)) already.push_back(c);
  }
  Result<work::StripSettings> set = o.strips->StripSettings(ctx);
  if (!set) return failed(err, worktool::workErrorText(set.error()));
  Put(out, FitLines(catchUpText(*added, already, failed_plans, unread, set->On) + stripsText(*set, o.state, o.cfg.StateDir),
                    OutputColumns()));
  return 0;
}

int runStripsBackfill(const std::string& plan, std::FILE* out, std::FILE* err) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kBackfillBound);
  stripsOpening o = openStrips(err);
  if (o.code != 0) return o.code;
  if (!plan.empty()) {
    // Only the check matters here; the view is dropped, because the milestones are read from the
    // store next. An empty plan means all plans and has nothing to check.
    if (planMotion m = planInMotion(ctx, *o.store, plan, err); m.code != 0) return m.code;
  }
  Result<work::ReachedLists> lists = o.strips->ReachedMilestones(ctx, plan);
  if (!lists) return failed(err, worktool::workErrorText(lists.error()));
  Result<work::StripSettings> set = o.strips->StripSettings(ctx);
  if (!set) return failed(err, worktool::workErrorText(set.error()));
  // Read before anything is added: the earlier entries reduce the room, are reported as queued,
  // and are counted as going first.
  Result<std::vector<work::CatchUp>> queue = o.strips->CatchUps(ctx);
  if (!queue) return failed(err, worktool::workErrorText(queue.error()));

  // How many more strips each plan may get in this run. With a cap of 2 and one strip kept the
  // room is 1, so the first of three undrawn milestones is queued and the other two get the cap
  // line.
  std::map<std::string, int64_t> room;
  for (const work::CatchUp& c : lists->CatchUps) {
    // The strips kept are counted once for each plan, not again at each of its milestones. The
    // result can be negative when the cap was lowered below what is kept, hence the test for more
    // than zero further down.
    if (!room.contains(c.Plan)) room[c.Plan] = set->Cap - strips::Kept(o.cfg.StateDir, c.Plan, o.state);
  }
  for (const work::CatchUp& q : *queue) {
    // Backfill entries still waiting have already claimed a place. Without this, a second run
    // would queue the next milestone and push the plan past its cap. Plans outside this run are
    // left alone, as indexing would add them to the map.
    if (q.Backfill && room.contains(q.Plan)) --room[q.Plan];
  }
  std::vector<work::CatchUp> ask;
  std::vector<std::string> lines;
  for (const work::CatchUp& c : lists->CatchUps) {
    const std::string k = name(c);
    // The order of the checks decides which line is shown, and only the branch that queues spends
    // room. A milestone already drawn, missed or queued therefore never takes a place from a later
    // one.
    if (strips::Drawn(o.state, c.Plan, c.Step)) {
      lines.push_back(k + " already has a strip.");
    } else if (std::optional<strips::Miss> m = strips::MissOf(o.state, c.Plan, c.Step)) {
      lines.push_back(fmt::format("{} skipped — {} ({}).", k, VisibleControls(strips::Words(*m).first),
                                  VisibleControls(m->kind)));
    } else if (queuedAlready(*queue, c)) {
      lines.push_back(k + " is already queued.");
    } else if (room[c.Plan] > 0) {
      ask.push_back(c);
      // Taken at once, so the next milestone of the same plan in this loop sees what is left.
      --room[c.Plan];
    } else {
      lines.push_back(fmt::format("{} not queued — the cap of {} strip{} per plan is reached.", k, set->Cap,
                                  s_unless_one(set->Cap)));
    }
  }
  Result<std::vector<work::CatchUp>> added = o.strips->AddCatchUps(ctx, ask);
  if (!added) return failed(err, worktool::workErrorText(added.error()) + " Nothing was queued.");
  // The queue was read a little earlier, so an entry can still prove to be there already, for
  // instance when another run added it in between.
  for (const work::CatchUp& c : ask) {
    if (!queuedAlready(*added, c)) lines.push_back(name(c) + " is already queued.");
  }
  for (const std::string& f : lists->Failed) lines.push_back(fmt::format("{} {}.", VisibleControls(f), kFailedStep));
  for (const std::string& u : lists->Unreadable) lines.push_back(VisibleControls(u) + " could not be read; it was left out.");

  std::string b;
  queuedText(b, *added,
             "one for each milestone reached that has none, oldest first — Kesh draws them one at a time, about a "
             "minute each:",
             "each counts against the cap per plan and the {} draws a day, of which the backfill leaves two to "
             "milestones reached meanwhile; the rest wait and go on by themselves when the 24-hour window has room. "
             "`kesh strips` shows each one kept.\n");
  if (!added->empty()) {
    const int64_t left = strips::BackfillDrawsLeft(o.state, Now());
    const int64_t before = std::ssize(*queue);
    const int64_t a = std::ssize(*added);
    // Everything queued before goes first, catch-ups included. With 5 draws left, 3 entries before
    // and 4 new, 7 want a draw and 2 of the new ones wait. With 0 left, 3 before and 1 new, the
    // sum gives 4, and min holds it to the 1 that was added.
    if (left < before + a) {
      const std::string first =
          before > 0 ? fmt::format(", and {} strip{} queued before go first", before, s_unless_one(before)) : "";
      b += fmt::format(
          "the backfill may use {} of the 24-hour window's draws now ({} are kept for milestones reached "
          "meanwhile){}, so about {} of these wait until the window has room.\n",
          left, runtimes::kBackfillReserve, first, std::min(a, before + a - left));
    }
  }
  for (const std::string& l : lines) b += l + "\n";
  if (added->empty() && lines.empty()) {
    b += "every milestone reached already has its strip, a reason it has none, or a place on the list; nothing was "
         "queued.\n";
  }
  // Only new entries bring the reminder here, whereas the catch-up also gives it for entries
  // queued before.
  if (!added->empty() && !set->On) b += kOff;
  Put(out, FitLines(b + stripsText(*set, o.state, o.cfg.StateDir), OutputColumns()));
  return 0;
}

int runStrips(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  // Looked for among all the words and before any other parsing, so "--cap 3 help" prints the
  // usage and changes nothing.
  for (const std::string& a : args) {
    if (a == "-h" || a == "help" || a == "-help" || a == "--help") {
      if (StopAfterParse()) return 0;
      Put(out, std::string(kStripsUsage) + "\n");
      return 0;
    }
  }
  // Only the first word selects the backfill; after "on" or "off" it is refused as an unknown
  // option.
  if (!args.empty() && args[0] == "backfill") {
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    std::string plan;
    // "p-1" is accepted and becomes P-1; a bare "3" or two plans are refused and not guessed at.
    if (rest.size() == 1 && ToUpper(rest[0]).starts_with("P-")) {
      plan = planWord(rest[0]);
    } else if (!rest.empty()) {
      Put(err, UsageRefusal("kesh strips backfill",
                            "backfill takes one plan at most, as in backfill P-12; not " + Quote(Join(rest, " "))));
      return 2;
    }
    if (StopAfterParse()) return 0;
    return runStripsBackfill(plan, out, err);
  }

  // A copy, because taking the flags out changes the list. Whatever remains at the end is a word
  // nobody understood.
  std::vector<std::string> rest = args;
  const bool as_json = TakeJsonFlag(rest);
  const bool catch_up = std::erase(rest, "--catch-up") > 0;
  const TakenFlag draw = TakeFlag(rest, "--draw");
  // A malformed --draw has to enter this branch too, or its refusal would never be shown.
  if (!draw.refusal.empty() || catch_up || draw.given) {
    const std::vector<std::string>& left = draw.rest;
    if (!draw.refusal.empty()) return refuse(err, draw.refusal);
    // An empty plan means every plan to runStripsCatchUp, so a blank value must be stopped here or
    // it would queue them all.
    if (draw.given && TrimSpace(draw.value).empty()) return refuse(err, "--draw names one plan, as in --draw P-12.");
    if (catch_up && draw.given) return refuse(err, "--catch-up and --draw are said alone, not together.");
    // Comes before the general refusal, so that a setting mixed in gets the line that explains the
    // conflict.
    if (!left.empty() && (left[0] == "on" || left[0] == "off" || left[0].starts_with("--cap"))) {
      return refuse(err, "--catch-up and --draw are said alone, without on, off or --cap.");
    }
    if (!left.empty()) return refuse(err, "kesh strips does not take " + Quote(left[0]) + ".");
    if (as_json) return refuse(err, "--json shows the settings and the strips kept, without --catch-up or --draw.");
    if (StopAfterParse()) return 0;
    return runStripsCatchUp(draw.given ? planWord(draw.value) : "", out, err);
  }

  const TakenFlag cap_flag = TakeFlag(rest, "--cap");
  if (!cap_flag.refusal.empty()) return refuse(err, cap_flag.refusal);
  std::vector<std::string> left = cap_flag.rest;
  std::optional<bool> on;
  // Looked at after the flags are out, so "--cap 12 off" and "off --cap 12" mean the same.
  if (!left.empty() && (left[0] == "on" || left[0] == "off")) {
    on = left[0] == "on";
    left.erase(left.begin());
  }
  if (!left.empty()) return refuse(err, Quote(left[0]) + " is not an option.");
  if (as_json && (on || cap_flag.given)) return refuse(err, "--json shows the settings; it is said without on, off or --cap.");
  std::optional<int> cap;
  if (cap_flag.given) {
    Result<int64_t> n = Atoi(TrimSpace(cap_flag.value));
    // Guards the narrowing to int below: a larger number would otherwise turn into a different
    // cap. A number such as 0 passes here and is refused by the store.
    if (!n || *n < INT32_MIN || *n > INT32_MAX) {
      return refuse(err, Quote(cap_flag.value) + " is not a number: --cap takes one from 1 to 50.");
    }
    cap = static_cast<int>(*n);
  }
  if (StopAfterParse()) return 0;

  const config::Config cfg = config::Load();
  auto [ctx, cancel] = WithTimeout(Context::Background(), kStripsBound);
  work::StripSettings set;
  if (int code = settingsFor(ctx, cfg, on, cap, set, err); code != 0) return code;
  strips::State st;
  // The status is still worth showing without the state, so the error is only written out, the
  // strips appear as none, and the exit code stays 0.
  if (Result<strips::ReadAnswer> read = strips::ReadState(cfg.StateDir); !read) {
    Put(err, "kesh strips: " + read.error().text() + "\n");
  } else {
    st = std::move(read->state);
  }
  if (as_json) {
    // Filled by position, so the order must follow the fields of StripsFacts.
    const StripsFacts facts{set.On, set.Cap, runtimes::kComicStripDailyCap,
                            path::Join(cfg.StateDir, strips::kStripsFolder), st.rows, st.last_draw};
    return PutJSON(out, err, "kesh strips", facts);
  }
  Put(out, FitLines(stripsText(set, st, cfg.StateDir), OutputColumns()));
  return 0;
}

int RunStrips(const std::vector<std::string>& args) { return runStrips(args, stdout, stderr); }

}  // namespace kesh::cli
