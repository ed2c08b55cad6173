#pragma once
// The team service: one Service per process over its database (SQLite or
// PostgreSQL, chosen by the address), its forge and its mailer, shared by
// every HTTP call. Every operation reads and writes the database, each
// write in one transaction with its row in the events log, so several
// processes over one PostgreSQL database answer alike. What a process
// keeps in memory is a forge's answer, never the service's own facts: each
// login's candidate repositories for at most kForgeCacheFor (two processes
// may list them differently for that long), and the GitHub forge's
// installation list for at most GitHub::kInstallationsFor. This header gives the opening of a database, the transaction
// wrapper, events, the check of a machine's key, the last-seen mark and the
// reads the operations share.
//
// Threads: safe for concurrent use; each transaction holds one connection
// of the database's pool for its length.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "sqldb/db.h"
#include "teamsvc/forge.h"
#include "teamsvc/keys.h"
#include "teamsvc/limits.h"
#include "teamsvc/mailer.h"
#include "teamsvc/board_texts.h"
#include "teamsvc/checkin.h"
#include "teamsvc/invites.h"
#include "teamsvc/views.h"
#include "base/sync/mutex.h"

namespace kesh::sqldb {
class Gate;
}

namespace kesh::teamsvc {

// The part of a summary the service reads (checkin.cpp).
struct SummaryShape;
class WriteBatch;

using Clock = std::function<Time()>;

struct Options {
  std::shared_ptr<Forge> forge;    // required
  std::shared_ptr<Mailer> mailer;  // required
  std::string public_host;
  std::string env;
  Limits limits;
  // The clock and the random source; empty in production (the wall clock,
  // the operating system's source), set by tests that must repeat a run.
  Clock now;
  RandomSource random;
  // The longest one call may take from its arrival at the handler: past it
  // the call's database work ends and the caller gets a 503.
  Duration call_deadline = 30 * kSecond;
  // How long past its call's deadline an idempotency key's claim still
  // holds (a commit sent just before the deadline may yet land); after it
  // the next call with that key runs the request.
  Duration claim_margin = 10 * kSecond;
  // The longest /healthz waits for the database's answer.
  Duration health_deadline = 2 * kSecond;
  // The longest a call waits for the database to take it (a connection, or
  // SQLite's turn to write) before it is refused with a 503; a call that
  // plainly could not be taken within it is refused at once.
  Duration db_wait = 2 * kSecond;
  // Connections to the database at most.
  int db_connections = 16;
  // Told once, with a sentence naming the file, when an SQLite database's
  // path no longer names the file opened; may be empty.
  std::function<void(std::string_view sentence)> on_db_file_changed;
  // Check-ins doing their database work at once; the others wait their
  // turn (at most queue_wait), and one that plainly would not get in within
  // it is refused at once, before any work is spent on it, so that past
  // capacity the service still serves what it can. On PostgreSQL at most
  // three quarters of db_connections whatever this says: the other calls
  // keep the rest. On SQLite those admitted at once share one transaction
  // and its commit.
  int checkins_at_once = 32;
  // The longest a call waits for a thread of the server, and a check-in
  // for its turn, before it is refused with a 503 and Retry-After: past
  // capacity, what would wait longer would be served too late to be of use
  // (a daemon checks in every few seconds), and its wait would delay the
  // calls that can still be served.
  Duration queue_wait = 500 * kMillisecond;
};

// Who is calling, as the machine key said.
struct Caller {
  std::string person_id, login, name, machine_id, machine;
  friend bool operator==(const Caller&, const Caller&) = default;
};
KESH_JSON_RECORD(Caller, KESH_F(person_id, "person_id"), KESH_F(login, "login"), KESH_F(name, "name"),
                 KESH_F(machine_id, "machine_id"), KESH_F(machine, "machine"));

struct Person {
  std::string id, login, name, email;
};

struct Membership {
  std::string person_id, team_id;
  std::string role;    // "owner" or "member"
  std::string access;  // "write" or "lost"
  Time checked_at;
  std::string note;
  Time joined_at;
  Time suspended;  // zero when not suspended
  bool IsOwner() const { return role == "owner"; }
  bool IsSuspended() const { return access == "lost"; }
};

struct TeamRow {
  std::string id, name, created_by;
  Time created_at;
};

// One current member: the person and the membership.
struct RosterRow {
  Person person;
  Membership membership;
};

// The details of an event, each value already JSON; keys in byte order.
class EventData {
 public:
  template <class T>
  EventData& Set(const std::string& key, const T& value) {
    Result<std::string> v;
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      v = json::Encode(std::string(std::string_view(value)));
    } else {
      v = json::Encode(value);
    }
    values_[key] = v ? *v : "null";
    return *this;
  }
  bool empty() const { return values_.empty(); }
  // "{}" when empty, else one JSON object.
  std::string Text() const;

