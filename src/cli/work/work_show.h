#pragma once
// `kesh work show <id> [--all] [--ascii]`: one task in full, read from the
// machine's work store (so it works without a daemon), with where it stands
// asked of the running daemon and, when the daemon cannot say, worked out
// from the store alone. Writes nothing of its own.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/time.h"
#include "forge/notices.h"
#include "cli/work/work_sections.h"
#include "work/core/detail.h"
#include "work/mirror/issue_mirror.h"
#include "work/core/records.h"

namespace kesh::cli {

struct workShowArgs {
  std::string id;
  bool all = false;
  bool ascii = false;
  bool json = false;  // the task's record as one JSON document
};

// The id (taken as typed, even when it begins with "-"), then only --all,
// --ascii and --json in any order, each any number of times; none otherwise.
std::optional<workShowArgs> parseWorkShow(const std::vector<std::string>& args);

// The one operation of the store the standing needs.
class detailReader {
 public:
  virtual ~detailReader() = default;
  [[nodiscard]] virtual Result<work::Detail> ReadDetail(const Context& ctx, std::string_view id) = 0;
};

// The bounds of the daemon exchanges; tests shorten them.
struct workShowBounds {
  Duration detail = 5 * kSecond;
  Duration runs = 5 * kSecond;
  Duration local = 5 * kSecond;
};

// The daemon's detail, or none and the reason.
std::pair<std::optional<work::Detail>, std::string> workDetailFromDaemon(const std::string& socket,
                                                                         const std::string& id,
                                                                         const workShowBounds& b = {});
// The standing, detail, why and run; reader may be null.
showStanding showStandingFor(const std::string& socket, detailReader* reader, const std::string& id,
                             const workShowBounds& b = {});

std::string workShowTextStanding(Time now, const std::optional<outputs::Notices>& notices,
                                 const work::TaskDetail& d, const showStanding& s);
std::string workStartsLines(const std::vector<work::Slot>& starts, bool read, Time now);
std::string workToldLine(std::string_view assignment, Time now, const std::optional<outputs::Notices>& notices,
                         const work::HumanRequest& q);
// 0 held, 1 given (with when), 2 expired, 3 gone.
std::pair<int, Time> answerNoticeFate(const std::optional<outputs::Notices>& notices, Time now,
                                      const work::HumanRequest& q);
std::string lapsedLine(const std::optional<Time>& judged);
// A task's state or an attempt's outcome as the terminal says it: the
// board's words where it has them ("waiting_for_human" is "waiting on you",
// "active" "in hand", "asked_human" "asked you"), else the name with its
// underscores as blanks. --json keeps the names.
std::string taskStateWords(std::string_view state);
std::string workIssueLine(const work::IssueLink& link);
// One line per non-empty part of the reading, each begun with lead.
std::string preparedLines(const work::QuestionPrepared& p, std::string_view lead);

// The exit code.
int runWorkShow(const workShowArgs& args);

}  // namespace kesh::cli
