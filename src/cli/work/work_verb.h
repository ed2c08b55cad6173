#pragma once
// `kesh work`: the owner's board of the machine's work (every open task of
// every agent, where it stands, why and for how long; what waits for mirel
// to sort; the held worker slots) and the dispatcher of the other `kesh work`
// sub-verbs. The tasks come from the work topic (the daemon's, else one
// built in this process); the extras (the items for mirel, the held slots,
// the plan steps waiting on the owner) from the daemon's store on the same
// connection, else from work.db read-only (workbridge/board_extras.h).
// Nothing here writes. The text builders are pure and safe for concurrent
// use.

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "boardread/board.h"
#include "wire/topics_work.h"
#include "workbridge/board_extras.h"
#include "work/core/records.h"
#include "work/tasks/slots.h"

namespace kesh::config {
struct Config;
}
namespace kesh::work {
class SQLite;
}

namespace kesh::cli {

// Said on standard error when the daemon answered with its last board
// because it could not catch up with the stores in time.
inline constexpr std::string_view kBoardMayBeBehind =
    "kesh work: the daemon did not catch up with the latest writes in time; the board may be behind them.\n";

// The width and colouring of the board's output.
struct termView {
  int cols = 200;
  bool colour = false;
};
// Used when the width is not known: 200 columns, no colour.
termView wideView();
// The view of standard output: its width and colour when it is a terminal.
termView stdoutView();

// mirel's items to sort, or why they could not be read.
struct mirelQueueView {
  std::vector<work::MirelItem> items;
  std::string why;
};

// The board's held slots: the store's view, the helpers' sub-agent type
// names by slot id, the current repository's own limit (0 for none) and its
// settings' note.
struct boardSlotsView {
  work::SlotsView view;
  std::map<std::string, std::string> types;
  int repoLimit = 0;
  std::string note;
};

struct standingWords {
  std::string word;
  std::string reason;
  std::string age;
};


// The plan steps waiting on the owner, every repository's: gates to answer
// and handoffs to supply, the newest plan first and each plan's in step
// order; why says what could not be read.
struct planWaitsView {
  // The daemon's answer carries the same record: one shape for both reads.
  using Step = workbridge::BoardPlanWait;
  std::vector<Step> steps;
  std::string why;
};

// The extras read from work.db in this process: the views empty after a
// refusal to open; the mirel view's why for any other failure to open.
// waits, when given, gets the plan steps waiting on the owner.
void boardExtrasFor(const config::Config& cfg, mirelQueueView& mirel, boardSlotsView& slots,
                    planWaitsView* waits = nullptr);
mirelQueueView mirelQueueFrom(work::SQLite& store);
boardSlotsView slotsFrom(work::SQLite& store, const std::string& state_dir);
planWaitsView planWaitsFrom(work::SQLite& store);
// The block that lists them with the verb that answers each; "" for none.
std::string planWaitsBlock(const planWaitsView& v, Time now);

std::string workBoardText(const wire::Work& w, const mirelQueueView& mirel,
                          const boardSlotsView& slots, Time now, termView view, const planWaitsView& waits = {});
// The same text from the members the board shows.
std::string workBoardText(const boardread::BoardWork& w, const mirelQueueView& mirel,
                          const boardSlotsView& slots, Time now, termView view, const planWaitsView& waits = {});
// The same text in three parts, for a caller that lays out the tables
// before the extras are read: the head, then the task table and the agents'
// lines (appended; nothing for a board with no agent), then the rest.
std::string workBoardHead(const boardread::BoardWork& w, const mirelQueueView& mirel);
void appendWorkBoardTables(std::string& text, const boardread::BoardWork& w, Time now, termView view);
std::string workBoardTail(const boardread::BoardWork& w, const mirelQueueView& mirel,
                          const boardSlotsView& slots, Time now, const planWaitsView& waits = {});
standingWords taskStanding(const wire::WorkTask& t, const wire::WorkAgent& a, Time now);
std::string agentWorkLine(const wire::WorkAgent& a);
std::string mirelQueueBlock(const mirelQueueView& v, Time now);
std::string slotsBlock(const boardSlotsView& v, Time now);
// Who prepared a question's reading, in words.
std::string preparedByLabel(const work::HumanRequest& q);

void workUsage(std::FILE* out);
// The board, or with --json the work topic. 0, or 1 when no topic reads.
int runWorkList(const std::vector<std::string>& args);
// The dispatcher: the words after `work`; the exit code.
int RunWork(const std::vector<std::string>& args);

}  // namespace kesh::cli
