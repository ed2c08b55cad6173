#pragma once
// The machine side of teams in one object: the team state of team.json and
// everything kept in memory about teams between passes (what was last
// checked in, each team's board, the sign-in flow, the overview writer, the
// plan-copy uploader, the invitations and candidates, whether the service
// is reachable, and a memo of each team's last built summary). The daemon
// calls Tick every 5 s; its team verbs and topics call the rest. Each
// `team` verb makes a runner of its own over the same state folder; runners
// meet only through team.json (re-read when its modification time or size
// moved) and team-cache.json.
//
// Threads: every method may be called from any thread; Tick one pass at a
// time. The runner's mutex guards its own fields only and is never held
// across a call to the team service, to gather, to Build, or into the
// sender, puller, overview writer or uploader. Lock order: the runner's
// mutex before the puller's; the sender, the sign-in flow, the overview
// writer and the uploader each have a leaf lock of their own. An Update
// callback runs under the runner's lock and must not call the runner.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/hash.h"
#include "base/line_sink.h"
#include "base/time.h"
#include "team/board.h"
#include "team/client.h"
#include "team/login.h"
#include "team/mo.h"
#include "team/overviews.h"
#include "team/topic_inputs.h"
#include "team/plan_detail.h"
#include "team/plan_copies.h"
#include "team/puller.h"
#include "team/sender.h"
#include "team/state.h"
#include "team/summary.h"
#include "base/sync/mutex.h"

namespace kesh::outputs {
struct Person;  // outputs/row_people.h
}  // namespace kesh::outputs

namespace kesh::team {

// Invitations are asked for at most this often (less the slack).
inline constexpr Duration kInvitesEvery = std::chrono::seconds(60);
// After a refused check-in, a team's membership is asked for again at most
// this often.
inline constexpr Duration kMembershipEvery = std::chrono::seconds(60);

// Fills this machine's inputs for one pass; called at most once per pass.
using Gather = std::function<Inputs()>;

struct RunnerOptions {
  // Where the runner's "kesh: ..." lines go (each with its line feed);
  // none: standard error.
  LineSink log;
  // Paces the sign-in and dates overview calls; must outlive the runner.
  const Clock* clock = &SystemClock();
  // The outside work-ledger tool the runner's cache asks; empty members
  // are the real calls.
  MoTool mo;
  // The bound of one exchange with the service; zero: the client's 15 s.
  Duration client_timeout{};
};

class Runner {
 public:
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  ~Runner();

  // A deep copy of the team state, re-read first when team.json moved.
  team::State State() const;
  // Applies the change to the freshest state and writes team.json; the
  // write's error.
  Status Update(const StateChange& apply);

  team::Overviews& Overviews() { return overviews_; }
  team::Sender& Sender() { return sender_; }
  const team::Sender& Sender() const { return sender_; }
  team::Puller& Boards() { return puller_; }
  const team::Puller& Boards() const { return puller_; }
  team::Login& Login() { return login_; }

  // The teammates of the cached boards (login, name), each once ignoring
  // the letter case of the login, in first-seen order.
  std::vector<outputs::Person> People() const;
  // The service dialled at the state's address with its key; Dial's refusal.
  Result<team::Client> Client() const;

  // Signed in and the Solo switch off: the pass calls the service.
  bool WillCall() const;
  // The state's topic mode is "team".
  bool WillCheckIn() const;

  // One team pass (see runner.cpp): per team, build the summary when the
  // inputs or the membership moved, check it in when the sender or the
  // puller says so, adopt the board, upload the plan copies, and write
  // team-cache.json when anything moved. A ctx done between teams ends the
  // pass without a verdict and without a cache write.
  void Tick(const Context& ctx, Time now, const Gather& gather);

  // After a confirmed sign-in: the invitations at once.
  void InvitesOnConfirm(const Context& ctx);
  void RefreshInvites(std::vector<Invitation> invites);
  void SetCandidates(CandidateSet set);

