/*
 * Opens the team database and gives the team operations their common ground: transactions, event
 * rows, the key check, the shared reads and the refusals. A Service is built only after openDB has
 * opened, pinged and migrated its database. A change runs as a function inside Tx and calls Event
 * on that same transaction; Event counts itself on the current keyed write, and Tx reads the count
 * to decide whether the key's write is marked as committed. The reads take a Querier, so they work
 * inside a transaction or outside one. They tell a missing row apart from a database failure,
 * which they wrap with what was being read.
 */
#include "teamsvc/service.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/url.h"
#include "sqldb/gate.h"
#include "teamsvc/keyed_write.h"
#include "teamsvc/refusal.h"
#include "teamsvc/schema.h"
#include "teamsvc/write_batch.h"
#include "teamsvc/stamp.h"
#include "teamsvc/words.h"

namespace kesh::teamsvc {
namespace {

// One sentence serves a missing, unknown or revoked key and a machine that left, so the answer
// does not tell a caller which of these it was.
constexpr std::string_view kNoKey =
    "this call carried no key the team service recognises. Sign in on this machine with `kesh login` — the key "
    "it is given is how the service knows which person and which machine is calling.";

// Open, ping and migrate run in this order, and a failure after the opening closes the database
// before returning. Messages carry the address through RedactDSN, because a PostgreSQL URL may
// hold a password.
Result<std::unique_ptr<sqldb::Db>> openDB(const std::string& address, const Clock& now, const Options& options) {
  Result<std::unique_ptr<sqldb::Db>> db;
  if (IsPostgres(address)) {
    sqldb::PostgresOptions o;
    o.max_connections = options.db_connections;
    o.wait = options.db_wait;
    // A team's rows are few and stay cached: a board read is a few index
    // lookups per member, which the default cost of a random page would
    // have planned as whole scans of people and machines, hashed at every
    // check-in.
    o.random_page_cost = 1.1;
    db = sqldb::OpenPostgres(address, o);
  } else {
    sqldb::SqliteOptions o;
    o.max_connections = options.db_connections;
    o.wait = options.db_wait;
    o.on_file_changed = options.on_db_file_changed;
    db = sqldb::OpenSqlite(address, o);
  }
  if (!db)
    return Fail(Refuse(fmt::format("the team database at {} could not be opened: {}", RedactDSN(address),
                                   db.error().text())));
  // The context is a fresh one, so no call's deadline bounds this ping.
  if (Status up = (*db)->Ping(Context()); !up) {
    (void)(*db)->Close();
    return Fail(Refuse(fmt::format("the team database at {} could not be reached: {}", RedactDSN(address),
                                   up.error().text())));
  }
  // This overload works on an open database. The one at the end of this file takes an address and
  // itself comes through openDB, which is how it migrates. The schema's error goes back unchanged.
  if (Status st = Migrate(**db, now); !st) {
    (void)(*db)->Close();
    return Fail(st.error());
  }
  return db;
}

// Service::Now calls the clock without testing it, and calling an empty std::function throws, so
// Open and OpenBare both pass their clock through here first.
Clock orWallClock(Clock now) {
  if (now) return now;
  return [] { return kesh::Now(); };
}

// Columns are read by position: a SELECT that feeds this must list id, github_login, name, email
// in that order.
Person personOf(const sqldb::Row& r) { return Person{r.Text(0), r.Text(1), r.Text(2), r.Text(3)}; }

}  // namespace

// The two ids come from the caller, not from the row, so a query need not select them. With first
// = 4 the columns read are 4 to 9, which lets a join put another record's columns in front.
Membership MembershipFromRow(const sqldb::Row& r, size_t first, std::string_view team_id,
                             std::string_view person_id) {
  Membership m;
  m.person_id = std::string(person_id);
  m.team_id = std::string(team_id);
  m.role = r.Text(first);
  m.access = r.Text(first + 1);
  m.checked_at = UnstampOrZero(r.Text(first + 2));
  m.note = r.Text(first + 3);
  m.joined_at = UnstampOrZero(r.Text(first + 4));
  // The one column here read as nullable: suspended_since is NULL for a member who is not
  // suspended.
  m.suspended = NullStamp(r.Nullable(first + 5));
  return m;
}

TeamRow TeamRowFromRow(const sqldb::Row& r, size_t first) {
  return TeamRow{r.Text(first), r.Text(first + 1), r.Text(first + 2), UnstampOrZero(r.Text(first + 3))};
}

Repo RepoFromRow(const sqldb::Row& r, size_t first) {
  return Repo{r.Text(first), r.Text(first + 1), r.Text(first + 2), UnstampOrZero(r.Text(first + 3))};
}

Error NoKeyRefusal() { return Unauthorized(std::string(kNoKey)); }

Error NoSuchTeamRefusal(std::string_view team_id) {
  return NotFound(fmt::format("there is no team with the id {} — the service never issued it.", team_id));
}

// Only the keys are encoded here, since Set stored each value as JSON already; encoding a value
// again would turn it into a quoted string. The map keeps its keys sorted, so equal data gives
// equal text whatever the order of the Set calls.
std::string EventData::Text() const {
  if (values_.empty()) return "{}";
  std::string out = "{";
  for (const auto& [k, v] : values_) {
    // The text starts as one brace, so a size above 1 means a pair is already written and a comma
    // is due.
    if (out.size() > 1) out += ',';
    Result<std::string> key = json::Encode(k);
    out += key ? *key : "\"\"";
    out += ':';
    out += v;
  }
  return out + "}";
}

bool IsPostgres(std::string_view address) {
  return address.starts_with("postgres://") || address.starts_with("postgresql://");
}

// Cuts the text itself rather than rebuilding it from a parsed URL. After the scheme,
// u:p@h/d?password=p&x=1 comes out as u@h/d?x=1.
std::string RedactDSN(std::string_view address) {
  if (!IsPostgres(address)) return std::string(address);
  constexpr std::string_view kUnparsed = "the configured PostgreSQL database";
  // The parse only decides whether the text may be shown: in an address that does not parse, the
  // place of the password is not known, so none of it is repeated.
  if (!ParseURL(address)) return std::string(kUnparsed);
  // The search cannot fail, because IsPostgres has just matched a prefix that contains these
  // characters. For the shorter scheme it finds 8, so the rest begins at 11.
  const size_t scheme_end = address.find("://") + 3;
  std::string_view rest = address.substr(scheme_end);
  std::string_view query;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (const size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  std::string out(address.substr(0, scheme_end));
  // The last @ ends the user part. Were there two, as in u:a@b@h, cutting at the first would leave
  // b, a piece of the password, in the message.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    // Without a colon, find gives npos and the whole user part is kept.
    user = user.substr(0, user.find(':'));
    out += std::string(user) + "@";
    authority = authority.substr(at + 1);
  }
  out += std::string(authority) + std::string(path);
  if (!query.empty()) {
    std::optional<QueryParams> params = ParseQuery(query);
    // A query that cannot be split might still hold a password, so the whole address is withheld.
    if (!params) return std::string(kUnparsed);
    std::erase_if(*params, [](const auto& p) { return p.first == "password"; });
    // When the password was the only parameter, nothing is left to encode and no bare question
    // mark is added.
    if (const std::string encoded = EncodeForm(*params); !encoded.empty()) out += "?" + encoded;
  }
  return out;
}

std::string DescribeDB(std::string_view address) {
  if (IsPostgres(address)) return "postgresql";
  return "sqlite:" + std::string(address);
}

Result<std::unique_ptr<Service>> Service::Open(const std::string& address, Options options) {
  // Filled in before openDB, because the migration is given this clock too.
  options.now = orWallClock(std::move(options.now));
  if (!options.forge)
    return Fail(Refuse(
        "the team service needs a forge — GitHub, or the fake — because every membership decision it makes is a "
        "question about write access."));
  if (!options.mailer)
    return Fail(Refuse(
        "the team service needs a mailer — Postmark, or a directory — because an invitation nobody is told "
        "about is an invitation nobody can accept."));
  KESH_ASSIGN_OR_RETURN(std::unique_ptr<sqldb::Db> db, openDB(address, options.now, options));
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<Service>(new Service(std::move(db), std::move(options)));
}

// The forge and the mailer stay null, and forge() and mailer() dereference them untested, so a
// service opened here must not run an operation that uses either. The other options keep their
// defaults.
Result<std::unique_ptr<Service>> Service::OpenBare(const std::string& address, Clock now) {
  Options options;
  options.now = orWallClock(std::move(now));
  KESH_ASSIGN_OR_RETURN(std::unique_ptr<sqldb::Db> db, openDB(address, options.now, options));
  return std::unique_ptr<Service>(new Service(std::move(db), std::move(options)));
}

namespace {

// Check-ins admitted at once. On PostgreSQL never so many that they hold
// every connection, so that the other calls find one without queueing
// behind the check-ins: a quarter of the connections is kept for them. On
// SQLite a check-in writes on the one writer's connection, and the other
// calls read on the others already; those admitted at once share a
// transaction.
int checkinsAtOnce(const Options& o, sqldb::Dialect d) {
  if (d != sqldb::Dialect::kPostgres) return std::max(1, o.checkins_at_once);
  // With the defaults, 16 connections reserve 4, and the smaller of 32 and 12 admits 12 check-ins.
  // The outer max keeps one slot even when a setting is zero or negative.
  const int reserve = o.db_connections / 4;
  return std::max(1, std::min(o.checkins_at_once, o.db_connections - reserve));
}

}  // namespace

// Members are initialised in the order service.h declares them, so db_ and options_ must stay
// declared before the members built from them. The initialisers read these members and not the
// parameters, which have been moved from by then.
Service::Service(std::unique_ptr<sqldb::Db> db, Options options)
    : db_(std::move(db)),
      options_(std::move(options)),
      checkins_(std::make_unique<sqldb::Gate>(checkinsAtOnce(options_, db_->dialect()), "room for another check-in")),
      // Four boards at the bound: the boards read lately stay shared, and
      // a service of many teams does not come to hold every board it has.
      texts_(std::make_unique<BoardTexts>(4 * options_.limits.board_bytes)),
      // SQLite flushes each commit to the disk on its own, one after another.
      batch_(db_->dialect() == sqldb::Dialect::kSqlite
                 ? std::make_unique<WriteBatch>(static_cast<size_t>(checkinsAtOnce(options_, db_->dialect())))
                 : nullptr) {}

Service::~Service() { (void)Close(); }

Status Service::Close() {
  if (!db_) return Ok();
  // db_ is not reset, so after an explicit Close the destructor calls Close on the same database
  // again.
  return db_->Close();
}

// The work must write through the transaction it is given: a write made through db() would not
// belong to it and would not be undone with it.
Status Service::Tx(const Context& ctx, const std::function<Status(sqldb::Tx&)>& work) {
  Result<std::unique_ptr<sqldb::Tx>> tx = db_->Begin(ctx);
  if (!tx) return Fail(Wrap(tx.error(), "teamsvc: beginning a transaction"));
  KeyedWrite* keyed = CurrentKeyedWrite();
  // Taken before the work, since one keyed call may run several transactions. If an earlier one
  // brought the count to 1 and this one records no event, 1 is compared with 1 and nothing is
  // marked.
  const int events_before = keyed != nullptr ? keyed->events : 0;
  Status st = work(**tx);
  // The transaction of a keyed write's effect (the one that records the
  // caller's event) carries the mark that its key's write is done, so the
  // write and that mark commit together or not at all. One that only
  // caches what the forge said is no write of the caller's.
  if (st && keyed != nullptr && keyed->events > events_before) st = MarkCommitted(ctx, **tx, *keyed);
  // The status may by now be that of MarkCommitted, so a mark that cannot be written undoes the
  // work as well. The rollback's own result is dropped, so that the caller sees the first error.
  if (!st) {
    (void)(*tx)->Rollback();
    return st;
  }
  return (*tx)->Commit();
}

Result<std::string> Service::EventID() {
  // The random digits keep apart the ids of events that share a stamp.
  KESH_ASSIGN_OR_RETURN(std::string digits, MintID("", options_.random));
  return Stamp(Now()) + "-" + digits;
}

// Callers must pass on a failure from here, so that Tx rolls back and no change is kept without
// its event.
Status Service::Event(const Context& ctx, sqldb::Querier& q, std::string_view kind, std::string_view team_id,
                      std::string_view person_id, std::string_view actor, const EventData& data) {
  KESH_ASSIGN_OR_RETURN(std::string id, EventID());
  // The id and the at column come from two readings of the clock, so the stamp within the id need
  // not equal at.
  Result<int64_t> put = q.Exec(ctx,
                               "INSERT INTO events (id, at, kind, team_id, person_id, actor, data) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?)",
                               {id, Stamp(Now()), kind, team_id, person_id, actor, data.Text()});
  if (!put) return Fail(Wrap(put.error(), fmt::format("teamsvc: recording a {} event", kind)));
  // What GitHub's answer caused (a suspension found on the way) is not the
  // caller's write.
  if (KeyedWrite* keyed = CurrentKeyedWrite(); keyed != nullptr && actor != "github") {
    // Reached only once the row is inserted. This is the count Tx compares with the one it took
    // before the work.
    ++keyed->events;
    // An event without a team leaves the id noted earlier in place; among events with a team, the
    // last one's id stays.
    if (!team_id.empty()) keyed->done.team_id = std::string(team_id);
  }
  return Ok();
}

Result<Caller> Service::Authenticate(const Context& ctx, std::string_view header) {
  const std::string key = BearerOf(header);
  if (key.empty()) return Fail(NoKeyRefusal());
  // Keys are looked up by their hash. The row gives the machine first and the person after it,
  // while Caller begins with the person, hence the order 2, 3, 4, 0, 1 below.
  Result<sqldb::Row> row = db_->QueryRow(
      ctx,
      "SELECT m.id, m.name, p.id, p.github_login, p.name FROM keys k "
      "JOIN machines m ON m.id = k.machine_id JOIN people p ON p.id = m.person_id "
      "WHERE k.hash = ? AND k.revoked_at IS NULL AND m.left_at IS NULL",
      {HashOf(key)});
  if (!row) {
    if (Is(row.error(), sqldb::kErrNoRows)) return Fail(NoKeyRefusal());
    // At capacity: answered as such, with its own retry hint.
    if (Is(row.error(), sqldb::kErrBusy)) return Fail(row.error());
    // A database failure must not look like a bad key, since the 401 tells people to sign in
    // again, which would not help here.
    return Fail(Unavailable(
        "the team service could not reach its database to check this machine's key. Nothing has changed and this "
        "is not about your key; try again in a moment."));
  }
  return Caller{row->Text(2), row->Text(3), row->Text(4), row->Text(0), row->Text(1)};
}

// The number of rows updated is not looked at, so an id that matches no machine is no error.
Status Service::SeenAt(const Context& ctx, const Caller& c, Time at) {
  Result<int64_t> done =
      db_->Exec(ctx, "UPDATE machines SET last_seen_at = ? WHERE id = ?", {Stamp(at), c.machine_id});
  if (!done) return Fail(Wrap(done.error(), fmt::format("teamsvc: recording that {} checked in", c.machine)));
  return Ok();
}

Result<Membership> Service::ReadMembership(const Context& ctx, sqldb::Querier& q, std::string_view team_id,
                                           std::string_view person_id) {
  Result<sqldb::Row> row = q.QueryRow(ctx,
                                      "SELECT role, access, access_checked_at, access_note, joined_at, "
                                      "suspended_since FROM memberships "
                                      "WHERE team_id = ? AND person_id = ? AND left_at IS NULL",
                                      {team_id, person_id});
  if (!row) {
    // Left unwrapped so that callers can test for it: RequireOwner turns it into its refusal for
    // someone who is not on the team.
    if (Is(row.error(), sqldb::kErrNoRows)) return Fail(row.error());
    return Fail(Wrap(row.error(), "teamsvc: reading a membership"));
  }
  return MembershipFromRow(*row, 0, team_id, person_id);
}

Result<TeamRow> Service::ReadTeam(const Context& ctx, sqldb::Querier& q, std::string_view team_id) {
  Result<sqldb::Row> row = q.QueryRow(ctx, "SELECT id, name, created_by, created_at FROM teams WHERE id = ?", {team_id});
  if (!row) {
    if (Is(row.error(), sqldb::kErrNoRows)) return Fail(NoSuchTeamRefusal(team_id));
    return Fail(Wrap(row.error(), "teamsvc: reading a team"));
  }
  return TeamRowFromRow(*row, 0);
}

// The C collation sorts by bytes whatever the locale of a PostgreSQL database. An unknown team
// gives an empty list, just as a team without repositories does.
Result<std::vector<Repo>> Service::TeamRepos(const Context& ctx, sqldb::Querier& q, std::string_view team_id) {
  Result<sqldb::Rows> rows = q.Query(ctx,
                                     "SELECT remote, visibility, added_by, added_at FROM team_repos "
                                     "WHERE team_id = ? ORDER BY remote COLLATE \"C\"",
                                     {team_id});
  if (!rows) return Fail(Wrap(rows.error(), "teamsvc: reading a team's repositories"));
  std::vector<Repo> out;
  out.reserve(rows->rows.size());
  for (const sqldb::Row& r : rows->rows) out.push_back(RepoFromRow(r, 0));
  return out;
}

// Looks at the people table alone, so somebody who has left every team is still found.
Result<Person> Service::ReadPerson(const Context& ctx, sqldb::Querier& q, std::string_view person_id) {
  Result<sqldb::Row> row = q.QueryRow(ctx, "SELECT id, github_login, name, email FROM people WHERE id = ?", {person_id});
  if (!row) {
    if (Is(row.error(), sqldb::kErrNoRows))
      return Fail(NotFound(fmt::format("there is nobody with the id {} — the service never issued it.", person_id)));
    return Fail(Wrap(row.error(), "teamsvc: reading a person"));
  }
  return personOf(*row);
}

// Both sides are folded, the column by lower() and the argument by FoldLogin, so the two foldings
// must agree. Unlike ReadPerson, finding nobody is an ordinary answer here and not a refusal.
Result<std::optional<Person>> Service::PersonByLogin(const Context& ctx, sqldb::Querier& q, std::string_view login) {
  Result<sqldb::Row> row = q.QueryRow(
      ctx, "SELECT id, github_login, name, email FROM people WHERE lower(github_login) = ?", {FoldLogin(login)});
  if (!row) {
    if (Is(row.error(), sqldb::kErrNoRows)) return std::optional<Person>();
    return Fail(Wrap(row.error(), "teamsvc: reading a person"));
  }
  return std::optional<Person>(personOf(*row));
}

// Owners whose access is lost are listed too, since only the role and left_at are tested. The
// fixed order also means that two PostgreSQL transactions lock the same rows in the same sequence,
// so they do not deadlock over them.
Result<std::vector<std::string>> Service::Owners(const Context& ctx, sqldb::Querier& q, std::string_view team_id) {
  const sqldb::Sql select =
      "SELECT person_id FROM memberships WHERE team_id = ? AND role = 'owner' "
      "AND left_at IS NULL ORDER BY person_id COLLATE \"C\"";
  // SQLite has no FOR UPDATE clause. On PostgreSQL the lock outlives this statement only if q is a
  // transaction, so a count that a change depends on has to be taken inside that change's
  // transaction.
  Result<sqldb::Rows> rows =
      q.Query(ctx, q.dialect() == sqldb::Dialect::kPostgres ? select + " FOR UPDATE" : select, {team_id});
  if (!rows) return Fail(Wrap(rows.error(), "teamsvc: counting a team's owners"));
  std::vector<std::string> out;
  for (const sqldb::Row& r : rows->rows) out.push_back(r.Text(0));
  return out;
}

Result<Membership> Service::RequireOwner(const Context& ctx, sqldb::Querier& q, const TeamRow& team, const Caller& c) {
  Result<Membership> m = ReadMembership(ctx, q, team.id, c.person_id);
  if (!m) {
    if (Is(m.error(), sqldb::kErrNoRows))
      return Fail(Forbid(fmt::format("you are not on {}, so you cannot change it.", team.name)));
    return Fail(m.error());
  }
  // Only the role decides here; whether the member's access is lost is not considered.
  if (!m->IsOwner())
    return Fail(Forbid(fmt::format(
        "only an owner of {} can do that. Owners are whoever created the team and whoever an owner promoted.",
        team.name)));
  return m;
}

// The code is normalised before hashing, so it must have been stored as the hash of its normalised
// form. The comparison is strict: an invitation that expires at exactly this moment no longer
// counts.
bool Service::InviteExists(const Context& ctx, std::string_view code) {
  Result<sqldb::Row> row = db_->QueryRow(
      ctx, "SELECT COUNT(*) FROM invites WHERE code_hash = ? AND used_at IS NULL AND expires_at > ?",
      {HashOf(NormalizeCode(code)), Stamp(Now())});
  return row && row->Int64(0) > 0;
}

Error LastOwnerRefusal(std::string_view team_name, std::string_view action) {
  return Refuse(fmt::format("{} has one owner — promote someone first, and then {}.", team_name, action));
}

// The subquery finds the person's machines whether or not they have left, and the team condition
// keeps their rows on other teams. Deleting nothing is a success. If the second delete fails, the
// first is undone only when the caller rolls tx back.
Status DropMemberRows(const Context& ctx, sqldb::Tx& tx, std::string_view team_id, std::string_view person_id,
                      std::string_view doing) {
  Result<int64_t> rows = tx.Exec(ctx,
                                 "DELETE FROM summaries WHERE team_id = ? AND machine_id IN "
                                 "(SELECT id FROM machines WHERE person_id = ?)",
                                 {team_id, person_id});
  if (!rows) return Fail(Wrap(rows.error(), fmt::format("teamsvc: {} rows", doing)));
  Result<int64_t> plans = tx.Exec(ctx,
                                  "DELETE FROM plan_copies WHERE team_id = ? AND machine_id IN "
                                  "(SELECT id FROM machines WHERE person_id = ?)",
                                  {team_id, person_id});
  if (!plans) return Fail(Wrap(plans.error(), fmt::format("teamsvc: {} plans", doing)));
  return Ok();
}

Error ForeignRowRefusal(std::string_view remote, std::string_view id, std::string_view team_name) {
  return Refuse(fmt::format(
      "that summary carries a row for {} ({}), which is not a repository of {} — a team receives only the rows for "
      "its own repositories.",
      remote, id, team_name));
}

std::vector<std::string> RemotesOf(const std::vector<Repo>& repos) {
  std::vector<std::string> out;
  out.reserve(repos.size());
  for (const Repo& r : repos) out.push_back(r.remote);
  return out;
}

// The work happens inside openDB; what remains is to close. Here the result of closing is
// returned, not dropped, so a failure to close fails the command.
Status Migrate(const std::string& address, Clock now) {
  KESH_ASSIGN_OR_RETURN(std::unique_ptr<sqldb::Db> db, openDB(address, orWallClock(std::move(now)), Options()));
  return db->Close();
}

}  // namespace kesh::teamsvc