 private:
  std::map<std::string, std::string> values_;
};

// PostgreSQL for an address beginning "postgres://" or "postgresql://"
// (exactly these lower-case letters), else an SQLite file path.
bool IsPostgres(std::string_view address);
// The address as messages may show it: an SQLite path as it is; a
// PostgreSQL URL without its password (user part and `password`
// parameter), or "the configured PostgreSQL database" when it does not
// parse.
std::string RedactDSN(std::string_view address);
// "postgresql", or "sqlite:" and the path: how the command names the
// database, never showing a PostgreSQL URL.
std::string DescribeDB(std::string_view address);

class Service {
 public:
  // Refuses a missing forge or mailer before touching the database, then
  // opens it, pings it and brings its schema up to date. Refusals: "the
  // team database at %s could not be opened: %v", "… could not be reached:
  // %v" (the address redacted), and the schema's.
  [[nodiscard]] static Result<std::unique_ptr<Service>> Open(const std::string& address, Options options);
  // A service over a database alone (the one-shot sweep): no forge, no
  // mailer.
  [[nodiscard]] static Result<std::unique_ptr<Service>> OpenBare(const std::string& address, Clock now);
  ~Service();
  Status Close();

  sqldb::Dialect Dialect() const { return db_->dialect(); }
  const std::string& Env() const { return options_.env; }
  Duration CallDeadline() const { return options_.call_deadline; }
  Duration ClaimMargin() const { return options_.claim_margin; }
  Duration QueueWait() const { return options_.queue_wait; }
  Duration HealthDeadline() const { return options_.health_deadline; }
  const std::string& PublicHost() const { return options_.public_host; }
  std::string MailerName() const { return options_.mailer ? options_.mailer->Name() : ""; }
  Time Now() const { return options_.now(); }
  const RandomSource& Random() const { return options_.random; }
  Forge& forge() const { return *options_.forge; }
  Mailer& mailer() const { return *options_.mailer; }
  sqldb::Db& db() const { return *db_; }

  // Runs work in one transaction: its error rolls everything back and is
  // returned unchanged (a refusal stays that refusal); otherwise the commit's
  // outcome. Errors: "teamsvc: beginning a transaction: %w".
  [[nodiscard]] Status Tx(const Context& ctx, const std::function<Status(sqldb::Tx&)>& work);
  // The stamp of now, "-", and 16 hex digits: event ids sort by time.
  [[nodiscard]] Result<std::string> EventID();
  // Appends one events row inside q's transaction. Errors: "teamsvc:
  // recording a %s event: %w".
  [[nodiscard]] Status Event(const Context& ctx, sqldb::Querier& q, std::string_view kind,
                             std::string_view team_id, std::string_view person_id, std::string_view actor,
                             const EventData& data = {});

  // The caller a header's key names: one indexed lookup of an unrevoked key
  // of a machine that has not left. 401 for no key, an unknown or revoked
  // key or a machine that left; 503 when the database does not answer.
  [[nodiscard]] Result<Caller> Authenticate(const Context& ctx, std::string_view header);
  // Marks the caller's machine seen now. Errors: "teamsvc: recording that
  // %s checked in: %w".
  [[nodiscard]] Status Seen(const Context& ctx, const Caller& c) { return SeenAt(ctx, c, Now()); }
  [[nodiscard]] Status SeenAt(const Context& ctx, const Caller& c, Time at);
  void SeenQuietly(const Context& ctx, const Caller& c) { (void)Seen(ctx, c); }