  // The Solo/Team switch: only "solo" and "team"; anything else is refused
  // and nothing written.
  Status SetMode(std::string_view mode);
  // Selects a team by exact id (empty clears); one not on the list is
  // refused with NoSuchTeam.
  Status Select(std::string_view id);
  // Adds or replaces the team; a new team is selected when none is.
  Status Remember(const TeamRecord& record);
  // Drops the team, its last-sent record and its board; the first team
  // left becomes selected when it was; team-cache.json rewritten.
  Status Forget(std::string_view id);
  // Hides (hide) or shows again a teammate's plan row on the team's page:
  // a malformed row, a team this machine is not on (NoSuchTeam) and, to
  // hide, a row the team's section cannot draw are refused with nothing
  // written; showing a row not hidden writes nothing. Otherwise team.json's
  // write error, the state in memory keeping the change.
  Status HidePlan(std::string_view team, std::string_view row, bool hide, Time now);
  // The only-my-repositories switch of the plans section, written to
  // team.json (also when unchanged); the write's error.
  Status SetPlansMine(bool on);
  // Opens a teammate's plan row (login/machine/P-n) for the request id:
  // found on a cached board, its copy from the cache or the service (under
  // ctx), checked, and the detail built; every outcome is in the answer.
  PlanDetailAnswer TeamPlanDetail(const Context& ctx, std::string_view type,
                                  std::string_view request_id, std::string_view row, Time now);
  // The team a command means: by exact id or by name ignoring case; with
  // none named, the selected team, else the only one; else NoSuchTeam.
  Result<Membership> Resolve(std::string_view want) const;

  // Fills a team page's inputs under the runner's lock (the views borrowed
  // for the call) and hands them to build after unlocking; the views stay
  // valid while the runner lives.
  void TopicWith(Time now, std::optional<HereRemotes> here, PRStates prs,
                 std::vector<WorkspaceScope> workspaces, MeInputs me,
                 const std::function<void(const TopicInputs&)>& build) const;

  // Reachability: the last verdict and since when (zero before any).
  struct reach {
    bool reachable = false;
    Time since;
  };
  reach Reachable() const;
  std::string MachineID() const {
    kesh::MutexLock lock(mu_);
    return machine_id_;
  }
  // How many summaries were built (not served from the memo) so far.
  int64_t builds() const { return builds_.load(); }
  const std::string& StateDir() const { return state_dir_; }

 private:
  friend struct runnerProbe;  // tests: the tick's hide reconcile alone
  friend Result<std::unique_ptr<Runner>> NewRunner(const std::string& state_dir,
                                                   RunnerOptions options);
  Runner(std::string state_dir, RunnerOptions options);

  struct stateStamp {
    int64_t mod = 0;  // nanoseconds; zero when team.json cannot be examined
    int64_t size = 0;
    friend bool operator==(const stateStamp&, const stateStamp&) = default;
  };
  struct builtSummary {
    Sha256Digest key{};
    std::optional<Summary> sum;
    std::optional<Error> err;
  };
  enum class outcome { kNone, kReached, kUnreachable };
  struct turn {
    bool moved = false;
    outcome out = outcome::kNone;
  };

