#include "cli/work/work_verb.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "base/text/outside_text.h"
#include "base/context.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cli/common/verb_flags.h"
#include "platform/terminal.h"
#include "platform/words.h"
#include "config/config.h"
#include "cli/common/daemon_reads.h"
#include "cli/work/explore_verb.h"
#include "cli/work/plan_readings.h"
#include "cli/common/terminal.h"
#include "cli/common/termout.h"
#include "cli/work/work_answer.h"
#include "cli/work/work_backfill.h"
#include "cli/work/work_fold.h"
#include "cli/work/work_show.h"
#include "cli/work/work_sweep.h"
#include "cli/work/work_slots.h"
#include "registry/bind.h"
#include "registry/store.h"
#include "selfreport/notes.h"
#include "slotlimit/slotlimit.h"
#include "wire/snapshot.h"
#include "work/core/detail.h"
#include "work/core/ids.h"
#include "work/core/records.h"
#include "work/core/plan_derive.h"
#include "work/core/standing.h"
#include "work/store.h"
#include "topics/work/detail_reads.h"
#include "topics/work/work_topic.h"
#include "workbridge/board_extras.h"
#include "workbridge/store_bridge.h"
#include "worktool/texts.h"

namespace kesh::cli {

namespace {

// The board's rows come in this order of their words; any other word last.
constexpr std::string_view kBoardWords[] = {"in hand", "waiting on you", "paused", "ready again", "not started"};

uint8_t boardWordRank(std::string_view word) {
  for (size_t i = 0; i < std::size(kBoardWords); ++i)
    if (word == kBoardWords[i]) return static_cast<uint8_t>(i);
  return static_cast<uint8_t>(std::size(kBoardWords));
}

// The colour a standing word is written in on a terminal, if any; a word
// written with its control characters made visible is coloured only when it
// is one of these exactly.
constexpr std::string_view kColourEnd = "\x1b[0m";
std::string_view wordColour(std::string_view word) {
  if (word == "in hand") return "\x1b[34m";
  if (word == "waiting on you") return "\x1b[31m";
  return {};
}

}  // namespace

termView wideView() { return termView{200, false}; }

termView stdoutView() {
  if (!IsTerminal(STDOUT_FILENO)) return wideView();
  termView v{200, true};
  if (int cols = platform::TerminalColumns(STDOUT_FILENO); cols > 0) v.cols = cols;
  return v;
}

namespace {

// What the board's extras are read from in this process: the store, the
// state folder's registry and this process's scope of a folder.
workbridge::BoardExtrasReads localExtrasReads(work::SQLite& store, const std::string& state_dir) {
  workbridge::BoardExtrasReads r;
  r.queue = &store;
  r.slots = store.Capabilities().slots;
  r.plans = store.Capabilities().plans;
  r.state_dir = state_dir;
  r.scope_of = [](const std::string& folder) { return selfreport::ScopeFor(folder); };
  return r;
}

mirelQueueView mirelViewOf(workbridge::BoardExtras& x) {
  mirelQueueView v;
  v.items = std::move(x.mirel);
  v.why = std::move(x.mirel_why);
  return v;
}

boardSlotsView slotsViewOf(workbridge::BoardExtras& x) {
  boardSlotsView out;
  out.view.Limit = x.slot_limit;
  out.view.Held.reserve(x.slots.size());
  for (workbridge::BoardSlot& b : x.slots) {
    work::Slot s;
    s.ID = std::move(b.id);
    s.Session = std::move(b.session);
    s.Agent = std::move(b.agent);
    s.Repository = std::move(b.repository);
    s.Helper = std::move(b.helper);
    s.ReservedAt = b.reserved_at;
    if (!b.type.empty()) out.types[s.ID] = std::move(b.type);
    out.view.Held.push_back(std::move(s));
  }
  return out;
}

planWaitsView waitsViewOf(workbridge::BoardExtras& x) {
  planWaitsView v;
  v.why = std::move(x.waits_why);
  v.steps = std::move(x.waits);
  return v;
}

// The views of the extras however they were read; the held slots' note on
// the current repository's own limit is this process's, from its folder.
void extrasViews(workbridge::BoardExtras& x, mirelQueueView& mirel, boardSlotsView& slots, planWaitsView* waits) {
  slots = slotsViewOf(x);
  if (!slots.view.Held.empty()) {
    char buf[4096];
    const std::string here = ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
    slotlimit::Reading rs = slotlimit::RepoSettings(here);
    slots.repoLimit = rs.settings.limit;
    slots.note = rs.note;
  }
  mirel = mirelViewOf(x);
  if (waits != nullptr) *waits = waitsViewOf(x);
}

}  // namespace

mirelQueueView mirelQueueFrom(work::SQLite& store) {
  workbridge::BoardExtrasReads r;
  r.queue = &store;
  workbridge::BoardExtras x = workbridge::ReadBoardExtras(Context::Background(), r);
  return mirelViewOf(x);
}

boardSlotsView slotsFrom(work::SQLite& store, const std::string& state_dir) {
  workbridge::BoardExtrasReads r = localExtrasReads(store, state_dir);
  r.queue = nullptr;
  r.plans = nullptr;
  workbridge::BoardExtras x = workbridge::ReadBoardExtras(Context::Background(), r);
  return slotsViewOf(x);
}

planWaitsView planWaitsFrom(work::SQLite& store) {
  workbridge::BoardExtrasReads r;
  r.plans = store.Capabilities().plans;
  workbridge::BoardExtras x = workbridge::ReadBoardExtras(Context::Background(), r);
  return waitsViewOf(x);
}

std::string planWaitsBlock(const planWaitsView& v, Time now) {
  if (!v.why.empty()) return "\nThe plan steps waiting on you could not be read: " + v.why + "\n";
  if (v.steps.empty()) return "";
  TabWriter tw(nullptr);
  for (const planWaitsView::Step& s : v.steps) {
    const std::string verb = s.kind == "gate" ? "kesh plan answer " + s.id + " <approve|revise|stop>"
                                              : "kesh plan supply " + s.id + " <path-or-link>";
    tw.Write("  " + s.id + "\t" + s.kind + "\t" + Ellipsis(s.words, 52) + "\t" + verb + "\t" +
             (s.since ? WorkAge(static_cast<int64_t>((now - *s.since) / kSecond)) : std::string()) + "\n");
  }
  return "\nPlan steps waiting on you\n" + tw.Take();
}

void boardExtrasFor(const config::Config& cfg, mirelQueueView& mirel, boardSlotsView& slots, planWaitsView* waits) {
  mirel = {};
  slots = {};
  if (waits != nullptr) *waits = {};
  Result<std::unique_ptr<work::SQLite>> opened = workbridge::OpenWorkStoreReadOnly(cfg);
  if (!opened) {
    if (AsRefusal(opened.error()) == nullptr) mirel.why = worktool::workErrorText(opened.error());
    return;
  }
  if (!*opened) return;
  work::SQLite& store = **opened;
  workbridge::BoardExtrasReads reads = localExtrasReads(store, cfg.StateDir);
  if (waits == nullptr) reads.plans = nullptr;
  // No read of the extras takes a deadline (the store's busy timeout
  // bounds each): a timeout here would only start the clock's thread.
  workbridge::BoardExtras x = workbridge::ReadBoardExtras(Context::Background(), reads);
  (void)store.core().Close();
  // The daemon's answer crosses the socket as JSON: the record read here
  // takes the same way through the codec (a byte that is not UTF-8 becomes
  // U+FFFD in both), so the two ways print the same board.
  if (Result<std::string> encoded = json::Encode(x)) {
    if (Result<workbridge::BoardExtras> decoded = json::Decode<workbridge::BoardExtras>(*encoded))
      x = std::move(*decoded);
  }
  extrasViews(x, mirel, slots, waits);
}

namespace {

// The board's builders read the whole topic records and the board's own
// (boardread/board.h) alike: the two share their members' names.
// Since when a task has stood where it stands; a time to the whole second:
// the topic's times cross the socket in whole seconds, and a board built in
// this process counts its ages from the same instants as the daemon's.
template <class Task>
Time standingSince(const Task& t, Time now) {
  if (t.standing && t.standing->since) return ::kesh::Truncate(*t.standing->since, kSecond);
  if (t.created_at && *t.created_at != Time{}) return ::kesh::Truncate(*t.created_at, kSecond);
  return now - t.age_s * kSecond;
}

// What a row the topic sent without its standing carries for judging one:
// its state and, where the row has them, its attempts.
work::StandingFacts rowStandingFacts(const wire::WorkTask& t) {
  work::StandingFacts f;
  f.State = t.state;
  f.Attempts.reserve(t.attempts.size());
  for (const wire::WorkAttempt& a : t.attempts) {
    work::Attempt at;
    at.TaskID = t.id;
    at.N = a.n;
    at.Session = a.session;
    at.StartedAt = a.opened;
    at.EndedAt = a.closed;
    at.Outcome = a.closing;
    at.CheckpointPath = a.checkpoint;
    at.EndedBy = a.ended_by;
    f.Attempts.push_back(std::move(at));
  }
  return f;
}

work::StandingFacts rowStandingFacts(const boardread::BoardTask& t) {
  work::StandingFacts f;
  f.State = std::string(t.state);
  return f;
}

// The word of a task's standing: a view of the task's own text, or of
// room. A row without its standing (the topic built without the daemon's
// judgement of it) is judged here by the same judgement the daemon's rows
// take their words from, so no path shows a stored name ("active") where
// the other says "in hand"; the judged word is kept in room.
template <class Task>
std::string_view standingWordOf(const Task& t, std::string& room) {
  if (t.standing) return t.standing->word;
  room = work::TaskStanding(std::nullopt, rowStandingFacts(t)).word;
  return room;
}

// The reason of a task's standing, written over out (empty for none).
template <class Task, class Agent>
void standingReasonOf(const Task& t, const Agent& a, std::string& out) {
  out.clear();
  if (t.standing) {
    out = t.standing->line;
    return;
  }
  for (const auto& q : a.questions) {
    if (q.task == t.id) {
      out = q.question;
      return;
    }
  }
  if (!t.reserved_for.empty()) {
    out = "held for ";
    out += t.reserved_for;
  }
}

// The word and the reason of a task's standing; the age is left to the
// caller.
template <class Task, class Agent>
void standingWordsOf(const Task& t, const Agent& a, standingWords& out) {
  std::string room;
  out.word = standingWordOf(t, room);
  standingReasonOf(t, a, out.reason);
}

template <class Task, class Agent>
standingWords standingOf(const Task& t, const Agent& a, Time now) {
  standingWords out;
  out.age = HumanAge(now - standingSince(t, now));
  standingWordsOf(t, a, out);
  return out;
}

template <class Agent>
std::string workLineOf(const Agent& a) {
  if (a.tasks.empty()) return "no open work";
  std::string s = !a.queue_summary.empty() ? std::string(a.queue_summary)
                                           : worktool::workCount(static_cast<int64_t>(a.tasks.size()), "task") + " open";
  if (a.piling_up) s += " — piling up";
  if (!a.capacity.empty() && a.capacity != "available") {
    s += " — ";
    s += a.capacity;
    if (!a.capacity_conflict.empty()) {
      s += " (";
      s += a.capacity_conflict;
      s += ")";
    }
  }
  return s;
}

}  // namespace

standingWords taskStanding(const wire::WorkTask& t, const wire::WorkAgent& a, Time now) {
  return standingOf(t, a, now);
}

std::string agentWorkLine(const wire::WorkAgent& a) { return workLineOf(a); }

std::string mirelQueueBlock(const mirelQueueView& v, Time now) {
  if (!v.why.empty()) return "\nThe items waiting for mirel to sort could not be read: " + v.why + "\n";
  if (v.items.empty()) return "";
  TabWriter tw(nullptr);
  for (const work::MirelItem& it : v.items) {
    const std::string age = WorkAge(static_cast<int64_t>((now - it.CreatedAt) / kSecond));
    if (it.Kind == "folded_step") {
      tw.Write("  " + it.From + " — folded into " + it.FoldedInto + ", waits on Mirel to settle it\t" +
               Ellipsis(it.Title, 52) + "\t" + age + "\n");
    } else {
      tw.Write("  " + it.ID + "\t" + Ellipsis(it.Title, 52) + "\tfor " + it.Assignment + "\tfiled from " +
               it.From + " by " + (it.FiledByAgent.empty() ? std::string("an ad-hoc session") : it.FiledByAgent) +
               "\t" + age + "\n");
    }
  }
  return "\nFor mirel to sort\n" + tw.Take();
}

std::string slotsBlock(const boardSlotsView& v, Time now) {
  if (v.view.Held.empty()) return "";
  std::string out = "\nWorker slots: " +
                    work::SlotCountWords(static_cast<int>(v.view.Held.size()), v.view.Limit, v.repoLimit) + "\n";
  TabWriter tw(nullptr);
  for (const work::Slot& s : v.view.Held) {
    std::string helper = s.Helper.empty() ? std::string("not named yet") : s.Helper;
    if (auto it = v.types.find(s.ID); it != v.types.end() && !it->second.empty())
      helper += " (" + it->second + ")";
    tw.Write("  " + s.ID + "\t" + (TrimSpace(s.Agent).empty() ? std::string("an unnamed session") : s.Agent) +
             " · " + s.Session + "\t" + work::SlotRepositoryWords(s.Repository) + "\t" + helper + "\tsince " +
             work::ClockWordsOn(s.ReservedAt, now) + "\n");
  }
  out += tw.Take();
  if (!v.note.empty()) out += "  " + v.note + "\n";
  return out;
}

namespace {

bool answeredOf(const wire::Question& q) { return q.answer.has_value(); }
bool answeredOf(const boardread::BoardQuestion& q) { return q.answered; }

// The head: the counts, the items for mirel among them, and the board's note.
template <class Work>
std::string boardHeadOf(const Work& w, const mirelQueueView& mirel) {
  using Agent = typename decltype(w.agents)::value_type;
  int64_t open = 0, waiting = 0;
  for (const Agent& a : w.agents) {
    open += static_cast<int64_t>(a.tasks.size());
    // An answered question stays on the agent until it takes it up, but
    // nobody waits on a person for it any more.
    for (const auto& q : a.questions) waiting += answeredOf(q) ? 0 : 1;
  }
  std::string out = "WORK · " + worktool::workCount(open, "task") + " open";
  if (waiting > 0) out += " · " + worktool::workCount(waiting, "task") + " waiting on a person";
  if (!mirel.items.empty()) out += " · " + std::to_string(mirel.items.size()) + " for mirel";
  out += "\n\n";
  if (!w.note.empty()) out += VisibleControls(w.note, true) + "\n\n";
  return out;
}

// After the tables: the items for mirel and the held slots; a board with no
// agent says so first, unless something else stands in its place.
// The plan steps waiting on the owner come first, beside the questions in
// the tables.
template <class Work>
std::string boardTailOf(const Work& w, const mirelQueueView& mirel, const boardSlotsView& slots, Time now,
                        const planWaitsView& waits) {
  std::string out;
  if (w.agents.empty() && w.note.empty() && mirel.items.empty() && waits.steps.empty())
    out =
        "No agent has open work. Work appears here when an agent creates some —\n"
        "nobody creates it from a terminal, by design.\n";
  AppendVisibleControls(out, planWaitsBlock(waits, now) + mirelQueueBlock(mirel, now) + slotsBlock(slots, now),
                        true);
  return out;
}

// The task table and the agents' lines, appended to text; nothing for a
// board with no agent. They need nothing from work.db.
template <class Work>
void appendBoardTablesOf(std::string& text, const Work& w, Time now, termView view) {
  using Agent = typename decltype(w.agents)::value_type;
  if (w.agents.empty()) return;
  size_t open = 0;
  for (const Agent& a : w.agents) open += a.tasks.size();
  std::vector<const Agent*> agents;
  agents.reserve(w.agents.size());
  for (const Agent& a : w.agents) agents.push_back(&a);
  std::stable_sort(agents.begin(), agents.end(),
                   [](const Agent* x, const Agent* y) { return x->agent < y->agent; });
  // Every task row has the same cells and none holds a tab or line feed
  // (each field's controls are written visibly), so the rows are handed to
  // the tab layout already split: their cells are made once, in the agents'
  // order, and only the rows' order is sorted, by their words.
  const size_t rows = open;
  const size_t ncells = 3 + (view.cols >= 80 ? 1 : 0) + (view.cols >= 100 ? 1 : 0);
  TabWriter::Rows table(ncells);
  table.Reserve(rows, rows * (view.cols >= 100 ? 96 : 48));
  std::string& cells = table.Text();
  std::vector<uint8_t> ranks;
  ranks.reserve(rows);
  std::string reason;  // one task's at a time; its room kept from row to row
  std::string judged;  // likewise, a word judged here
  // A cell known to be ASCII (the usual one) is not passed over again to be
  // measured.
  const auto end = [&table](bool ascii) { ascii ? table.EndAsciiCell() : table.EndCell(); };
  for (const Agent* a : agents) {
    for (const auto& t : a->tasks) {
      const std::string_view word = standingWordOf(t, judged);
      ranks.push_back(boardWordRank(word));
      // Titles and reasons are agents' words: each field's control
      // characters are written visibly; the colour around the word is the
      // board's own.
      end(AppendVisibleControls(cells, t.id));
      const std::string_view colour = view.colour ? wordColour(word) : std::string_view();
      cells += colour;
      const bool word_ascii = AppendVisibleControls(cells, word);
      if (!colour.empty()) cells += kColourEnd;
      end(word_ascii);
      if (view.cols >= 80) {
        standingReasonOf(t, *a, reason);
        end(reason.empty() || AppendVisibleControls(cells, Ellipsis(reason, 52)));
      }
      AppendHumanAge(cells, now - standingSince(t, now));
      table.EndAsciiCell();
      if (view.cols >= 100) end(AppendVisibleControls(cells, t.title));
    }
  }
  // The rows in their words' order, each word's rows as made: a counting
  // sort, as there are only so many ranks.
  constexpr size_t kRanks = std::size(kBoardWords) + 1;
  std::array<uint32_t, kRanks + 1> first{};
  for (const uint8_t r : ranks) ++first[r + 1];
  for (size_t r = 1; r <= kRanks; ++r) first[r] += first[r - 1];
  std::vector<uint32_t> order(ranks.size());
  for (uint32_t i = 0; i < ranks.size(); ++i) order[first[ranks[i]]++] = i;
  text.reserve(text.size() + table.LaidOutSize() + 1 + 64 * (agents.size() + 1) + 256);
  table.AppendTo(text, order);
  text += "\n";
  TabWriter ta(nullptr);
  for (const Agent* a : agents)
    ta.Write(VisibleControls(a->agent) + "\t" + VisibleControls(workLineOf(*a)) + "\n");
  text += ta.Take();
}

template <class Work>
std::string boardTextOf(const Work& w, const mirelQueueView& mirel, const boardSlotsView& slots, Time now,
                        termView view, const planWaitsView& waits) {
  std::string text = boardHeadOf(w, mirel);
  appendBoardTablesOf(text, w, now, view);
  text += boardTailOf(w, mirel, slots, now, waits);
  return text;
}

}  // namespace

std::string workBoardText(const wire::Work& w, const mirelQueueView& mirel, const boardSlotsView& slots,
                          Time now, termView view, const planWaitsView& waits) {
  return boardTextOf(w, mirel, slots, now, view, waits);
}

std::string workBoardText(const boardread::BoardWork& w, const mirelQueueView& mirel, const boardSlotsView& slots,
                          Time now, termView view, const planWaitsView& waits) {
  return boardTextOf(w, mirel, slots, now, view, waits);
}

std::string workBoardHead(const boardread::BoardWork& w, const mirelQueueView& mirel) {
  return boardHeadOf(w, mirel);
}

void appendWorkBoardTables(std::string& text, const boardread::BoardWork& w, Time now, termView view) {
  appendBoardTablesOf(text, w, now, view);
}

std::string workBoardTail(const boardread::BoardWork& w, const mirelQueueView& mirel, const boardSlotsView& slots,
                          Time now, const planWaitsView& waits) {
  return boardTailOf(w, mirel, slots, now, waits);
}

std::string preparedByLabel(const work::HumanRequest& q) {
  if (q.PreparedBy.empty()) return "prepared by Mirel";
  if (q.PreparedReading <= 0) return "prepared by " + q.PreparedBy;
  return "prepared by " + q.PreparedBy + " (reading R-" + std::to_string(q.PreparedReading) + ")";
}

namespace {

// One usage form: the form, then its explanation from column 33, wrapped.
void workUsageForm(std::string& out, std::string_view form, std::string_view second, std::string_view text) {
  constexpr size_t kColumn = 32;
  constexpr size_t kWidth = 80;
  std::vector<std::string> lines;
  std::string cur;
  for (const std::string& word : Fields(text)) {
    if (!cur.empty() && kColumn + RuneCount(cur) + 1 + RuneCount(word) > kWidth) {
      lines.push_back(cur);
      cur.clear();
    }
    if (!cur.empty()) cur += ' ';
    cur += word;
  }
  if (!cur.empty()) lines.push_back(cur);
  std::vector<std::string> heads = {"  " + std::string(form)};
  if (!second.empty()) heads.push_back("      " + std::string(second));
  size_t li = 0;
  for (size_t h = 0; h < heads.size(); ++h) {
    std::string line = heads[h];
    const bool last_head = h + 1 == heads.size();
    // Only the last head line carries the first explanation line; a head
    // too long for the column puts it below.
    if (last_head && RuneCount(line) < kColumn && li < lines.size()) {
      line += std::string(kColumn - RuneCount(line), ' ') + lines[li++];
    }
    out += line + "\n";
  }
  for (; li < lines.size(); ++li) out += std::string(kColumn, ' ') + lines[li] + "\n";
}

std::string workUsageText() {
  std::string out;
  workUsageForm(out, "kesh work [--json]", "",
                "every open task, where it stands, why, and for how long; and what waits for mirel to sort; "
                "`--json` prints the work topic, as the daemon sends it, in the snapshot envelope; it carries no item for mirel and "
                "no worker slot, while the text lists the held slots too");
  workUsageForm(out, "kesh work show <id> [--all]", "", "one task in full: where it stands, progress, attempts");
  workUsageForm(out, "kesh work answer <id> \"<words>\"", "",
                "answer the question a task is waiting on; `--via` records which door the owner answered at, "
                "cli by default");
  workUsageForm(out, "kesh work answer <P-n/key> approve|revise|stop [words]", "",
                "answer a project plan's gate (the same as `kesh plan answer`)");
  workUsageForm(out, "kesh work fold <id>… --into <id>", "[--instruction \"<words>\"]",
                "end tasks as folded into the one whose work goes on; the instruction is recorded beside the "
                "fold; the terminal is the door");
  workUsageForm(out, "kesh work sweep", "", "suggest folds across the board (`kesh work sweep --help`)");
  workUsageForm(out, "kesh work backfill [--dry-run]", "",
                "place the tasks filed before a task had a repository");
  const std::string m(platform::kWords.this_machine);
  workUsageForm(out, "kesh work slots [--limit N]", "",
                m + "'s worker slots, its load, and whether a slot is free; `--limit` sets how many helpers " + m +
                    " runs at once (1–16); `--propose` prints the number setup proposes for " + m);
  out +=
      "\n"
      "  Work is CREATED by agents, through their `work` tool — never from here. The\n"
      "  owner's writes are the answer and the fold. An answer is stored on the task;\n"
      "  the task returns to ready and is held for the session that asked (the one\n"
      "  that still has the reasoning) until that session claims it or ends, and that\n"
      "  session is told the answer arrived. A fold ends tasks that are the same work\n"
      "  as another: what waited on them waits on it, and nothing is lost. A task a\n"
      "  project plan filed says which step it is, a task waiting on a plan's step\n"
      "  says which, and `kesh plan` is where the plan itself is read.\n";
  return out;
}

// Writes the parts to standard output in order, in as few calls as the
// pipe takes: false when any byte could not be written.
bool writeBoard(std::initializer_list<std::string_view> parts) {
  if (std::fflush(stdout) != 0) return false;
  std::array<iovec, 4> iov{};
  size_t n = 0;
  for (const std::string_view p : parts) {
    if (!p.empty() && n < iov.size()) iov[n++] = iovec{const_cast<char*>(p.data()), p.size()};
  }
  size_t at = 0;  // the first part not yet written whole
  while (at < n) {
    const ssize_t wrote = ::writev(STDOUT_FILENO, iov.data() + at, static_cast<int>(n - at));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    for (size_t left = static_cast<size_t>(wrote); left > 0;) {
      const size_t take = std::min(left, iov[at].iov_len);
      iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + take;
      iov[at].iov_len -= take;
      left -= take;
      if (iov[at].iov_len == 0) ++at;
    }
  }
  return true;
}

int boardWriteFailed() {
  Put(stderr, "kesh work: writing the board failed\n");
  return 1;
}

bool workAnyJSON(const std::vector<std::string>& args) {
  bool json = false;
  for (const std::string& a : args) IsJsonFlag(a, &json);
  return json;
}

constexpr std::string_view kBoardExtrasRequestID = "cli-board-1";

// The extras read from work.db by this process; a throw from the read is
// the mirel view's reason, the rest empty.
void localExtras(const config::Config& cfg, mirelQueueView& mirel, boardSlotsView& slots, planWaitsView& waits) {
  try {
    boardExtrasFor(cfg, mirel, slots, &waits);
  } catch (const std::exception& e) {
    mirel = {};
    slots = {};
    waits = {};
    mirel.why = e.what();
  }
}

}  // namespace

void workUsage(std::FILE* out) { Put(out, workUsageText()); }

int runWorkList(const std::vector<std::string>& args) {
  const bool as_json = workAnyJSON(args);
  if (StopAfterParse()) return 0;
  const config::Config cfg = config::Load();
  auto unreadable = [] {
    Put(stderr,
        "Kesh cannot read this machine's work store.\n"
        "`kesh health` will show the same failure with its reason.\n");
    return 1;
  };
  if (as_json) {
    WorkRead read = WorkTopicSnapshotWhy(cfg.Socket);
    std::optional<wire::Work> work = std::move(read.work);
    if (work && read.behind) Put(stderr, std::string(kBoardMayBeBehind));
    if (!work) {
      if (std::optional<wire::Snapshot> snap = LocalSnapshot()) {
        if (const wire::Work* w = snap->Get<wire::Work>()) work = *w;
      }
    }
    if (!work) return unreadable();
    // The daemon's topic is as old as its last build: its ages are counted
    // at this read, as the text board counts them, and at the envelope's time.
    const Time at = Now();
    topics::work::ageWorkAt(*work, at);
    // The topic in the envelope every verb that shows a topic prints.
    Result<std::string> data = json::Encode(*work, VerbJSONOptions());
    if (!data) {
      Put(stderr, "kesh work: " + data.error().text() + "\n");
      return 1;
    }
    Result<std::string> doc =
        json::Encode(TopicEnvelope(wire::Work::kTopic, json::Raw::Trusted(std::move(*data)), at), EmitOptions());
    if (!doc) {
      Put(stderr, "kesh work: " + doc.error().text() + "\n");
      return 1;
    }
    *doc += "\n";
    if (std::fwrite(doc->data(), 1, doc->size(), stdout) != doc->size() || std::fflush(stdout) != 0) {
      Put(stderr, "kesh work: writing the work topic failed\n");
      return 1;
    }
    return 0;
  }
  // The heap keeps the board's large buffers (the program's start tunes it
  // for this verb: kesh/heap.cpp).
  // With a daemon, the board and its extras both come from it, on one
  // connection: the verb opens no store. Of the daemon's topic only the
  // members the board shows are read.
  mirelQueueView mirel;
  boardSlotsView slots;
  planWaitsView waits;
  std::optional<workbridge::BoardExtras> extras;
  BoardAside aside;
  {
    topics::work::WorkBoardExtrasRequest req;
    req.request_id = std::string(kBoardExtrasRequestID);
    if (Result<std::string> line = json::Encode(req)) aside.line = std::move(*line);
  }
  const std::string result_head = "{\"type\":\"" + std::string(topics::work::kWorkBoardExtrasResultType) + "\"";
  aside.take = [&](std::string_view line) {
    // An error line answers the request too: a daemon that does not know
    // it, or one that refused it; the verb then reads work.db itself.
    if (line.starts_with(R"({"type":"error")")) return true;
    if (!line.starts_with(result_head)) return false;
    Result<topics::work::WorkBoardExtrasResult> r = json::Decode<topics::work::WorkBoardExtrasResult>(line);
    if (r && r->request_id == kBoardExtrasRequestID && r->status == "ok" && r->extras) extras = std::move(r->extras);
    return true;
  };
  BoardRead read = WorkBoardFromDaemon(cfg.Socket, {}, aside.line.empty() ? nullptr : &aside);
  std::optional<boardread::BoardWork> board = std::move(read.board);
  if (board && read.behind) Put(stderr, std::string(kBoardMayBeBehind));
  if (board) {
    if (extras) {
      extrasViews(*extras, mirel, slots, &waits);
    } else {
      localExtras(cfg, mirel, slots, waits);
    }
    const Time now = Now();
    std::string tables;
    appendWorkBoardTables(tables, *board, now, stdoutView());
    const std::string head = workBoardHead(*board, mirel);
    const std::string tail = workBoardTail(*board, mirel, slots, now, waits);
    return writeBoard({head, tables, tail}) ? 0 : boardWriteFailed();
  }
  // The topic built here is whole, and its build may change what the
  // extras read: they are read after it.
  std::optional<wire::Snapshot> local = LocalSnapshot();
  const wire::Work* work = local ? local->Get<wire::Work>() : nullptr;
  if (work == nullptr) return unreadable();
  localExtras(cfg, mirel, slots, waits);
  return writeBoard({workBoardText(*work, mirel, slots, Now(), stdoutView(), waits)}) ? 0 : boardWriteFailed();
}

int RunWork(const std::vector<std::string>& args) {
  if (args.empty()) return runWorkList(args);
  const std::string& first = args[0];
  if (IsJsonFlag(first) || first == "list" || first == "ls") return runWorkList(args);
  if (first == "-h" || first == "help" || first == "-help" || first == "--help") {
    workUsage(stdout);
    return 0;
  }
  if (first == "show") {
    std::optional<workShowArgs> parsed = parseWorkShow({args.begin() + 1, args.end()});
    if (!parsed) {
      Put(stderr, "kesh work show <id> [--all] [--ascii] [--json]\n");
      return 2;
    }
    if (StopAfterParse()) return 0;
    // The board names plans, their steps and explorations beside tasks;
    // each is shown by the verb that owns it.
    const std::string id(TrimSpace(parsed->id));
    if (work::IsPlanID(id) || work::SplitStepID(id).ok) return runPlanShow(id, stdout, stderr, parsed->json);
    if (work::IsExplorationID(id)) {
      std::vector<std::string> show = {"show", id};
      if (parsed->json) show.push_back("--json");
      return runExploreTo(show, stdout, stderr);
    }
    return runWorkShow(*parsed);
  }
  if (first == "answer") {
    const workAnswerArgs a = parseWorkAnswerArgs({args.begin() + 1, args.end()});
    if (!a.unknownFlag.empty()) return RefuseFlag(stderr, "work answer", a.unknownFlag);
    if (!a.refusal.empty()) {
      Put(stderr, VerbRefusal("kesh work answer", a.refusal));
      return 2;
    }
    if (StopAfterParse()) return 0;
    return runWorkAnswer(a.id, a.words, a.door, stdout, stderr);
  }
  if (first == "fold") {
    const workFoldArgs f = parseWorkFoldArgs({args.begin() + 1, args.end()});
    if (!f.unknownFlag.empty()) return RefuseFlag(stderr, "work fold", f.unknownFlag);
    if (!f.refusal.empty()) {
      Put(stderr, VerbRefusal("kesh work fold", f.refusal));
      return 2;
    }
    if (StopAfterParse()) return 0;
    return runWorkFold(f.req, stdout, stderr);
  }
  if (first == "backfill") return runWorkBackfill({args.begin() + 1, args.end()});
  if (first == "sweep") return runWorkSweep({args.begin() + 1, args.end()});
  if (first == "slots") return runWorkSlots({args.begin() + 1, args.end()}, stdout, stderr);
  if (first.starts_with("P-")) {
    Put(stderr, "kesh work: " + first + " is a project plan id, not a verb — did you mean `kesh plan show " +
                    first + "`?\n");
    return 2;
  }
  if (first.starts_with("T-")) {
    Put(stderr, "kesh work: " + first + " is a task id, not a verb — did you mean `kesh work show " + first +
                    "`?\n");
    return 2;
  }
  workUsage(stderr);
  return 2;
}

}  // namespace kesh::cli