  // The shared reads, inside a transaction or outside (q).
  // sqldb::kErrNoRows, unwrapped, when the person is not (or no longer) on
  // the team. Errors: "teamsvc: reading a membership: %w".
  [[nodiscard]] Result<Membership> ReadMembership(const Context& ctx, sqldb::Querier& q,
                                                  std::string_view team_id, std::string_view person_id);
  // 404 "there is no team with the id %s — the service never issued it.".
  [[nodiscard]] Result<TeamRow> ReadTeam(const Context& ctx, sqldb::Querier& q, std::string_view team_id);
  // Ordered by remote (bytes). Errors: "teamsvc: reading a team's repositories: %w".
  [[nodiscard]] Result<std::vector<Repo>> TeamRepos(const Context& ctx, sqldb::Querier& q,
                                                    std::string_view team_id);
  // 404 "there is nobody with the id %s — the service never issued it.".
  [[nodiscard]] Result<Person> ReadPerson(const Context& ctx, sqldb::Querier& q, std::string_view person_id);
  // The person whose login folds to login's fold; none without an error.
  [[nodiscard]] Result<std::optional<Person>> PersonByLogin(const Context& ctx, sqldb::Querier& q,
                                                            std::string_view login);
  // The current owners' person ids, ascending; on PostgreSQL their rows stay
  // locked until q's transaction ends, so two owners acting on each other at
  // once see each other's change. Errors: "teamsvc: counting a team's
  // owners: %w".
  [[nodiscard]] Result<std::vector<std::string>> Owners(const Context& ctx, sqldb::Querier& q,
                                                        std::string_view team_id);
  // The caller's membership when it is an owner's; 403 otherwise.
  [[nodiscard]] Result<Membership> RequireOwner(const Context& ctx, sqldb::Querier& q, const TeamRow& team,
                                                const Caller& c);
  // An unused, unexpired invitation has this code; false on a database failure.
  bool InviteExists(const Context& ctx, std::string_view code);

  // Sign-in through the forge's device flow (login.cpp). Neither needs a
  // key. StartLogin: 409 "GitHub could not be reached, so signing in cannot
  // start. …" for an unreachable forge, a forge refusal as it is.
  [[nodiscard]] Result<LoginStart> StartLogin(const Context& ctx);
  // Pending or confirmed (the key, once); the refusals of a used, expired
  // or refused flow, of an unknown or empty id, of a machine id of another
  // person. The forge is asked outside any transaction.
  [[nodiscard]] Result<FinishLoginReply> FinishLogin(const Context& ctx, const FinishLoginReq& req);

  // Teams and their repositories (teams.cpp). Every forge check runs before
  // the transaction of the change.
  [[nodiscard]] Result<CandidatesReply> Candidates(const Context& ctx, const Caller& c);
  [[nodiscard]] Result<std::vector<TeamView>> Teams(const Context& ctx, const Caller& c);
  [[nodiscard]] Result<TeamView> CreateTeam(const Context& ctx, const CreateTeamReq& req, const Caller& c);
  [[nodiscard]] Result<TeamView> AddRepo(const Context& ctx, const std::string& team_id, const std::string& remote,
                                         const Caller& c);
  [[nodiscard]] Result<TeamView> RemoveRepo(const Context& ctx, const std::string& team_id,
                                            const std::string& remote, const Caller& c);
  [[nodiscard]] Result<TeamView> RenameTeam(const Context& ctx, const std::string& team_id, const std::string& name,
                                            const Caller& c);
  [[nodiscard]] Result<std::string> DeleteTeam(const Context& ctx, const std::string& team_id, const Caller& c);
  // The current members, by joined_at then login. Errors: "teamsvc: reading
  // a team's roster: %w".
  [[nodiscard]] Result<std::vector<RosterRow>> Roster(const Context& ctx, sqldb::Querier& q,
                                                      std::string_view team_id);
  // The team as the caller sees it; 403 "you are not on %s." for a
  // non-member.
  [[nodiscard]] Result<TeamView> ViewTeam(const Context& ctx, std::string_view team_id, const Caller& c);
  // Person id to the latest last_seen_at of their machines that have not
  // left.
  [[nodiscard]] Result<std::map<std::string, Time>> LastSeenOnTeam(const Context& ctx, std::string_view team_id);
  std::string StatusSentence(const std::vector<Repo>& repos, const std::vector<RosterRow>& roster,
                             const std::map<std::string, Time>& last_seen, const TeamRow& team) const;
  // The repositories login may write to, sorted, and when the forge said
  // so; cached an hour per login.
  [[nodiscard]] Result<std::pair<std::vector<WritableRepo>, Time>> WritableRepos(const Context& ctx,
                                                                                 const std::string& login);
  // For each remote, the visibility of the first repository of an
  // installation equal to it ignoring case; none when no installation covers
  // it. The installations are listed once, and not at all for no remotes.
  [[nodiscard]] Result<std::vector<std::optional<std::string>>> ReposOnForge(const Context& ctx,
                                                                            const std::vector<std::string>& remotes);

