#pragma once
// The board puller: per team this machine is on, the last board the team
// service returned (re-admitted by this machine's guard and merged per
// person) and what became of the last attempt to get one: arrived, refused
// by the service, refused here, or the service out of reach. It also says
// when a team's board is due to be pulled again (a pull is a check-in). The
// team runner reports each check-in outcome here; the team page and
// team-cache.json read the entries.
//
// Threads: every method takes the puller's own mutex for its whole body
// (admission and merge included, so a reader never sees a half-made entry)
// and calls nothing outside the team page's pure functions while holding
// it. Stored boards are never changed once stored; readers get copies of
// entries that share the immutable boards. Safe for concurrent use. In the
// team runner's lock order the puller's mutex comes after the runner's.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json_read.h"
#include "base/time.h"
#include "team/board.h"
#include "team/cache.h"
#include "team/pulled/gone.h"
#include "team/pulled/plan_reader.h"
#include "base/sync/mutex.h"

namespace kesh::team {

// The selected team's board is pulled this often, any other team's board
// this often; each counts as due kCadenceSlack early (sender.h).
inline constexpr Duration kPullSelected = std::chrono::seconds(15);
inline constexpr Duration kPullOther = std::chrono::seconds(60);

// One team's entry.
struct Cached {
  // The last board as this machine's guard admitted it, and the same board
  // merged per person, which holds the admitted board's very record of each
  // person the merge leaves as it was; both absent until a board arrives
  // or is restored.
  std::shared_ptr<const team::Board> board;
  std::shared_ptr<const team::Board> merged;
  Time at;              // when board arrived
  bool frozen = false;  // the last attempt found the service unreachable
  std::string sentence;  // the service's refusal of the last attempt
  std::string local;     // this machine's own refusal of the last attempt
  Time pulled_at;        // the last attempt, as the caller dated it; zero after a restore
  std::vector<gonePlan> gone;  // teammates' plans no longer sent, for a while
};

class Puller final : public boardKeeper {
 public:
  Puller() = default;
  Puller(const Puller&) = delete;
  Puller& operator=(const Puller&) = delete;

  // Never pulled, or restored and not pulled since: due. Otherwise due once
  // kPullSelected (the selected team) or kPullOther, less the slack, passed
  // since the last attempt.
  bool Due(std::string_view team, std::string_view selected, Time now) const;
  // A check-in's board: admitted, merged, the gone plans worked out against
  // the previous board; the entry replaced, clearing any refusal or freeze.
  // The board is taken whole: admission works on it in place, so the
  // entry holds the one admitted copy and the merged board beside it,
  // which shares every person (and summary) the merge leaves as it was.
  // A machine report whose very text the board shares with the previous
  // one (decoded beside it, pulled/prior.h) keeps what admission made of it.
  void Arrived(std::string_view team, Time now, team::Board board);
  // The same under the board's intake budget, which its decode charged and
  // its admission goes on charging: once spent, the board is refused whole
  // (kErrBoardTooHeavy) and the entry is left as it was, for the caller to
  // say why (RefusedHere).
  [[nodiscard]] Status Arrived(std::string_view team, Time now, team::Board board, json::DecodeBudget& budget);
  // The service could not be reached: the board is kept and frozen.
  void Unreachable(std::string_view team, Time now);
  // The service refused: its sentence shown, the freeze cleared, the board kept.
  void Refused(std::string_view team, std::string sentence, Time now);
  // This machine refused: its sentence shown; freeze, sentence and board kept.
  void RefusedHere(std::string_view team, std::string sentence, Time now);
  // The team's admitted board; null when none.
  std::shared_ptr<const team::Board> Admitted(std::string_view team) const;
  // A copy of the team's entry, and whether there is one.
  std::pair<Cached, bool> Board(std::string_view team) const;
  // Drops the team's entry; nothing for an unknown team.
  void Forget(std::string_view team);

  // boardKeeper: an entry read from team-cache.json, re-admitted, marked and
  // merged, due at once; and the entry as the cache saves it.
  void restore(const std::string& team, const withheldLists& withheld,
               boardEntry entry) override;
  std::optional<boardEntry> Entry(const std::string& team) const override;

 private:
  Status arrived(std::string_view team, Time now, team::Board board, json::DecodeBudget* budget);
  Cached& entryLocked(std::string_view team) KESH_REQUIRES(mu_);
  mutable kesh::Mutex mu_;
  std::map<std::string, Cached, std::less<>> cached_ KESH_GUARDED_BY(mu_);
};

// Marks withheld again each root task of a person's summary whose summary
// text is empty and whose id the lists hold under the person's key (person
// id, else login); a person so marked loses their summary's mark, so a later
// pull does not take the marked summary as its text's. Nothing for no board
// or empty lists.
void markWithheld(team::Board* board, const withheldLists& withheld);

}  // namespace kesh::team