  stateStamp stampOf() const;
  void reloadLocked() const KESH_REQUIRES(mu_);
  Status saveLocked() KESH_REQUIRES(mu_);
  void tickInvites(const Context& ctx, const team::Client& client, Time now);
  turn tickTeam(const Context& ctx, const team::Client& client, Time now,
                const std::optional<Sha256Digest>& digest, const Membership& m,
                const team::State& st, const Inputs& in);
  Result<Summary> buildMemo(const std::optional<Sha256Digest>& digest, const Membership& m,
                            const Inputs& in, Time now);
  // The membership told by the service replaces the one held with its id
  // when they differ (team.json written), but for a name the team name
  // rule refuses (base/text/team_name.h): the held name stays, and the
  // note for the team's card is given. adoptLocked: caller holds mu_.
  std::optional<std::string> adopt(const std::optional<Membership>& told);
  void adoptMembership(const Membership& told);
  std::optional<std::string> adoptLocked(const Membership& told) KESH_REQUIRES(mu_);
  void refreshMembership(const Context& ctx, const team::Client& client, const Membership& m, Time now);
  void markReachable(bool ok, Time now);
  void log(const std::string& team, std::string_view name, std::string sentence);
  void writeLine(const std::string& line);
  // Hiding (hiding.cpp). drawn and hideReading: caller holds mu_.
  struct hideSets {
    std::map<std::string, bool, std::less<>> waits;  // on a board: waits on this person
    std::set<std::string, std::less<>> sent;        // only from offline machines
  };
  bool drawn(const Membership& m, std::string_view row) const KESH_REQUIRES(mu_);
  hideSets hideReading() const KESH_REQUIRES(mu_);
  bool hidesOwed(Time now);
  void reconcileHides(Time now);
  // Plan detail (plan_detail.cpp).
  struct foundRow {
    Membership team;
    sourcedPlan src;
  };
  std::optional<foundRow> findPlanRow(std::string_view row, const team::State& st) const;
  std::set<std::string> liveRows(const team::State& st) const;
  std::map<std::string, std::string> boardNames(std::string_view team) const;
  std::map<std::string, wire::PlanTaskRef> taskStates(std::string_view team, std::string_view login,
                                                      std::string_view machine) const;
  void saveCache();

  const std::string state_dir_;
  const RunnerOptions options_;

  mutable kesh::Mutex mu_;
  // Guarded by mu_ (reloaded from const reads, hence mutable).
  mutable std::unique_ptr<team::State> state_ KESH_GUARDED_BY(mu_);
  mutable stateStamp stamp_ KESH_GUARDED_BY(mu_);
  bool reachable_ KESH_GUARDED_BY(mu_) = false;
  Time since_ KESH_GUARDED_BY(mu_);
  std::vector<Invitation> invites_ KESH_GUARDED_BY(mu_);
  std::optional<CandidateSet> cands_ KESH_GUARDED_BY(mu_);
  std::map<std::string, std::string, std::less<>> said_ KESH_GUARDED_BY(mu_);
  Time invites_at_ KESH_GUARDED_BY(mu_);
  MoWitness witness_ KESH_GUARDED_BY(mu_);
  std::vector<MirroredIssue> issues_ KESH_GUARDED_BY(mu_);
  std::map<std::string, builtSummary, std::less<>> built_ KESH_GUARDED_BY(mu_);
  std::map<std::string, Time, std::less<>> hide_off_ KESH_GUARDED_BY(mu_);
  bool hides_moved_ KESH_GUARDED_BY(mu_) = false;
  // When each team's membership was last asked for after a refusal.
  std::map<std::string, Time, std::less<>> membership_at_ KESH_GUARDED_BY(mu_);

  // Their own locks.
  team::Sender sender_;
  team::Puller puller_;
  team::Overviews overviews_;
  planCopies copies_;
  planCopyCache plan_cache_;
  MoCache mo_;
  // Guarded by mu_: a sign-in may give this state folder a machine id of
  // its own (team/login.h).
  std::string machine_id_ KESH_GUARDED_BY(mu_);
  std::atomic<int64_t> builds_ = 0;
  team::Login login_;
};

// A runner over the state folder: team.json read (its error ends it), the
// last summaries and boards restored from team-cache.json.
[[nodiscard]] Result<std::unique_ptr<Runner>> NewRunner(const std::string& state_dir,
                                                        RunnerOptions options = {});

// SHA-256 of the inputs' JSON (map keys sorted); none when it cannot be
// encoded.
std::optional<Sha256Digest> inputsKey(const Inputs& in);

}  // namespace kesh::team