  // Write access (access.cpp).
  // The remotes login cannot write to, in their order; the forge's first
  // error ends the asking.
  [[nodiscard]] Result<std::vector<std::string>> PermissionsFor(const Context& ctx, const std::string& login,
                                                                const std::vector<std::string>& remotes);
  [[nodiscard]] Status RequireWriteEverywhere(const Context& ctx, const std::string& login,
                                              const std::vector<std::string>& remotes, std::string_view team_name);
  struct AccessCheck {
    bool fresh = false;
    Membership membership;
    std::optional<Error> error;
  };
  // True when the member's access is to be checked again: forced, or an
  // hour or more since the last check, or a check time ahead of now.
  bool AccessDue(const Membership& m, bool force) const;
  // Checks the member again when due (asking the forge unless the team has
  // no repositories) and records the outcome.
  AccessCheck RefreshAccess(const Context& ctx, const std::vector<std::string>& remotes, bool force,
                            const RosterRow& row);
  // The note alone. Errors: "teamsvc: recording that GitHub could not be
  // reached: %w".
  [[nodiscard]] Status WriteNote(const Context& ctx, const Membership& m);
  // A finished check in one transaction; a lost access deletes the member's
  // summaries and plan copies of the team and records "suspended".
  [[nodiscard]] Status WriteAccess(const Context& ctx, const Membership& m);

  // Member actions (members.cpp); each answers one sentence. A team keeps
  // at least one owner: the count is taken again inside the change's
  // transaction (its owner rows locked on PostgreSQL).
  [[nodiscard]] Result<std::string> Leave(const Context& ctx, const std::string& team_id, const Caller& c);
  [[nodiscard]] Result<std::string> RemovePerson(const Context& ctx, const std::string& team_id,
                                                 const std::string& person, const Caller& c);
  [[nodiscard]] Result<std::string> Promote(const Context& ctx, const std::string& team_id,
                                            const std::string& person, const Caller& c);
  [[nodiscard]] Result<std::string> Demote(const Context& ctx, const std::string& team_id,
                                           const std::string& person, const Caller& c);
  [[nodiscard]] Result<std::string> Unsuspend(const Context& ctx, const std::string& team_id,
                                              const std::string& person, const Caller& c);
  // A person id, else a GitHub login in any case; 404 for neither.
  [[nodiscard]] Result<Person> ResolvePerson(const Context& ctx, std::string_view id);

  // The caps on what a board holds (limits.cpp), each a refusal with the
  // sentence that names its setting. MachineRoom: a new machine of the
  // person fits under the per-person cap and every one of the person's
  // teams' caps. JoinRoom: the person's machines fit on the team. BoardRoom:
  // the team's board, with summary_bytes in place of machine_id's summary,
  // stays under the board bound (413).
  [[nodiscard]] Status MachineRoom(const Context& ctx, sqldb::Querier& q, std::string_view person_id);
  [[nodiscard]] Status JoinRoom(const Context& ctx, sqldb::Querier& q, const TeamRow& team,
                                std::string_view person_id);
  // A team's members and their current machines as one statement reads
  // them (checkin.cpp): what a board is built from and its room judged by.
  struct BoardRead {
    struct Machine {
      std::string id, person_id, name, build, last_seen_at;
      std::optional<std::string> received_at;  // the summary's version
      std::shared_ptr<const std::string> text;  // the shared summary text, once filled
      // LENGTH(name) + LENGTH(build), and the summary's bytes.
      int64_t name_build_chars = 0, summary_bytes = 0;
    };
    std::vector<RosterRow> roster;  // by joined_at, then login
    std::vector<Machine> machines;  // by id
  };
  [[nodiscard]] Status BoardRoom(const TeamRow& team, const BoardRead& read, std::string_view machine_id,
                                 int64_t summary_bytes) const;

