#include "teamsvc/checkin.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/scope_exit.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "sqldb/db.h"
#include "sqldb/gate.h"
#include "teamsvc/access.h"
#include "teamsvc/keys.h"
#include "teamsvc/refusal.h"
#include "teamsvc/service.h"
#include "teamsvc/stamp.h"
#include "teamsvc/teams.h"
#include "teamsvc/words.h"
#include "teamsvc/write_batch.h"

namespace kesh::teamsvc {

// The part of a summary the service reads.
struct ShapePerson {
  std::string machine;
};
KESH_JSON_RECORD(ShapePerson, KESH_F(machine, "machine"));
struct ShapeRef {
  std::string repo;
};
KESH_JSON_RECORD(ShapeRef, KESH_F(repo, "repo"));
struct ShapeAgent {
  std::string name, repo;
};
KESH_JSON_RECORD(ShapeAgent, KESH_F(name, "name"), KESH_F(repo, "repo"));
struct ShapeTask {
  std::string id, repo;
  std::vector<ShapeRef> refs;
};
KESH_JSON_RECORD(ShapeTask, KESH_F(id, "id"), KESH_F(repo, "repo"), KESH_F(refs, "refs"));
struct ShapeQuestion {
  std::string task, repo;
};
KESH_JSON_RECORD(ShapeQuestion, KESH_F(task, "task"), KESH_F(repo, "repo"));
struct ShapeItem {
  std::string id, repo;
};
KESH_JSON_RECORD(ShapeItem, KESH_F(id, "id"), KESH_F(repo, "repo"));
struct ShapeDeliverable {
  std::string ref, repo;
};
KESH_JSON_RECORD(ShapeDeliverable, KESH_F(ref, "ref"), KESH_F(repo, "repo"));
struct SummaryShape {
  ShapePerson person;
  std::vector<ShapeAgent> agents;
  std::vector<ShapeTask> root_tasks;
  std::vector<ShapeQuestion> questions;
  std::vector<ShapeItem> completed;
  std::vector<ShapeDeliverable> deliverables;
  std::vector<ShapeItem> untaken_mirrored;
  std::vector<ShapeItem> plans;
};
KESH_JSON_RECORD(SummaryShape, KESH_F(person, "person"), KESH_F(agents, "agents"), KESH_F(root_tasks, "root_tasks"),
                 KESH_F(questions, "questions"), KESH_F(completed, "completed"),
                 KESH_F(deliverables, "deliverables"), KESH_F(untaken_mirrored, "untaken_mirrored"),
                 KESH_F(plans, "plans"));

namespace {

// At most 128 code points and no control character.
bool plainName(std::string_view name) {
  size_t runes = 0;
  while (!name.empty()) {
    const DecodedRune d = DecodeRune(name);
    if (d.rune < 32 || (d.rune >= 127 && d.rune <= 159)) return false;
    if (++runes > 128) return false;
    name.remove_prefix(static_cast<size_t>(d.size));
  }
  return true;
}

int64_t wholeSeconds(Duration d) {
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : s;
}

struct HeldMachine {
  BoardMachine m;
  std::string person_id;
  Time seen;
};

// The columns of a team's roster and its members' current machines with
// their summaries' stamps, not their texts (a text this process holds
// already is shared, not read again): a row per machine, and a row without
// one for a member who has none. sized: each summary's bytes are read too,
// for the board's room.
sqldb::Sql boardColumns(sqldb::Dialect d, bool sized) {
  // Bytes, not characters, on both databases. Only a board's room needs
  // them: on SQLite a summary's length reads its whole text.
  const sqldb::Sql bytes = !sized                          ? sqldb::Sql("NULL")
                           : d == sqldb::Dialect::kPostgres ? sqldb::Sql("OCTET_LENGTH(s.body_json)")
                                                            : sqldb::Sql("LENGTH(CAST(s.body_json AS BLOB))");
  return sqldb::Sql("p.id, p.github_login, p.name, p.email, m.role, m.access, m.access_checked_at, "
                    "m.access_note, m.joined_at, m.suspended_since, ma.id, ma.name, ma.build, ma.last_seen_at, "
                    "s.received_at, COALESCE(LENGTH(ma.name) + LENGTH(ma.build), 0), COALESCE(") +
         bytes + sqldb::Sql(", 0)");
}
constexpr size_t kBoardColumns = 17;
// The tables and filter of boardColumns, for the team given by the next
// argument.
sqldb::Sql boardFrom() {
  return sqldb::Sql(
    " FROM memberships m JOIN people p ON p.id = m.person_id "
    "LEFT JOIN machines ma ON ma.person_id = m.person_id AND ma.left_at IS NULL "
    "LEFT JOIN summaries s ON s.machine_id = ma.id AND s.team_id = m.team_id "
    "WHERE m.team_id = ? AND m.left_at IS NULL");
}

// The board read from rows of boardColumns, from column at on. The roster
// comes by joined_at, then login, then id; each member's machines by id
// (byte order, as COLLATE "C").
Service::BoardRead boardFromRows(std::vector<const sqldb::Row*> rows, size_t at, std::string_view team_id) {
  std::stable_sort(rows.begin(), rows.end(), [at](const sqldb::Row* x, const sqldb::Row* y) {
    for (size_t i : {at + 8, at + 1, at + 0})
      if (x->Text(i) != y->Text(i)) return x->Text(i) < y->Text(i);
    return false;
  });
  Service::BoardRead out;
  for (const sqldb::Row* row : rows) {
    const sqldb::Row& r = *row;
    if (out.roster.empty() || out.roster.back().person.id != r.Text(at)) {
      RosterRow rr;
      rr.person = Person{r.Text(at), r.Text(at + 1), r.Text(at + 2), r.Text(at + 3)};
      rr.membership = MembershipFromRow(r, at + 4, team_id, r.Text(at));
      out.roster.push_back(std::move(rr));
    }
    if (r.IsNull(at + 10)) continue;
    Service::BoardRead::Machine m;
    m.id = r.Text(at + 10);
    m.person_id = r.Text(at);
    m.name = r.Text(at + 11);
    m.build = r.Text(at + 12);
    m.last_seen_at = r.Text(at + 13);
    m.received_at = r.Nullable(at + 14);
    m.name_build_chars = r.Int64(at + 15);
    m.summary_bytes = r.Int64(at + 16);
    out.machines.push_back(std::move(m));
  }
  std::sort(out.machines.begin(), out.machines.end(),
            [](const Service::BoardRead::Machine& a, const Service::BoardRead::Machine& b) { return a.id < b.id; });
  return out;
}

// One statement for a team's board (boardColumns).
Result<Service::BoardRead> readBoard(const Context& ctx, sqldb::Querier& q, std::string_view team_id,
                                     bool sized) {
  Result<sqldb::Rows> rows =
      q.Query(ctx, sqldb::Sql("SELECT ") + boardColumns(q.dialect(), sized) + boardFrom(), {team_id});
  if (!rows) return Fail(Wrap(rows.error(), "teamsvc: reading a team's roster and machines"));
  std::vector<const sqldb::Row*> all;
  for (const sqldb::Row& r : rows->rows) all.push_back(&r);
  return boardFromRows(std::move(all), 0, team_id);
}

// A team, its repositories and its board, read in one statement.
struct TeamAndBoard {
  TeamRow team;
  std::vector<Repo> repos;  // by remote
  Service::BoardRead board;
  // The caller the key named, when a key was asked about.
  std::optional<Caller> caller;
};

// What readTeamAndBoard reads beside the team.
struct TeamAndBoardParts {
  // Each summary's size beside its row (boardColumns' sized).
  bool sized = false;
  // False: the caller's membership only, where the board is read again
  // anyway (SQLite's write reads it inside its transaction).
  bool with_board = true;
  // When not empty, the hash of the caller's key: the caller's row comes
  // with the others (Authenticate's lookup), and none is NoKeyRefusal,
  // before any refusal about the team.
  std::string_view key_hash;
};

// readTeamAndBoard's one statement, for a dialect and its parts: the
// team's rows (one per repository, one with none when there are none) and
// the board's rows (boardColumns) side by side in one union, each filling
// only its own columns.
sqldb::Sql teamAndBoardSql(sqldb::Dialect d, bool sized, bool with_board, bool keyed) {
  const sqldb::Sql team_rows(
      "SELECT 0, t.id, t.name, t.created_by, t.created_at, r.remote, r.visibility, r.added_by, "
      "r.added_at, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, NULL FROM teams t LEFT JOIN team_repos r ON r.team_id = t.id WHERE t.id = ? "
      "UNION ALL SELECT 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, ");
  // The caller's machine and person in the board's first five columns,
  // which are text on both databases as these are.
  const sqldb::Sql key_rows(
      " UNION ALL SELECT 2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, m.id, m.name, p.id, p.github_login, "
      "p.name, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL FROM keys k "
      "JOIN machines m ON m.id = k.machine_id JOIN people p ON p.id = m.person_id "
      "WHERE k.hash = ? AND k.revoked_at IS NULL AND m.left_at IS NULL");
  sqldb::Sql sql = team_rows + boardColumns(d, with_board && sized) + boardFrom();
  if (!with_board) sql = sql + sqldb::Sql(" AND m.person_id = ?");
  if (keyed) sql = sql + key_rows;
  return sql;
}

// One statement for the team (absent: NoSuchTeam), its repositories and
// its board.
Result<TeamAndBoard> readTeamAndBoard(const Context& ctx, sqldb::Querier& q, const std::string& team_id,
                                      std::string_view person_id, TeamAndBoardParts parts) {
  const bool sized = parts.sized, with_board = parts.with_board;
  const bool keyed = !parts.key_hash.empty();
  // Each of the sixteen texts joined once, not at every call.
  static const std::vector<sqldb::Sql> kTexts = [] {
    std::vector<sqldb::Sql> out;
    for (int i = 0; i < 16; ++i)
      out.push_back(teamAndBoardSql((i & 8) ? sqldb::Dialect::kPostgres : sqldb::Dialect::kSqlite, (i & 4) != 0,
                                    (i & 2) != 0, (i & 1) != 0));
    return out;
  }();
  const sqldb::Sql& sql = kTexts[(q.dialect() == sqldb::Dialect::kPostgres ? 8 : 0) | (sized ? 4 : 0) |
                                 (with_board ? 2 : 0) | (keyed ? 1 : 0)];
  std::vector<sqldb::Arg> args{sqldb::Arg(team_id), sqldb::Arg(team_id)};
  if (!with_board) args.push_back(sqldb::Arg(person_id));
  if (keyed) args.push_back(sqldb::Arg(parts.key_hash));
  Result<sqldb::Rows> rows = q.Query(ctx, sql, sqldb::Args(args.data(), args.size()));
  if (!rows) return Fail(Wrap(rows.error(), "teamsvc: reading a team and its board"));
  TeamAndBoard out;
  bool found = false;
  std::vector<const sqldb::Row*> board;
  for (const sqldb::Row& r : rows->rows) {
    if (r.Int64(0) == 2) {
      out.caller = Caller{r.Text(11), r.Text(12), r.Text(13), r.Text(9), r.Text(10)};
      continue;
    }
    if (r.Int64(0) != 0) {
      board.push_back(&r);
      continue;
    }
    if (!found) out.team = TeamRowFromRow(r, 1);
    found = true;
    if (!r.IsNull(5)) out.repos.push_back(RepoFromRow(r, 5));
  }
  if (keyed && !out.caller) return Fail(NoKeyRefusal());
  if (!found) return Fail(NoSuchTeamRefusal(team_id));
  std::sort(out.repos.begin(), out.repos.end(), [](const Repo& a, const Repo& b) { return a.remote < b.remote; });
  out.board = boardFromRows(std::move(board), 9, team_id);
  static_assert(9 + kBoardColumns == 26);
  return out;
}

// Gives each machine with a summary its text: the one texts hold at that
// version, else read from the database (and then held). A machine whose
// text is set already keeps it. wait: how long a reply waits for another
// reading the same team's texts. skip: a machine whose text is not wanted
// (the caller's, about to be replaced), kept held all the same. deferred:
// when given, a reply that another's reading keeps waiting past wait reads
// nothing and says so there, to be filled later.
Status fillTexts(const Context& ctx, sqldb::Querier& db, BoardTexts& texts, Duration wait, const std::string& team_id,
                 Service::BoardRead& read, std::string_view skip = {}, bool* deferred = nullptr) {
  std::vector<Service::BoardRead::Machine>& machines = read.machines;
  std::set<std::string> present;
  std::vector<size_t> missing;
  const auto lookUp = [&] {
    std::vector<size_t> still;
    for (size_t i : missing) {
      if (BoardTexts::Text t = texts.Find(team_id, machines[i].id, *machines[i].received_at)) {
        machines[i].text = std::move(t);
      } else {
        still.push_back(i);
      }
    }
    missing = std::move(still);
  };
  for (size_t i = 0; i < machines.size(); ++i) {
    if (!machines[i].received_at || machines[i].received_at->empty()) continue;
    present.insert(machines[i].id);
    if (!machines[i].text && machines[i].id != skip) missing.push_back(i);
  }
  lookUp();
  texts.Retain(team_id, present);
  if (missing.empty()) return Ok();
  // One reply at a time reads what is missing; the others then find it
  // held. Past the call's deadline a reply reads for itself.
  std::shared_ptr<std::timed_mutex> fill = texts.FillLock(team_id);
  std::unique_lock<std::timed_mutex> filling(*fill, std::defer_lock);
  // By the system clock: libstdc++ waits on a steady deadline through
  // pthread_mutex_clocklock, which ThreadSanitizer does not see, and it then
  // takes the unlock for one of a mutex never locked. The wait is patience,
  // not a deadline: a clock step only lengthens or shortens it.
  if (filling.try_lock_until(std::chrono::system_clock::now() +
                             std::chrono::duration_cast<std::chrono::system_clock::duration>(wait))) {
    lookUp();
  } else if (deferred) {
    // Each reading for itself would hold a copy of the same texts at once.
    *deferred = true;
    return Ok();
  }
  if (missing.empty()) return Ok();
  std::map<std::string, size_t> wanted;
  for (size_t i : missing) wanted[machines[i].id] = i;
  // By machine while few are missing; the whole team's otherwise (a cold
  // start), which reads each text once either way.
  std::vector<sqldb::Arg> args{sqldb::Arg(team_id)};
  sqldb::Sql sql = sqldb::Sql("SELECT machine_id, received_at, body_json FROM summaries WHERE team_id = ?");
  if (wanted.size() <= 64) {
    sql = sql + sqldb::Sql(" AND machine_id IN (") + sqldb::Sql::InList(static_cast<int>(wanted.size())) +
          sqldb::Sql(")");
    for (const auto& [machine, i] : wanted) args.push_back(sqldb::Arg(machine));
  }
  Result<sqldb::Rows> rows = db.Query(ctx, sql, sqldb::Args(args.data(), args.size()));
  if (!rows) return Fail(Wrap(rows.error(), "teamsvc: reading a team's summaries"));
  for (sqldb::Row& r : rows->rows) {
    const auto w = wanted.find(r.Text(0));
    if (w == wanted.end()) continue;
    Service::BoardRead::Machine& m = machines[w->second];
    // A summary stored since the first read is the one shown, with its own
    // time.
    m.received_at = r.Nullable(1);
    m.text = texts.Keep(team_id, m.id, r.Text(1), r.TakeText(2));
  }
  return Ok();
}

// What is left of a check-in's queue wait when it reaches the service.
// The server's deadline for a call counts from its arrival, so the time
// since then (its header's read, waiting for a thread, checking the key)
// is spent already, and past the queue wait nothing is left. A deadline of
// a caller's own says nothing of the arrival: one that would have the call
// waiting for more than half its deadline already is taken for that, and
// leaves the wait whole.
Duration queueLeft(const Context& ctx, Duration call_deadline, Duration queue_wait) {
  const std::optional<Time> deadline = ctx.Deadline();
  if (!deadline) return queue_wait;
  const Duration since = std::chrono::duration_cast<Duration>(kesh::Now() - (*deadline - call_deadline));
  if (since < Duration::zero() || since > call_deadline / 2) return queue_wait;
  return std::max(Duration::zero(), queue_wait - since);
}

}  // namespace

Result<SummaryShape> Service::ShapeOf(std::string_view text) {
  if (text.size() > kMaxSummary)
    return Fail(TooLarge(fmt::format(
        "that summary is {} bytes and the service takes at most {} — a summary is counts, one line per agent and "
        "one line per root task, never transcripts, descriptions or diffs.",
        text.size(), kMaxSummary)));
  Result<SummaryShape> shape = json::Decode<SummaryShape>(text);
  if (!shape) return Fail(Unprocessable("that summary did not parse as JSON: " + shape.error().text()));
  return shape;
}

Result<Service::BoardRead> Service::StoreSummary(const Context& ctx, sqldb::Tx& tx, const std::vector<Repo>& repos,
                                                 std::string_view text, const SummaryShape& shaped, const Caller& c,
                                                 const TeamRow& team, std::optional<BoardRead> before, bool commits) {
  const SummaryShape* shape = &shaped;

  const std::string machine(TrimSpace(shape->person.machine));
  std::string rename;
  if (machine.starts_with("m_")) {
    if (machine != c.machine_id)
      return Fail(Forbid(fmt::format(
          "this key belongs to {} and that summary says it is from {} — a machine may only send its own summary. "
          "Sign in again on this machine (kesh login) to re-key it.",
          c.machine, machine)));
  } else if (!machine.empty() && machine != c.machine && plainName(machine)) {
    rename = machine;
  }

  std::set<std::string> remotes;
  for (const Repo& r : repos) remotes.insert(ToLower(NormalizeRemote(r.remote)));
  // A summary names the same few repositories row after row: one found on
  // the team is not normalized again.
  std::vector<std::string_view> found;
  const auto foreign = [&](const std::string& repo, const std::string& id) -> Status {
    if (repo.empty() || std::find(found.begin(), found.end(), repo) != found.end()) return Ok();
    const std::string normal = NormalizeRemote(repo);
    if (!remotes.contains(ToLower(normal))) return Fail(ForeignRowRefusal(normal, id, team.name));
    if (found.size() < 8) found.push_back(repo);
    return Ok();
  };
  for (const ShapeAgent& a : shape->agents) KESH_TRY(foreign(a.repo, a.name));
  for (const ShapeTask& t : shape->root_tasks) {
    KESH_TRY(foreign(t.repo, t.id));
    for (const ShapeRef& r : t.refs) KESH_TRY(foreign(r.repo, t.id));
  }
  for (const ShapeQuestion& q : shape->questions) KESH_TRY(foreign(q.repo, q.task));
  for (const ShapeItem& i : shape->completed) KESH_TRY(foreign(i.repo, i.id));
  for (const ShapeDeliverable& d : shape->deliverables) KESH_TRY(foreign(d.repo, d.ref));
  for (const ShapeItem& i : shape->untaken_mirrored) KESH_TRY(foreign(i.repo, i.id));
  for (const ShapeItem& p : shape->plans) KESH_TRY(foreign(p.repo, p.id));
  std::vector<std::string> listed;
  for (const ShapeItem& p : shape->plans) listed.push_back(p.id);

  const std::string now = Stamp(Now());
  const std::optional<std::string> name = rename.empty() ? std::nullopt : std::optional<std::string>(rename);
  const sqldb::Sql put_sql(
      "INSERT INTO summaries (machine_id, team_id, received_at, body_json) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (machine_id, team_id) DO UPDATE SET received_at = excluded.received_at, "
      // A summary sent again unchanged keeps the stored text as it lies:
      // PostgreSQL then neither compresses it anew nor logs it again.
      "body_json = CASE WHEN summaries.body_json = excluded.body_json THEN summaries.body_json "
      "ELSE excluded.body_json END");
  // The machine's last sight, and its new name when the summary gives one.
  const sqldb::Sql seen_sql("UPDATE machines SET last_seen_at = ?, name = COALESCE(?, name) WHERE id = ?");
  // The caller's row as the write leaves it, its new summary held as the
  // text at its stamp; the others' texts shared or read.
  const auto after = [&](BoardRead read) -> Result<BoardRead> {
    for (BoardRead::Machine& m : read.machines) {
      if (m.id != c.machine_id) continue;
      m.last_seen_at = now;
      m.received_at = now;
      m.text = texts_->Keep(team.id, m.id, now, std::string(text));
      if (name) m.name = *name;
    }
    return read;
  };
  // The board's rows serve both the room's check and the reply.
  if (!before) {
    KESH_ASSIGN_OR_RETURN(before, readBoard(ctx, tx, team.id, true));
  }
  BoardRead read = std::move(*before);
  KESH_TRY(BoardRoom(team, read, c.machine_id, static_cast<int64_t>(text.size())));
  // The last write, and the commit with it when asked.
  const auto last = [&](const sqldb::Sql& sql, sqldb::Args args) {
    return commits ? tx.ExecAndCommit(ctx, sql, args) : tx.Exec(ctx, sql, args);
  };
  if (tx.dialect() == sqldb::Dialect::kPostgres) {
    // One statement: the summary, the plan copies it no longer lists, and
    // the machine's last sight (and new name), in one round trip instead
    // of three.
    std::vector<sqldb::Arg> args;
    const sqldb::Sql dropped = UnlistedCopiesDelete(team.id, c.machine_id, listed, args);
    for (sqldb::Arg a : {sqldb::Arg(now), sqldb::Arg(name), sqldb::Arg(c.machine_id), sqldb::Arg(c.machine_id),
                         sqldb::Arg(team.id), sqldb::Arg(now), sqldb::Arg(text)})
      args.push_back(a);
    Result<int64_t> put =
        last(sqldb::Sql("WITH dropped AS (") + dropped + sqldb::Sql("), seen AS (") + seen_sql + sqldb::Sql(") ") + put_sql,
             sqldb::Args(args.data(), args.size()));
    if (!put) return Fail(Wrap(put.error(), "teamsvc: storing a summary"));
    return after(std::move(read));
  }
  Result<int64_t> put = tx.Exec(ctx, put_sql, {c.machine_id, team.id, now, text});
  if (!put) return Fail(Wrap(put.error(), "teamsvc: storing a summary"));
  std::vector<sqldb::Arg> args;
  const sqldb::Sql unlisted = UnlistedCopiesDelete(team.id, c.machine_id, listed, args);
  Result<int64_t> dropped = tx.Exec(ctx, unlisted, sqldb::Args(args.data(), args.size()));
  if (!dropped) return Fail(Wrap(dropped.error(), "teamsvc: dropping this machine's unlisted plan copies"));
  const sqldb::Arg seen_args[] = {sqldb::Arg(now), sqldb::Arg(name), sqldb::Arg(c.machine_id)};
  Result<int64_t> seen = last(seen_sql, sqldb::Args(seen_args, 3));
  if (!seen) return Fail(Wrap(seen.error(), fmt::format("teamsvc: recording that {} checked in", c.machine)));
  return after(std::move(read));
}

Result<Board> Service::BoardOf(const Context& ctx, const std::vector<Repo>& repos, const TeamRow& team) {
  KESH_ASSIGN_OR_RETURN(BoardRead read, readBoard(ctx, db(), team.id, false));
  KESH_TRY(fillTexts(ctx, db(), *texts_, options_.call_deadline, team.id, read));
  return BuildBoard(std::move(read), repos, team, Now());
}

Board Service::BuildBoard(BoardRead read, const std::vector<Repo>& repos, const TeamRow& team, Time now) {
  const std::vector<RosterRow>& roster = read.roster;
  std::map<std::string, std::vector<HeldMachine>> machines;
  // The read's texts move into the board: it is built once, for one reply.
  for (BoardRead::Machine& r : read.machines) {
    HeldMachine h;
    h.m.id = std::move(r.id);
    h.person_id = std::move(r.person_id);
    h.m.name = std::move(r.name);
    h.m.build = std::move(r.build);
    h.seen = UnstampOrZero(r.last_seen_at);
    h.m.received_at = NullStamp(r.received_at);
    h.m.summary.text = std::move(r.text);  // shared, not copied
    h.m.presence = PresenceAt(h.seen, now);
    h.m.age_s = IsZero(h.seen) ? 0 : wholeSeconds(now - h.seen);
    machines[h.person_id].push_back(std::move(h));
  }
  Board b;
  b.team_id = team.id;
  b.team = team.name;
  if (!repos.empty()) b.repos = repos;
  b.at = now;
  std::map<std::string, Time> last_seen;
  for (const RosterRow& r : roster) {
    BoardPerson p;
    p.person_id = r.person.id;
    p.login = r.person.login;
    p.name = r.person.name;
    p.role = r.membership.role;
    p.access = r.membership.access;
    p.access_note = r.membership.note;
    p.joined_at = r.membership.joined_at;
    p.presence = "offline";
    Time latest{};
    bool any = false;
    for (HeldMachine& h : machines[r.person.id]) {
      if (!any || h.seen > latest) {
        any = true;
        latest = h.seen;
        p.presence = h.m.presence;
        p.age_s = h.m.age_s;
        p.received_at = h.m.received_at;
        p.summary = h.m.summary;  // shared, not copied
      }
      p.machines.push_back(std::move(h.m));
    }
    if (r.membership.IsSuspended()) p.presence = "suspended";
    if (any) last_seen[r.person.id] = latest;
    b.people.push_back(std::move(p));
  }
  b.status = StatusSentence(repos, roster, last_seen, team);
  return b;
}

Status Service::CheckInHopeful(const Context& ctx) {
  return checkins_->Hopeful(ctx, queueLeft(ctx, options_.call_deadline, options_.queue_wait));
}

Status Service::CheckInHopefulAfter(Duration waited) const {
  return checkins_->Hopeful(Context(), std::max(Duration::zero(), options_.queue_wait - waited));
}

Result<Board> Service::CheckInWithKey(const Context& ctx, const std::string& team_id, std::string_view authorization,
                                      const CheckInReq& req) {
  const std::string key = BearerOf(authorization);
  if (key.empty()) return Fail(NoKeyRefusal());
  return checkIn(ctx, team_id, std::nullopt, HashOf(key), req);
}

Result<Board> Service::checkIn(const Context& ctx, const std::string& team_id, std::optional<Caller> known,
                               std::string_view key_hash, const CheckInReq& req) {
  // The waits for a thread, the turn and a connection all come out of one
  // budget, the queue wait: past it the call is refused at once, before any
  // work is spent on it.
  auto until = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   queueLeft(ctx, options_.call_deadline, options_.queue_wait));
  const auto left = [&] {
    return std::max(Duration::zero(), std::chrono::duration_cast<Duration>(until - std::chrono::steady_clock::now()));
  };
  // The summary is decoded before the turn (on SQLite the turn is the one
  // writer's); its refusal still comes after the key's, the team's and the
  // membership's.
  const bool puts = !req.summary.empty() && req.summary.bytes != "null";
  std::optional<Result<SummaryShape>> shape;
  if (puts) shape.emplace(ShapeOf(req.summary.bytes));
  KESH_TRY(checkins_->Enter(ctx, left()));
  bool admitted = true;
  const auto leave = [&] {
    if (admitted) checkins_->Leave();
    admitted = false;
  };
  ScopeExit left_gate(leave);
  // One transaction for the check-in's statements: a failure midway leaves
  // nothing written. On PostgreSQL on one pooled connection of its own; on
  // SQLite in a savepoint of the transaction that the check-ins queued at
  // once share, with its one commit (batch_).
  const bool batched = batch_ != nullptr;
  const auto begin = [&]() -> Result<std::unique_ptr<sqldb::Tx>> {
    Result<std::unique_ptr<sqldb::Tx>> tx = db().BeginWithin(ctx, left());
    if (!tx) return Fail(Wrap(tx.error(), "teamsvc: beginning a check-in"));
    return tx;
  };
  // What the first read finds.
  std::optional<TeamAndBoard> read;
  std::optional<Caller> c;
  Membership m;
  bool due = false;
  // The team, its repositories and its board (the caller's membership
  // among it) in one statement; a summary's bytes only when the room is
  // judged from these rows.
  const auto first = [&](sqldb::Tx& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(
        read, readTeamAndBoard(ctx, tx, team_id, known ? std::string_view(known->person_id) : std::string_view(),
                               TeamAndBoardParts{.sized = puts, .with_board = true, .key_hash = known ? "" : key_hash}));
    c = known ? *known : *read->caller;
    const auto mine = std::find_if(read->board.roster.begin(), read->board.roster.end(),
                                   [&](const RosterRow& r) { return r.person.id == c->person_id; });
    if (mine == read->board.roster.end())
      return Fail(
          Forbid(fmt::format("you are not on {}, so there is no board here for this machine.", read->team.name)));
    m = mine->membership;
    // An access check writes on its own and may ask GitHub, which may take
    // long: neither inside the transaction, which has written nothing yet.
    due = AccessDue(m, false);
    if (!due && m.IsSuspended()) return Fail(NotFlowingRefusal(read->team.name, m.note));
    return Ok();
  };
  // The check-in's writes, with the board as read before them when the
  // first read is still the board; the last commits tx unless batched.
  bool wrote = false, filled = false;
  Time now{};
  BoardRead done;
  const auto write = [&](sqldb::Tx& tx, std::optional<BoardRead> before) -> Status {
    if (puts && !*shape) return Fail(shape->error());
    wrote = true;
    const TeamRow& team = read->team;
    // On PostgreSQL the others' texts not held yet are read inside the
    // transaction, before its last write: read after it, on a connection
    // taken again, each would be a transaction and a commit of its own. Not
    // waiting for another reply's reading, with the connection held.
    // Another reply reading the same texts is left to it: they are shared
    // once the transaction has ended.
    filled = before && tx.dialect() == sqldb::Dialect::kPostgres;
    if (filled) {
      bool deferred = false;
      KESH_TRY(fillTexts(ctx, tx, *texts_, Duration::zero(), team.id, *before, puts ? c->machine_id : std::string(),
                         &deferred));
      filled = !deferred;
    }
    if (puts) {
      KESH_ASSIGN_OR_RETURN(done,
                            StoreSummary(ctx, tx, read->repos, req.summary.bytes, **shape, *c, team, std::move(before),
                                         !batched));
      return Ok();
    }
    if (before) {
      done = std::move(*before);
    } else {
      KESH_ASSIGN_OR_RETURN(done, readBoard(ctx, tx, team.id, false));
    }
    now = Now();
    const sqldb::Sql seen_sql("UPDATE machines SET last_seen_at = ? WHERE id = ?");
    const std::string stamp = Stamp(now);
    const sqldb::Arg seen_args[] = {sqldb::Arg(stamp), sqldb::Arg(c->machine_id)};
    Result<int64_t> seen = batched ? tx.Exec(ctx, seen_sql, sqldb::Args(seen_args, 2))
                                   : tx.ExecAndCommit(ctx, seen_sql, sqldb::Args(seen_args, 2));
    if (!seen) return Fail(Wrap(seen.error(), fmt::format("teamsvc: recording that {} checked in", c->machine)));
    for (BoardRead::Machine& mm : done.machines)
      if (mm.id == c->machine_id) mm.last_seen_at = stamp;
    return Ok();
  };
  // The first read and, unless an access check is due, the writes: in one
  // transaction. A board read means its last write committed with it.
  std::unique_ptr<sqldb::Tx> tx;
  Status committed = Ok();
  if (batched) {
    committed = batch_->Run(ctx, db(), left(), [&](sqldb::Tx& t) -> Status {
      KESH_TRY(first(t));
      if (due) return Ok();
      return write(t, std::move(read->board));
    });
    if (!committed && !wrote) return Fail(committed.error());
  } else {
    KESH_ASSIGN_OR_RETURN(tx, begin());
    KESH_TRY(first(*tx));
    if (!due) committed = write(*tx, std::move(read->board));
  }
  const TeamRow& team = read->team;
  const std::vector<Repo>& repos = read->repos;
  if (due) {
    tx.reset();
    const bool asks_forge = !repos.empty();
    // The turn is given up while GitHub is asked.
    if (asks_forge) leave();
    // The key check read the caller's login, which is all the access check
    // asks of the person.
    const Person person{c->person_id, c->login, c->name, ""};
    AccessCheck check = RefreshAccess(ctx, RemotesOf(repos), false, RosterRow{person, m});
    if (check.error) return Fail(*check.error);
    if (check.membership.IsSuspended()) return Fail(NotFlowingRefusal(team.name, check.membership.note));
    if (asks_forge) {
      // A wait of its own after GitHub's answer.
      until = std::chrono::steady_clock::now() +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.queue_wait);
      KESH_TRY(checkins_->Enter(ctx, left()));
      admitted = true;
    }
    // The board is read again: the membership may have changed since.
    if (batched) {
      committed = batch_->Run(ctx, db(), left(), [&](sqldb::Tx& t) { return write(t, std::nullopt); });
    } else {
      KESH_ASSIGN_OR_RETURN(tx, begin());
      committed = write(*tx, std::nullopt);
    }
  }
  tx.reset();
  leave();
  if (!committed) {
    // A failed store may have written or not: the text this process holds
    // for the machine may be the old one now, even at the same stamp.
    if (puts && wrote) texts_->Forget(team.id, c->machine_id);
    return Fail(committed.error());
  }
  // The others' texts, mostly held already, once the transaction has ended
  // where they were not read inside it: a text still to be read (or another
  // reply's reading of it) is not waited for with the connection, and
  // SQLite's turn to write, held.
  if (!filled) KESH_TRY(fillTexts(ctx, db(), *texts_, options_.call_deadline, team.id, done));
  Board b = BuildBoard(std::move(done), repos, team, puts ? Now() : now);
  b.cursor = req.cursor;
  return b;
}

}  // namespace kesh::teamsvc
