// The Scratchpad's marks, items, seen marks and settings, and the two
// operations that reach across the owner's-words tables.

#include <fmt/format.h>

#include <optional>

#include "base/strconv.h"
#include "journal/journal.h"
#include "registry/store.h"
#include "topics/scratchpad/tables/tables.h"
#include "store/db.h"
#include "store/rows.h"
#include "store/stamp.h"
#include "work/core/repository.h"

namespace kesh::topics::scratchpad {
namespace {

// The order counts: PutScratchpadMarkFor binds its twelve values and ScratchpadMarks reads its
// fields by position in this list. A new column has to go into all three, and into both halves of
// the upsert.
constexpr std::string_view kMarkColumns =
    "fingerprint, repo_key, kind, at, by, words, check_version, ends_kind, ends_ref, ends_date, "
    "agent_id, session_id";
// ReadItem takes these by index, 0 to 7. The items' upsert uses the list too, but writes left_at
// as a literal, so it has seven placeholders for eight columns.
constexpr std::string_view kItemColumns =
    "fingerprint, repo_key, kind, first_seen, last_seen, left_at, check_version, headline";

// The receipt is kept as a bare pointer, so the caller's object has to outlive the transaction
// that the change is handed to.
journal::Change ChangeOf(std::string kind, std::string entity, journal::Pending* receipt = nullptr) {
  journal::Change c;
  c.kind = std::move(kind);
  c.entity = std::move(entity);
  c.receipt = receipt;
  return c;
}

// Names a row in the journal by its two key parts: "remote:x" and "fp" give "remote:x/fp".
std::string Joined(std::string_view a, std::string_view b) { return fmt::format("{}/{}", a, b); }

ScratchpadItem ReadItem(const store::Stmt& q) {
  ScratchpadItem it;
  it.Fingerprint = q.Text(0);
  it.RepoKey = q.Text(1);
  it.Kind = q.Text(2);
  it.FirstSeen = q.TimeAt(3);
  it.LastSeen = q.TimeAt(4);
  it.LeftAt = q.TimeAt(5);
  it.CheckVersion = q.Text(6);
  it.Headline = q.Text(7);
  return it;
}

// Deletes the rows of a setting whose repository is the same as repo_key
// under another spelling than keep (every spelling, with no keep).
Result<int64_t> DeleteSettingSpellings(store::Db& db, std::string_view repo_key,
                                       std::string_view key, std::optional<std::string_view> keep) {
  // The matching spellings are gathered first and deleted after the query has ended, so no row is
  // removed from under the statement that is reading the table. SQL can filter by the setting's
  // key, but whether two repository keys mean the same repository is decided by
  // work::SameRepository, in C++.
  std::vector<std::string> doomed;
  {
    KESH_TRY(store::EachRow(
        db, {"SELECT repo_key FROM scratchpad_settings WHERE key = ?"},
        [&](const store::Stmt& q) {
          std::string stored = q.Text(0);
          // Compares the exact text. With A, B and C stored for one repository and keep set to B,
          // A and C are deleted and B stays; with no keep all three go.
          if (keep && stored == *keep) return;
          if (work::SameRepository(stored, repo_key)) doomed.push_back(std::move(stored));
        },
        key));
  }
  int64_t n = 0;
  for (const std::string& stored : doomed) {
    KESH_ASSIGN_OR_RETURN(int64_t gone,
                          db.Run("DELETE FROM scratchpad_settings WHERE repo_key = ? AND key = ?",
                                 stored, key));
    n += gone;
  }
  return n;
}

// The LIKE pattern that finds mark anywhere, its "%" and "_" literal.
std::string ContainsPattern(std::string_view mark) {
  std::string p = "%";
  for (char c : mark) {
    // The backslash is escaped along with the wildcards because it is the escape character itself.
    // "5%_a" becomes "%5\%\_a%". The pattern works just in a query that says ESCAPE '\'.
    if (c == '\\' || c == '%' || c == '_') p.push_back('\\');
    p.push_back(c);
  }
  p.push_back('%');
  return p;
}

}  // namespace

// ---- marks ----

Status ScratchpadTables::PutScratchpadMark(const ScratchpadMark& m) { return PutScratchpadMarkFor(nullptr, m); }

Status ScratchpadTables::PutScratchpadMarkFor(journal::Pending* receipt, const ScratchpadMark& m) {
  if (m.Fingerprint.empty() || m.RepoKey.empty())
    return Fail(Code::kInvalidArgument, "registry: a scratchpad mark needs an item and a repository");
  // The same three kinds as the table's CHECK. Testing them here turns a bad kind into an invalid
  // argument instead of a failed constraint, so a new kind has to be added in both places.
  if (m.Kind != "kept" && m.Kind != "dismissed" && m.Kind != "pinned")
    return Fail(Code::kInvalidArgument,
                fmt::format("registry: {} is not a scratchpad mark", Quote(m.Kind)));
  // A mark is one row per repository and fingerprint, so a second mark on an item replaces the
  // first. The closing WHERE skips the update when the ten other columns are equal: writing the
  // same mark twice changes no row the second time and so adds no journal row, while the same mark
  // with a later time does both. A column left out of that WHERE would lose a change made to it
  // alone. The comparisons can use plain "=" since the columns are NOT NULL.
  static const std::string kUpsert = fmt::format(
      "INSERT INTO scratchpad_marks ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(repo_key, fingerprint) DO UPDATE SET kind = excluded.kind, at = excluded.at, "
      "by = excluded.by, words = excluded.words, check_version = excluded.check_version, "
      "ends_kind = excluded.ends_kind, ends_ref = excluded.ends_ref, "
      "ends_date = excluded.ends_date, agent_id = excluded.agent_id, "
      "session_id = excluded.session_id "
      "WHERE NOT (scratchpad_marks.kind = excluded.kind AND scratchpad_marks.at = excluded.at AND "
      "scratchpad_marks.by = excluded.by AND scratchpad_marks.words = excluded.words AND "
      "scratchpad_marks.check_version = excluded.check_version AND "
      "scratchpad_marks.ends_kind = excluded.ends_kind AND "
      "scratchpad_marks.ends_ref = excluded.ends_ref AND "
      "scratchpad_marks.ends_date = excluded.ends_date AND "
      "scratchpad_marks.agent_id = excluded.agent_id AND "
      "scratchpad_marks.session_id = excluded.session_id)",
      kMarkColumns);
  return reg_.TableTx(ChangeOf("registry.scratchpad_mark", Joined(m.RepoKey, m.Fingerprint), receipt),
                   "writing a scratchpad mark", [&](store::Db& db) -> Status {
                     KESH_TRY(db.Run(kUpsert, m.Fingerprint, m.RepoKey, m.Kind, m.At, m.By,
                                     m.Words, m.CheckVersion, m.EndsKind, m.EndsRef, m.EndsDate,
                                     m.AgentID, m.SessionID));
                     return Ok();
                   });
}

Result<bool> ScratchpadTables::DeleteScratchpadMark(std::string_view repo_key, std::string_view fingerprint) {
  return DeleteScratchpadMarkFor(nullptr, repo_key, fingerprint);
}

Result<bool> ScratchpadTables::DeleteScratchpadMarkFor(journal::Pending* receipt, std::string_view repo_key,
                                               std::string_view fingerprint) {
  bool removed = false;
  KESH_TRY(reg_.TableTx(ChangeOf("registry.scratchpad_unmark", Joined(repo_key, fingerprint), receipt),
                     "removing a scratchpad mark", [&](store::Db& db) -> Status {
                       KESH_ASSIGN_OR_RETURN(
                           int64_t n,
                           db.Run("DELETE FROM scratchpad_marks WHERE repo_key = ? AND fingerprint = ?",
                                  repo_key, fingerprint));
                       // A mark that was not there is no error: the delete touches no row and the
                       // answer is false.
                       removed = n > 0;
                       return Ok();
                     }));
  return removed;
}

Result<std::vector<ScratchpadMark>> ScratchpadTables::ScratchpadMarks(std::string_view repo_key) {
  // Compares the key as text, without SameRepository, so marks stored under another spelling of
  // the repository are not found.
  static const std::string kQuery = fmt::format(
      "SELECT {} FROM scratchpad_marks WHERE repo_key = ? ORDER BY at, fingerprint", kMarkColumns);
  std::vector<ScratchpadMark> out;
  Status st = reg_.TableRead("scratchpad_marks", [&](store::Db& db) -> Status {
    return store::EachRow(
        db, {kQuery},
        [&](const store::Stmt& q) {
          ScratchpadMark& m = out.emplace_back();
          store::ReadColumns(q, m.Fingerprint, m.RepoKey, m.Kind, m.At, m.By, m.Words,
                             m.CheckVersion, m.EndsKind, m.EndsRef, m.EndsDate, m.AgentID,
                             m.SessionID);
        },
        repo_key);
  });
  if (!st) return Fail(Wrap(std::move(st).error(), "registry: reading scratchpad marks"));
  return out;
}

// ---- items ----

Result<std::vector<ScratchpadItem>> ScratchpadTables::RecordScratchpadItems(
    std::string_view repo_key, const std::vector<ScratchpadItem>& current, Time now) {
  // An item restarts its first seen when it comes out of quiet, or when it
  // becomes kept (unless it was kept and present already).
  static const std::string kUpsert = fmt::format(
      "INSERT INTO scratchpad_items ({}) VALUES (?, ?, ?, ?, ?, '', ?, ?) "
      "ON CONFLICT(repo_key, fingerprint) DO UPDATE SET "
      "first_seen = CASE WHEN (substr(scratchpad_items.kind, 1, 6) = 'quiet:' AND "
      "substr(excluded.kind, 1, 6) <> 'quiet:') OR (excluded.kind = 'kept' AND "
      "(scratchpad_items.kind <> 'kept' OR scratchpad_items.left_at <> '')) "
      "THEN excluded.first_seen ELSE scratchpad_items.first_seen END, "
      "kind = excluded.kind, last_seen = excluded.last_seen, "
      "check_version = excluded.check_version, headline = excluded.headline, left_at = '' "
      "WHERE scratchpad_items.left_at <> '' OR scratchpad_items.kind <> excluded.kind OR "
      "scratchpad_items.last_seen <> excluded.last_seen OR "
      "scratchpad_items.check_version <> excluded.check_version OR "
      "scratchpad_items.headline <> excluded.headline",
      kItemColumns);
  static const std::string kPresent = fmt::format(
      "SELECT {} FROM scratchpad_items WHERE repo_key = ? AND left_at = ''", kItemColumns);
  std::vector<ScratchpadItem> left;
  // One stamp serves the whole call, so the items recorded and the items marked left carry the
  // same time.
  const std::string at = store::Stamp(now);
  KESH_TRY(reg_.TableTx(
      ChangeOf("registry.scratchpad_items", std::string(repo_key)), "recording scratchpad items",
      [&](store::Db& db) -> Status {
        // Cleared inside the body, so that running it again would not add the same items twice.
        left.clear();
        // Holds views into the strings of current, which stays unchanged for the whole call.
        std::set<std::string_view> named;
        for (const ScratchpadItem& it : current) {
          named.insert(it.Fingerprint);
          // The repository and the times come from the arguments, not from the item. Traced
          // through the upsert: recorded at T1 as "quiet:a", an item has first_seen T1; at T2 as
          // "b" it restarts at T2; at T3 as "b" it stays T2 and last_seen becomes T3; at T4 as
          // "kept" it restarts at T4; at T5 as "kept" it stays T4. If it leaves and comes back as
          // "b" it keeps its first_seen, but coming back as "kept" restarts it. The CASE reads the
          // old row, though kind is set in the same statement. If a fingerprint is given twice,
          // the later entry wins.
          KESH_TRY(db.Run(kUpsert, it.Fingerprint, repo_key, it.Kind, at, at, it.CheckVersion,
                          it.Headline));
        }
        // Runs after the upserts, which have cleared left_at on the named items, so what is
        // present and not named has just gone. An empty current marks every present item of the
        // repository left.
        KESH_TRY(store::EachRow(
            db, {kPresent},
            [&](const store::Stmt& q) {
              ScratchpadItem it = ReadItem(q);
              if (named.contains(it.Fingerprint)) return;
              it.RepoKey = std::string(repo_key);
              // Set on the returned copy; the other fields keep what was stored, so last_seen
              // still tells when the item was last recorded.
              it.LeftAt = now;
              left.push_back(std::move(it));
            },
            repo_key));
        // A separate loop, so that the table is not updated while the query above is still reading
        // it.
        for (const ScratchpadItem& it : left)
          KESH_TRY(db.Run(
              "UPDATE scratchpad_items SET left_at = ? WHERE repo_key = ? AND fingerprint = ?", at,
              repo_key, it.Fingerprint));
        return Ok();
      }));
  return left;
}

Result<std::vector<ScratchpadItem>> ScratchpadTables::ScratchpadItems(std::string_view repo_key) {
  static const std::string kQuery = fmt::format(
      "SELECT {} FROM scratchpad_items WHERE repo_key = ? ORDER BY first_seen, fingerprint",
      kItemColumns);
  std::vector<ScratchpadItem> out;
  Status st = reg_.TableRead("scratchpad_items", [&](store::Db& db) -> Status {
    return store::EachRow(
        db, {kQuery}, [&](const store::Stmt& q) { out.push_back(ReadItem(q)); }, repo_key);
  });
  if (!st) return Fail(Wrap(std::move(st).error(), "registry: reading scratchpad items"));
  return out;
}

// ---- seen marks ----

Result<SeenMove> ScratchpadTables::MarkScratchpadSeen(std::string_view repo_key, std::string_view person_key,
                                              Time through, Time now) {
  return MarkScratchpadSeenFor(nullptr, repo_key, person_key, through, now);
}

Result<SeenMove> ScratchpadTables::MarkScratchpadSeenFor(journal::Pending* receipt,
                                                 std::string_view repo_key,
                                                 std::string_view person_key, Time through,
                                                 Time now) {
  if (repo_key.empty() || person_key.empty() || IsZero(through))
    return Fail(Code::kInvalidArgument,
                "registry: a seen mark needs a repository, a person and a time");
  // Seeing cannot reach into the future: with through 12:05 and now 12:00 the mark goes to 12:00.
  // A zero now turns the limit off.
  if (!IsZero(now) && through > now) through = now;
  SeenMove out;
  KESH_TRY(reg_.TableTx(
      ChangeOf("registry.scratchpad_seen", std::string(repo_key), receipt),
      "moving a scratchpad seen mark", [&](store::Db& db) -> Status {
        // The stored mark is read in the same transaction that writes the new one, so two callers
        // cannot both compare against an old value and move the mark back.
        KESH_ASSIGN_OR_RETURN(
            std::optional<std::string> stored,
            store::FirstValue<std::string>(
                db,
                {"SELECT seen_through FROM scratchpad_seen WHERE repo_key = ? AND person_key = ?"},
                repo_key, person_key));
        const std::string want = store::Stamp(through);
        // Compares the stamps as text, which needs a stamp format that sorts in time order. Equal
        // counts as not moved: with 12:00 stored, asking for 11:00 or 12:00 writes nothing and
        // answers false with 12:00. With nothing stored, the insert below runs and the answer is
        // true.
        if (stored && want <= *stored) {
          out = SeenMove{false, store::Unstamp(*stored)};
          return Ok();
        }
        KESH_TRY(db.Run(
            "INSERT INTO scratchpad_seen (repo_key, person_key, seen_through) VALUES (?, ?, ?) "
            "ON CONFLICT(repo_key, person_key) DO UPDATE SET seen_through = excluded.seen_through",
            repo_key, person_key, want));
        // Reports the time after the limit above, which may be earlier than the one asked for.
        out = SeenMove{true, through};
        return Ok();
      }));
  return out;
}

Result<Time> ScratchpadTables::ScratchpadSeen(std::string_view repo_key, std::string_view person_key) {
  Time out;
  Status st = reg_.TableRead("scratchpad_seen", [&](store::Db& db) -> Status {
    KESH_ASSIGN_OR_RETURN(
        std::optional<Time> seen,
        store::FirstValue<Time>(
            db, {"SELECT seen_through FROM scratchpad_seen WHERE repo_key = ? AND person_key = ?"},
            repo_key, person_key));
    out = seen.value_or(Time{});
    return Ok();
  });
  if (!st) return Fail(Wrap(std::move(st).error(), "registry: reading a scratchpad seen mark"));
  return out;
}

// ---- settings ----

Status ScratchpadTables::PutScratchpadSetting(std::string_view repo_key, std::string_view key,
                                      std::string_view value, Time at) {
  if (repo_key.empty() || key.empty())
    return Fail(Code::kInvalidArgument,
                "registry: a scratchpad setting needs a repository and a key");
  return reg_.TableTx(ChangeOf("registry.scratchpad_setting", Joined(repo_key, key)),
                   "writing a scratchpad setting", [&](store::Db& db) -> Status {
                     // Clears the other spellings before the write, in one transaction, so a
                     // failed write brings them back. With the setting stored under A, a put under
                     // B removes A's row and inserts B's; a put under A leaves the row for the
                     // upsert below.
                     KESH_TRY(DeleteSettingSpellings(db, repo_key, key, repo_key));
                     // Writing the same value with the same time changes no row; a new time alone
                     // does update it.
                     KESH_TRY(db.Run(
                         "INSERT INTO scratchpad_settings (repo_key, key, value, updated_at) "
                         "VALUES (?, ?, ?, ?) ON CONFLICT(repo_key, key) DO UPDATE SET "
                         "value = excluded.value, updated_at = excluded.updated_at "
                         "WHERE scratchpad_settings.value <> excluded.value OR "
                         "scratchpad_settings.updated_at <> excluded.updated_at",
                         repo_key, key, value, at));
                     return Ok();
                   });
}

Result<bool> ScratchpadTables::DeleteScratchpadSetting(std::string_view repo_key, std::string_view key) {
  bool removed = false;
  KESH_TRY(reg_.TableTx(ChangeOf("registry.scratchpad_setting_removed", Joined(repo_key, key)),
                     "removing a scratchpad setting", [&](store::Db& db) -> Status {
                       // With no keep, the spelling that was passed in goes as well.
                       KESH_ASSIGN_OR_RETURN(int64_t n,
                                             DeleteSettingSpellings(db, repo_key, key, std::nullopt));
                       removed = n > 0;
                       return Ok();
                     }));
  return removed;
}

Result<std::map<std::string, std::string>> ScratchpadTables::ScratchpadSettings(std::string_view key) {
  std::map<std::string, std::string> out;
  Status st = reg_.TableRead("scratchpad_settings", [&](store::Db& db) -> Status {
    // The primary key allows one row per repository key and setting, so no entry overwrites
    // another; two spellings of one repository would appear as two entries.
    return store::EachRow(
        db, {"SELECT repo_key, value FROM scratchpad_settings WHERE key = ? ORDER BY repo_key"},
        [&](const store::Stmt& q) { out[q.Text(0)] = q.Text(1); }, key);
  });
  if (!st) return Fail(Wrap(std::move(st).error(), "registry: reading scratchpad settings"));
  return out;
}

Result<std::optional<std::string>> ScratchpadTables::ScratchpadSettingFor(std::string_view repo_key,
                                                                  std::string_view key) {
  // Loads the setting for every repository and compares in C++, because a lookup by key text would
  // miss other spellings. Should several stored keys match, the first in the map's order wins.
  KESH_ASSIGN_OR_RETURN(auto all, ScratchpadSettings(key));
  for (auto& [stored, value] : all)
    if (work::SameRepository(stored, repo_key)) return std::optional<std::string>(std::move(value));
  return std::optional<std::string>();
}

// ---- across the tables ----

Result<bool> ScratchpadTables::ScratchpadKnows(std::string_view repo_key) {
  // Reads one table after another and stops at the first that holds the repository. The two owner_
  // tables are not among those ScratchpadSchema declares.
  for (std::string_view table : {"owner_answers", "owner_statements", "scratchpad_items",
                                 "scratchpad_marks", "scratchpad_settings"}) {
    bool found = false;
    Status st = reg_.TableRead(table, [&](store::Db& db) -> Status {
      // A table name cannot be bound as a parameter, so it is put into the text; it comes from the
      // fixed list above and not from the caller.
      const std::string sql = fmt::format("SELECT DISTINCT repo_key FROM {}", table);
      return store::EachRow(db, {sql, fmt::format("registry: reading {}", table), /*cached=*/false},
                            [&](const store::Stmt& q) {
                              // found is overwritten by each row, so the reading has to stop at a
                              // match, which the returned false asks for; going on would let the
                              // next row set it back.
                              found = work::SameRepository(q.TextView(0), repo_key);
                              return !found;
                            });
    });
    if (!st) return Fail(std::move(st).error());
    if (found) return true;
  }
  return false;
}

Result<int64_t> ScratchpadTables::CleanPastedWords(std::string_view mark, const WordsCleaner& statement,
                                           const WordsCleaner& headline) {
  // An empty mark would make the pattern "%%", which matches every row, and the cleaners would run
  // over all of both tables.
  if (mark.empty()) return int64_t{0};
  // SQLite's LIKE has no escape character of its own: without the ESCAPE
  // clause a "%" or "_" in the mark would match anything.
  const std::string pattern = ContainsPattern(mark);
  // A cleaner that holds no function leaves the text as it is, so a caller can clean just
  // statements or just headlines.
  auto clean = [](const WordsCleaner& fn, const std::string& s) { return fn ? fn(s) : s; };
  int64_t changed = 0;
  KESH_TRY(reg_.TableTx(ChangeOf("registry.pasted_text_cleaned", ""), "cleaning pasted text",
                     [&](store::Db& db) -> Status {
    // Reset inside the body for the same reason as left in RecordScratchpadItems: a second run
    // must count from zero.
    changed = 0;
    struct Statement {
      std::string session_id, uuid, words;
    };
    // The rows are copied out first and changed after the query has ended, because the loop below
    // updates and deletes in the table being read.
    std::vector<Statement> statements;
    KESH_TRY(store::EachRow(
        db, {"SELECT session_id, uuid, words FROM owner_statements WHERE words LIKE ? ESCAPE '\\'"},
        [&](const store::Stmt& q) {
          statements.push_back({q.Text(0), q.Text(1), q.Text(2)});
        },
        pattern));
    for (const Statement& s : statements) {
      std::string cleaned = clean(statement, s.words);
      // LIKE ignores the case of ASCII letters, so a row can match and still come back from the
      // cleaner unchanged. Such rows are neither written nor counted.
      if (cleaned == s.words) continue;
      if (cleaned.empty()) {
        KESH_TRY(db.Run("DELETE FROM owner_statements WHERE session_id = ? AND uuid = ?",
                        s.session_id, s.uuid));
      } else {
        KESH_TRY(db.Run("UPDATE owner_statements SET words = ? WHERE session_id = ? AND uuid = ?",
                        cleaned, s.session_id, s.uuid));
      }
      ++changed;
    }
    struct Headline {
      std::string repo_key, fingerprint, headline;
    };
    std::vector<Headline> headlines;
    // Goes through the items of every repository, present and left alike.
    KESH_TRY(store::EachRow(
        db,
        {"SELECT repo_key, fingerprint, headline FROM scratchpad_items WHERE headline LIKE ? "
         "ESCAPE '\\'"},
        [&](const store::Stmt& q) {
          headlines.push_back({q.Text(0), q.Text(1), q.Text(2)});
        },
        pattern));
    for (const Headline& h : headlines) {
      std::string cleaned = clean(headline, h.headline);
      if (cleaned == h.headline) continue;
      // The row stays even when nothing is left of the headline, since it also carries the item's
      // kind and its times.
      KESH_TRY(db.Run(
          "UPDATE scratchpad_items SET headline = ? WHERE repo_key = ? AND fingerprint = ?",
          cleaned, h.repo_key, h.fingerprint));
      ++changed;
    }
    return Ok();
  }));
  // Counts deleted and updated rows alike: one statement shortened, one emptied and one headline
  // shortened make 3.
  return changed;
}

}  // namespace kesh::topics::scratchpad