  // Check-in and board (checkin.cpp). A refused summary changes nothing and
  // does not mark the machine seen.
  // Refused (kErrBusy) when a check-in arriving now could plainly not get
  // its turn within its queue wait: asked before the key is checked and the
  // body read, so that past capacity a refusal costs no database work.
  [[nodiscard]] Status CheckInHopeful(const Context& ctx);
  // The same for a check-in that arrived waited ago, asked by the server
  // as its header is read, before any thread takes it.
  [[nodiscard]] Status CheckInHopefulAfter(Duration waited) const;
  [[nodiscard]] Result<Board> CheckIn(const Context& ctx, const std::string& team_id, const Caller& c,
                                      const CheckInReq& req) {
    return checkIn(ctx, team_id, c, "", req);
  }
  // The same for the key an Authorization header carries, checked in the
  // check-in's first statement (no query of its own): 401 as Authenticate
  // gives it, before any refusal about the team.
  [[nodiscard]] Result<Board> CheckInWithKey(const Context& ctx, const std::string& team_id,
                                             std::string_view authorization, const CheckInReq& req);
  // The board now: a fixed number of queries whatever the team's size.
  [[nodiscard]] Result<Board> BoardOf(const Context& ctx, const std::vector<Repo>& repos, const TeamRow& team);

  // Plan copies (plan_copies.cpp): kept beside their summary row, read by
  // any current member whose rows flow.
  [[nodiscard]] Status PutPlanCopy(const Context& ctx, const std::string& team_id, const std::string& plan_id,
                                   std::string_view body, const Caller& c);
  struct StoredCopy {
    std::string hash, body;
  };
  [[nodiscard]] Result<StoredCopy> PlanCopy(const Context& ctx, const std::string& team_id,
                                            const std::string& machine_id, const std::string& plan_id,
                                            const Caller& c);
  // Invitations and joining (invites.cpp). The mail goes out after the
  // invitation's transaction; a mailer failure is said in the reply.
  [[nodiscard]] Result<InviteView> Invite(const Context& ctx, const std::string& team_id, const InviteReq& req,
                                          const Caller& c);
  [[nodiscard]] Result<std::vector<InviteView>> PendingInvites(const Context& ctx, const Caller& c);
  [[nodiscard]] Result<TeamView> Join(const Context& ctx, const std::string& code, const Caller& c);

  // Idempotency keys (idempotency.cpp).
  // status 0: a claim with no reply yet; kWriteCommitted: the write
  // committed and its reply is not kept (body says what was written).
  // sealed: the whole reply, or for a committed write what a resend gets,
  // sealed for the machine that asked (empty when there is none).
  struct KeptReply {
    int status = 0;
    std::string body, route, sealed, created_at;
  };
  // True when this request now owns the key: it was free, or its claim
  // outlived its call (past claim_until, or the claiming process is known
  // to have ended). claimer names this call; until is when its claim ends.
  [[nodiscard]] Result<bool> Claim(const Context& ctx, std::string_view machine_id, std::string_view key,
                                   std::string_view route, std::string_view claimer, Time until);
  [[nodiscard]] Result<std::optional<KeptReply>> Replay(const Context& ctx, std::string_view machine_id,
                                                        std::string_view key);
  // Both act only on the claim of claimer (a claim taken over is left to
  // its new call); Forget only while the row's status is still 0.
  [[nodiscard]] Status Remember(const Context& ctx, std::string_view machine_id, std::string_view key,
                                std::string_view claimer, int status, std::string_view body,
                                std::string_view sealed = {});
  [[nodiscard]] Status Forget(const Context& ctx, std::string_view machine_id, std::string_view key,
                              std::string_view claimer);

  // How long a candidates answer is used: the bound on how stale one
  // process's list may be beside another's.
  static constexpr Duration kForgeCacheFor = 60 * kMinute;

  [[nodiscard]] Status Ping(const Context& ctx) { return db_->Ping(ctx); }

 private:
  Service(std::unique_ptr<sqldb::Db> db, Options options);
  struct Acting {
    TeamRow team;
    Person person;
    Membership membership;
  };
  [[nodiscard]] Result<Acting> OwnerActingOn(const Context& ctx, const std::string& team_id,
                                             const std::string& person, const Caller& c);
  // last_owner_action: when not empty, the change is refused with the
  // one-owner sentence ending in it if the person is the team's only owner.
  [[nodiscard]] Status EndMembership(const Context& ctx, const TeamRow& team, const std::string& person_id,
                                     std::string_view kind, const Caller& c, std::string_view last_owner_action);
  [[nodiscard]] Status SetRole(const Context& ctx, const TeamRow& team, const std::string& person_id,
                               std::string_view role, const Caller& c, std::string_view last_owner_action);

  [[nodiscard]] Result<TeamRow> PlanMember(const Context& ctx, const std::string& team_id, std::string_view not_on,
                                           const Caller& c);
  // Stores the caller's summary, drops the plan copies it no longer lists
  // and records the machine as seen now, all in tx (the check-in's
  // transaction); gives the team's board rows as they are after it (read
  // before the write in tx, and the caller's row brought up to date), the
  // others' texts not yet filled in.
  // before: the board as read already (sized) in tx for the room, instead
  // of reading it again. commits: the last write commits tx too, in the
  // same round trip (tx has ended once this returns).
  // shape: text as decoded already (ShapeOf), so that the decoding is
  // not done while tx holds its connection or SQLite's turn.
  [[nodiscard]] Result<BoardRead> StoreSummary(const Context& ctx, sqldb::Tx& tx, const std::vector<Repo>& repos,
                                               std::string_view text, const SummaryShape& shape, const Caller& c,
                                               const TeamRow& team, std::optional<BoardRead> before = std::nullopt,
                                               bool commits = false);
  // A summary's text decoded as far as the service reads it; refused when
  // too large or not JSON.
  [[nodiscard]] static Result<SummaryShape> ShapeOf(std::string_view text);
  // A check-in by the caller known, or (known empty) by the key whose hash
  // is key_hash, read beside the team and its board.
  [[nodiscard]] Result<Board> checkIn(const Context& ctx, const std::string& team_id, std::optional<Caller> known,
                                      std::string_view key_hash, const CheckInReq& req);
  // The board of read at now.
  Board BuildBoard(BoardRead read, const std::vector<Repo>& repos, const TeamRow& team, Time now);

  std::unique_ptr<sqldb::Db> db_;
  Options options_;
  // The check-ins' admission (checkins_at_once slots).
  std::unique_ptr<sqldb::Gate> checkins_;
  struct CachedCandidates {
    Time at;
    std::vector<WritableRepo> repos;
  };
  kesh::Mutex cand_mu_;
  // Guarded by cand_mu_: login to its last answer.
  std::map<std::string, CachedCandidates> cand_ KESH_GUARDED_BY(cand_mu_);
  // The boards' summary texts, shared by every reply that carries them.
  std::unique_ptr<BoardTexts> texts_;
  // On SQLite, the check-ins' shared transactions; null on PostgreSQL.
  std::unique_ptr<WriteBatch> batch_;
};

// A membership from six columns of a row, from first on: role, access,
// access_checked_at, access_note, joined_at, suspended_since.
Membership MembershipFromRow(const sqldb::Row& r, size_t first, std::string_view team_id,
                             std::string_view person_id);
// A team from four columns of a row, from first on: id, name, created_by,
// created_at.
TeamRow TeamRowFromRow(const sqldb::Row& r, size_t first);
// A repository from four columns of a row, from first on: remote,
// visibility, added_by, added_at.
Repo RepoFromRow(const sqldb::Row& r, size_t first);
// "there is no team with the id %s — the service never issued it." (404).
Error NoSuchTeamRefusal(std::string_view team_id);
// The 401 of a call whose key the service does not recognise (or that
// carries none).
Error NoKeyRefusal();

// "%s has one owner — promote someone first, and then %s." (409).
Error LastOwnerRefusal(std::string_view team_name, std::string_view action);
// Deletes the person's summaries and plan copies on the team, inside tx.
// doing names the work in the errors: "teamsvc: %s rows: %w", "… plans: %w".
[[nodiscard]] Status DropMemberRows(const Context& ctx, sqldb::Tx& tx, std::string_view team_id,
                                    std::string_view person_id, std::string_view doing);
// The DELETE of the machine's plan copies on the team whose plan is not
// listed (all when none is); its arguments (the team, the machine, then the
// listed ids, borrowed) are appended to args.
sqldb::Sql UnlistedCopiesDelete(std::string_view team_id, std::string_view machine_id,
                                const std::vector<std::string>& listed, std::vector<sqldb::Arg>& args);
// "that summary carries a row for %s (%s), which is not a repository of %s
// — …" (409), for a row of a repository the team does not have.
Error ForeignRowRefusal(std::string_view remote, std::string_view id, std::string_view team_name);
// The repositories' remotes in their order.
std::vector<std::string> RemotesOf(const std::vector<Repo>& repos);

// Opens the database as Open does and closes it: `team serve --migrate`.
[[nodiscard]] Status Migrate(const std::string& address, Clock now);

}  // namespace kesh::teamsvc
