// Worker slots: reserving, naming, renewing and releasing, the machine's
// limit and busy line, and the words shown about them.

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/strconv.h"
#include "base/strings.h"
#include "platform/words.h"
#include "store/db.h"
#include "store/rows.h"
#include "journal/journal.h"
#include "work/core/additive.h"
#include "work/core/ids.h"
#include "work/core/records.h"
#include "work/core/repository.h"
#include "work/core/task_io.h"
#include "work/tasks/slots.h"
#include "work/core/stamp.h"
#include "work/tasks/tasks.h"
#include "work/core/verdicts.h"

namespace kesh::work {
namespace {

// Stores worker slots as rows of worker_slots, where a row with no released_at is held and the
// number of held rows is checked against the limit. ReserveSlot and ReleaseSlot do their checks,
// writes and recount inside one withTxOn callback, so the sentence they return matches the rows
// that callback saw. A slot can be named, renewed or released by hand only by the session stored
// on it. The judging pass works from a list read earlier, takes a verdict per slot, and makes its
// lease-based updates conditional on the lease text it read. Reads treat a missing table as no
// slots in most places, and the word helpers turn rows into the text shown.
constexpr std::string_view kSlotColumns =
    "id, coordinator_session, coordinator_agent, repository, helper, reserved_at, refreshed_at, lease_expires_at, "
    "released_at, COALESCE(released_by, ''), proof";

Error slotRefusal(std::string s) { return MakeRefusal(std::move(s)); }

// Reads by position, so the indexes 0 to 10 must stay in step with kSlotColumns. The task is not
// one of those columns: Task is empty here, and callers that need it fill it in afterwards.
Result<Slot> scanSlot(const store::Stmt& st) {
  Slot s;
  s.ID = st.Text(0);
  s.Session = st.Text(1);
  s.Agent = st.Text(2);
  s.Repository = st.Text(3);
  s.Helper = st.Text(4);
  const std::string what = fmt::format("work: reading slot {}", s.ID);
  // A NULL column gives an empty optional, while a stamp that cannot be parsed fails the whole row
  // with the slot's id in the error.
  auto at = [&](int col) -> Result<std::optional<Time>> {
    if (st.IsNull(col)) return std::optional<Time>{};
    auto t = unstamp(st.TextView(col));
    if (!t) return ::kesh::Fail(Wrap(std::move(t).error(), what));
    return std::optional<Time>(*t);
  };
  KESH_ASSIGN_OR_RETURN(auto reserved, at(5));
  KESH_ASSIGN_OR_RETURN(s.RefreshedAt, at(6));
  KESH_ASSIGN_OR_RETURN(auto lease, at(7));
  KESH_ASSIGN_OR_RETURN(s.ReleasedAt, at(8));
  s.ReservedAt = reserved.value_or(Time{});
  s.LeaseExpiresAt = lease.value_or(Time{});
  // The lease is kept as its stored text beside the parsed time, because releaseSlotOn and
  // judgeSlots compare this text with the column to tell whether the lease has changed since the
  // row was read.
  s.lease = st.Text(7);
  s.ReleasedBy = st.Text(9);
  s.Proof = st.Text(10);
  return s;
}

// Recognises the database's error by its text, so callers can treat a store without the slots
// table as one with no slots instead of as a failure.
bool missingTable(const Error& e) { return e.text().find("no such table") != std::string::npos; }

// A blank agent name still leaves the session to identify the holder, as in "an unnamed session
// (abc)".
std::string holderWords(const Slot& s) {
  return (TrimSpace(s.Agent).empty() ? std::string("an unnamed session") : s.Agent) + " (" + s.Session + ")";
}

std::string helperWords(const Slot& s) { return s.Helper.empty() ? std::string("not named yet") : s.Helper; }

// Plain decimal digits only, after trimming.
std::optional<int> limitOf(std::string_view raw) {
  const std::string_view v = TrimSpace(raw);
  // The three-character bound keeps std::stoi within range, and the digit test keeps it from
  // throwing. Signs and fractions such as "+5" or "1.5" are turned away here.
  if (v.empty() || v.size() > 3 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const int n = std::stoi(std::string(v));
  // "0" and "17" are plain digits but outside 1 to 16, so they give nothing and slotLimit falls
  // back to the configured number.
  if (n < 1 || n > kMaxWorkerSlots) return std::nullopt;
  return n;
}

// A repository's limit can tighten the machine's but not raise it: with a machine limit of 4, a
// repository limit of 2 gives 2, while 0 or 6 gives 4.
int shownLimit(int machine, int repo) { return repo > 0 && repo < machine ? repo : machine; }

// Brings typed ids to the form in which they are stored, so " s-4 " finds S-4.
std::string slotID(std::string_view raw) { return ToUpper(TrimSpace(raw)); }

}  // namespace

// The note is added under the same condition that makes shownLimit pick the repository's number.
// With 2 held, a machine limit of 4 and a repository limit of 3, the text starts "2 of 3 slots
// held" and the note gives the 4.
std::string SlotCountWords(int held, int machine, int repo) {
  const bool repos = repo > 0 && repo < machine;
  std::string s = fmt::format("{} of {} slots held", held, shownLimit(machine, repo));
  if (repos) s += fmt::format(" (this repository's limit; the {}'s is {})", platform::kWords.machine, machine);
  return s;
}

// Prefers the qualified name, then the short one, and falls back to the text as recorded when
// repositoryNames yields neither.
std::string SlotRepositoryWords(std::string_view repository) {
  if (TrimSpace(repository).empty()) return "no recorded repository";
  auto [shortName, qualified] = repositoryNames(repository);
  if (!qualified.empty()) return qualified;
  if (!shortName.empty()) return shortName;
  return std::string(repository);
}

// The codes matched here are the ones ReleaseSlot and judgeSlots write to released_by, so a new
// code there needs a branch here. Any other value, an empty one included, reads as "it was given
// back". A proof that is not blank follows in parentheses.
std::string slotWhyWords(const Slot& s) {
  std::string why;
  if (s.ReleasedBy == "orphan") {
    why = "its run was never seen";
  } else if (s.ReleasedBy == "release") {
    why = "its run released it";
  } else if (s.ReleasedBy == "helper_ended") {
    why = "its helper ended";
  } else if (s.ReleasedBy == "session_ended") {
    why = "its run ended";
  } else {
    why = "it was given back";
  }
  if (std::string_view p = TrimSpace(s.Proof); !p.empty()) why += " (" + std::string(p) + ")";
  return why;
}

// Ends with a full stop, so callers append a further sentence after a space, as ownHeldSlot and
// ReleaseSlot do.
std::string slotReleasedWords(const Slot& s) {
  std::string out = s.ID + " was already released";
  if (s.ReleasedAt) out += " at " + ClockWords(*s.ReleasedAt);
  return out + ", because " + slotWhyWords(s) + ".";
}

std::string SlotStartLine(Time now, const Slot& s) {
  // ReleasedAt is dereferenced only in the branch where Held() is false, which is exactly when it
  // has a value.
  const std::string state =
      s.Held() ? std::string("held") : "back at " + ClockWordsOn(*s.ReleasedAt, now) + " — " + slotWhyWords(s);
  return fmt::format("{}  {} at {} · helper {} · {}", s.ID, holderWords(s), ClockWordsOn(s.ReservedAt, now),
                     helperWords(s), state);
}

std::string SlotHolderLine(Time now, const Slot& s) {
  return fmt::format("{} — {} in {}, helper {}, since {}", s.ID, holderWords(s), SlotRepositoryWords(s.Repository),
                     helperWords(s), ClockWordsOn(s.ReservedAt, now));
}

// Expects the complete list of held slots: its size is the count in the first line, and each entry
// becomes one indented line below it, so the number and the list agree.
std::string slotsFullSentence(const std::vector<Slot>& held, int machine, int repo, Time now) {
  std::string s = "No worker slot is free: " + SlotCountWords(static_cast<int>(held.size()), machine, repo) + ".";
  for (const Slot& h : held) s += "\n  " + SlotHolderLine(now, h);
  return s + "\nA slot comes back when its run releases it, when its helper is seen to end, or when its run has "
             "ended and its reservation has lapsed. Do not start another helper until one is free.";
}

// Returns held slots of all repositories, oldest reservation first, with the id deciding ties. A
// prepare error is passed on without added context; slotsView and ReserveSlot test its text for a
// missing table before they wrap it.
Result<std::vector<Slot>> Tasks::heldSlots(store::Db& q) {
  static const std::string kSQL = "SELECT " + std::string(kSlotColumns) +
                                  " FROM worker_slots WHERE released_at IS NULL ORDER BY reserved_at, id";
  auto st = q.Prepare(kSQL);
  if (!st) return ::kesh::Fail(std::move(st).error());
  std::vector<Slot> out;
  KESH_TRY(store::EachRow(*st, [&](const store::Stmt& row) -> Status {
    KESH_ASSIGN_OR_RETURN(Slot s, scanSlot(row));
    out.push_back(std::move(s));
    return Ok();
  }));
  return out;
}

// An unknown id is an empty optional, not an error, so the caller chooses the refusal. The task
// comes from a second query, which lets the slot itself be read even when that query fails.
Result<std::optional<Slot>> Tasks::slotByID(store::Db& q, std::string_view id) {
  static const std::string kSQL = "SELECT " + std::string(kSlotColumns) + " FROM worker_slots WHERE id = ?";
  std::optional<Slot> s;
  KESH_TRY(store::FirstRow(
      q, {kSQL, fmt::format("work: reading slot {}", id)},
      [&](const store::Stmt& row) -> Status {
        KESH_ASSIGN_OR_RETURN(s, scanSlot(row));
        return Ok();
      },
      id));
  // The callback below writes through s, so an absent slot has to return before it runs.
  if (!s) return s;
  // A failed read of its task leaves the task empty.
  (void)store::FirstRow(
      q, {"SELECT task FROM worker_slots WHERE id = ?"},
      [&](const store::Stmt& row) { s->Task = row.Text(0); }, id);
  return s;
}

// Refuses an unknown id and a slot reserved by another session, but lets a released slot through.
// ReleaseSlot relies on that to answer a repeated release with the time and reason of the first
// one.
Result<Slot> Tasks::ownSlot(store::Db& q, std::string_view session, std::string_view id) {
  KESH_ASSIGN_OR_RETURN(std::optional<Slot> s, slotByID(q, id));
  if (!s) return ::kesh::Fail(slotRefusal(fmt::format("There is no worker slot {} on {}. `slots` lists the held ones.", id,
                                                           platform::kWords.this_machine)));
  // The comparison is exact. ReserveSlot stores the session trimmed, and both public entry points
  // trim the one they are given before it reaches this line.
  if (s->Session != session) {
    return ::kesh::Fail(slotRefusal(fmt::format("{} is held by {}, not by this session: only the run that reserved a "
                                                "slot may name, renew or release it.",
                                                s->ID, holderWords(*s))));
  }
  return std::move(*s);
}

// Adds the held check to ownSlot for naming and renewing, which must not bring a released slot
// back into use.
Result<Slot> Tasks::ownHeldSlot(store::Db& q, std::string_view session, std::string_view id) {
  KESH_ASSIGN_OR_RETURN(Slot s, ownSlot(q, session, id));
  if (!s.Held()) return ::kesh::Fail(slotRefusal(slotReleasedWords(s) + " Reserve a new slot."));
  return s;
}

namespace {

Status taskMustExist(store::Db& tx, std::string_view task) {
  // COUNT(*) returns a row even when nothing matches, so zero means the task is absent and an
  // error means the read itself failed.
  auto n = tx.QueryInt64("SELECT COUNT(*) FROM tasks WHERE id = ?", task);
  if (!n) return ::kesh::Fail(Wrap(std::move(n).error(), fmt::format("work: reading task {}", task)));
  if (*n == 0) {
    return ::kesh::Fail(slotRefusal(fmt::format("There is no task {} in {}'s work store; nothing was changed.", task,
                                                    platform::kWords.this_machine)));
  }
  return Ok();
}

}  // namespace

// Returns the task the slot ends up with. A slot already tied to T-3 answers "T-3" when asked with
// "" or "T-3" and refuses T-5; an untied slot takes T-5 if that task exists. A tie is never
// changed here once made.
Result<std::string> Tasks::tieSlotTask(store::Db& tx, std::string_view id, std::string_view task) {
  const std::string what = fmt::format("work: reading the task of {}", id);
  std::string current;
  KESH_TRY(store::FirstRow(
      tx, {"SELECT task FROM worker_slots WHERE id = ?", what},
      [&](const store::Stmt& row) { current = row.Text(0); }, id));
  // An empty task means the caller named none, so the existing tie, or its absence, is reported
  // without a write.
  if (task.empty() || task == current) return current;
  if (!current.empty()) {
    return ::kesh::Fail(slotRefusal(fmt::format("{} is the start of {}: a slot is one start of one task. Reserve another "
                                                "slot for {}.",
                                                id, current, task)));
  }
  KESH_TRY(taskMustExist(tx, task));
  // The task = '' condition repeats the check above in the statement itself, so this update can
  // fill an empty tie but cannot overwrite one.
  auto up = tx.Run("UPDATE worker_slots SET task = ? WHERE id = ? AND task = ''", task, id);
  if (!up) return ::kesh::Fail(Wrap(std::move(up).error(), fmt::format("work: tying {} to {}", id, task)));
  return std::string(task);
}

// The stored setting wins when it parses to a number in range; a missing or unusable value falls
// back to core_.workerSlots(). A failed read is returned as an error, and slotsView decides
// whether to tolerate it.
Result<int> Tasks::slotLimit(store::Db& q) {
  auto v = metaValue(q, "worker_slot_limit");
  if (!v) return ::kesh::Fail(Wrap(std::move(v).error(), "work: reading the worker-slot limit"));
  if (v->found) {
    if (auto n = limitOf(v->value)) return *n;
  }
  return core_.workerSlots();
}

// lenient covers only the limit: when that cannot be read, the configured number is shown instead
// of an error. A failure to read the held slots is still returned in both modes, except for a
// missing table.
Result<SlotsView> Tasks::slotsView(store::Db& q, bool lenient) {
  SlotsView view;
  auto limit = slotLimit(q);
  if (!limit && !lenient) return ::kesh::Fail(std::move(limit).error());
  view.Limit = limit ? *limit : core_.workerSlots();
  auto line = metaValue(q, "worker_busy_line");
  // Only the stored word "sooner" selects the other mode. A missing row, a failed read or an
  // unknown word all mean "responsive", as in BusyLine.
  view.Prefer = line && line->found && TrimSpace(line->value) == "sooner" ? "sooner" : "responsive";
  auto held = heldSlots(q);
  if (!held) {
    // Without the table there can be no held slots, so Held stays empty and the view is still
    // returned.
    if (!missingTable(held.error())) return ::kesh::Fail(Wrap(std::move(held).error(), "work: reading the worker slots"));
  } else {
    view.Held = std::move(*held);
  }
  return view;
}

// Has no way to report an error, so a failed connection or read gives the default "responsive".
std::string Tasks::BusyLine(const Context&) {
  auto c = core_.conn();
  if (!c) return "responsive";
  auto line = metaValue(**c, "worker_busy_line");
  return line && line->found && TrimSpace(line->value) == "sooner" ? "sooner" : "responsive";
}

Result<SlotsView> Tasks::Slots(const Context&) {
  auto c = core_.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), "work: reading the worker slots"));
  return slotsView(**c, true);
}

Result<SlotsView> Tasks::SetSlotLimit(const Context& ctx, int limit) {
  return SetSlotSettings(ctx, SlotSettings{limit, std::nullopt});
}

// Both settings are checked before the transaction starts, so a bad busy line also keeps a good
// limit from being stored. A field left unset keeps its stored value.
Result<SlotsView> Tasks::SetSlotSettings(const Context& ctx, SlotSettings set) {
  if (set.Limit && (*set.Limit < 1 || *set.Limit > kMaxWorkerSlots)) {
    return ::kesh::Fail(slotRefusal(fmt::format("The worker-slot limit is a number from 1 to {}; {} is not. Nothing was "
                                                "changed.",
                                                kMaxWorkerSlots, *set.Limit)));
  }
  if (set.Prefer && *set.Prefer != "responsive" && *set.Prefer != "sooner") {
    return ::kesh::Fail(slotRefusal(fmt::format("The busy line is \"responsive\" or \"sooner\"; {} is neither. Nothing was "
                                                "changed.",
                                                Quote(*set.Prefer))));
  }
  const bool limit = set.Limit.has_value();
  SlotsView out;
  // When both settings are given, the transaction goes under the limit's kind and key, although
  // the busy line is written in it too.
  KESH_TRY(core_.withTxOn(ctx, limit ? "work.slot_limit" : "work.slot_prefer",
                    limit ? "worker_slot_limit" : "worker_busy_line", [&](store::Db& tx) -> Status {
                      // Inserts the row the first time and replaces its value afterwards, which
                      // depends on key being unique in meta.
                      constexpr std::string_view upsert =
                          "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = "
                          "excluded.value";
                      if (set.Limit) {
                        auto r = tx.Run(upsert, "worker_slot_limit", std::to_string(*set.Limit));
                        if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), "work: storing the worker-slot limit"));
                      }
                      if (set.Prefer) {
                        auto r = tx.Run(upsert, "worker_busy_line", *set.Prefer);
                        if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), "work: storing the busy line"));
                      }
                      // Reads through tx so that the view contains the values just written. It is
                      // strict here: a limit that cannot be read back fails the change instead of
                      // showing the configured number.
                      KESH_ASSIGN_OR_RETURN(out, slotsView(tx, false));
                      return Ok();
                    }));
  return out;
}

// One request type serves three operations, told apart by which fields are filled. No slot id
// reserves a new slot, an id with a helper names the helper, and an id alone renews the lease. So
// " s-4 " with helper h1 names h1 on S-4, and the same id without a helper extends it. A task may
// accompany any of the three.
Result<Slot> Tasks::ReserveSlot(const Context& ctx, ReserveSlotReq req) {
  const std::string task(TrimSpace(req.Task)), session(TrimSpace(req.Session)), agent(TrimSpace(req.Agent)),
      helper(TrimSpace(req.Helper)), repo(TrimSpace(req.Repository)), id = slotID(req.Slot);
  if (session.empty()) {
    return ::kesh::Fail(slotRefusal("A worker slot is held by a session, and Kesh could not work out which session this is."));
  }
  // One reading of the clock serves the reservation time, the lease and the sentences, so they
  // cannot disagree.
  const Time at = core_.now();
  Slot out;
  if (id.empty()) {
    // The count, the limit check and the insert belong in one transaction. Done apart, another
    // reservation could land between them and take the last free place.
    KESH_TRY(core_.withTxOn(ctx, "work.slot_reserve", "", [&](store::Db& tx) -> Status {
      if (!task.empty()) KESH_TRY(taskMustExist(tx, task));
      auto held = heldSlots(tx);
      // A missing table counts as nothing held; any other error stops the reservation, because the
      // limit cannot be checked without the list.
      if (!held && !missingTable(held.error())) {
        return ::kesh::Fail(Wrap(std::move(held).error(), "work: counting the held worker slots"));
      }
      std::vector<Slot> slots = held ? std::move(*held) : std::vector<Slot>{};
      KESH_ASSIGN_OR_RETURN(int machine, slotLimit(tx));
      if (!helper.empty()) {
        // The search covers held slots only, so a helper named on a slot that has since been
        // released does not block a new reservation.
        for (const Slot& s : slots) {
          if (s.Helper != helper) continue;
          return ::kesh::Fail(slotRefusal(fmt::format("Helper {} is already named on {}, held by {}. A helper takes one "
                                                      "slot: use {}, or name the new helper by the id its launch "
                                                      "returned.",
                                                      helper, s.ID, holderWords(s), s.ID)));
        }
      }
      // The test is >= because the limit can be lowered while slots are out: with 5 held and a new
      // limit of 3, reservations stay refused until 2 are held.
      if (static_cast<int>(slots.size()) >= shownLimit(machine, req.RepoLimit)) {
        return ::kesh::Fail(slotRefusal(slotsFullSentence(slots, machine, req.RepoLimit, at)));
      }
      KESH_ASSIGN_OR_RETURN(std::string next, nextCounterID(tx, "worker_slots", "S-"));
      auto ins = tx.Run(
          "INSERT INTO worker_slots (id, coordinator_session, coordinator_agent, repository, helper, task, reserved_at, "
          "lease_expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          next, session, agent, repo, helper, task, stamp(at), stamp(leaseEnd(at, core_.lease())));
      if (!ins) return ::kesh::Fail(Wrap(std::move(ins).error(), "work: reserving a worker slot"));
      // Reading the row back fills every field from what was stored, including the lease text. The
      // insert just above succeeded in this transaction, so the slot is there to dereference.
      KESH_ASSIGN_OR_RETURN(std::optional<Slot> s, slotByID(tx, next));
      out = std::move(*s);
      out.Sentence = "Slot " + next + " is yours";
      if (!task.empty()) out.Sentence += ", a start of " + task;
      // slots was read before the insert, so the new one is added by hand: 2 held before gives "3
      // of" the limit.
      out.Sentence += ": " + SlotCountWords(static_cast<int>(slots.size()) + 1, machine, req.RepoLimit) + ". ";
      out.Sentence += helper.empty() ? "Name its helper with `reserve` (slot, helper — the id your launch returned) once "
                                       "it starts, and "
                                     : "It is held for helper " + helper + "; ";
      out.Sentence += "`release` it when the helper is done. Kesh's daemon also gives it back when it sees the helper "
                      "end, or when your session has ended.";
      return Ok();
    }));
    return out;
  }
  if (!helper.empty()) {
    KESH_TRY(core_.withTxOn(ctx, "work.slot_name", id, [&](store::Db& tx) -> Status {
      KESH_ASSIGN_OR_RETURN(out, ownHeldSlot(tx, session, id));
      // Naming the same helper again is accepted, so a caller can repeat the request or use it to
      // add a task. Only a different name is refused.
      if (!out.Helper.empty() && out.Helper != helper) {
        return ::kesh::Fail(slotRefusal(fmt::format("{} is already held for helper {}: a slot is one helper. Reserve "
                                                    "another slot for another helper.",
                                                    id, out.Helper)));
      }
      // Comes before the helper is written, so a conflicting or unknown task is refused while the
      // name is still untouched.
      KESH_ASSIGN_OR_RETURN(out.Task, tieSlotTask(tx, id, task));
      // Fills the name only when it is empty. Naming leaves the lease as it was; extending it
      // takes a separate request with no helper.
      if (out.Helper.empty()) {
        auto up = tx.Run("UPDATE worker_slots SET helper = ? WHERE id = ? AND released_at IS NULL AND helper = ''",
                         helper, id);
        if (!up) return ::kesh::Fail(Wrap(std::move(up).error(), fmt::format("work: naming the helper of {}", id)));
        out.Helper = helper;
      }
      out.Sentence = id + " is now held for helper " + helper + (out.Task.empty() ? "" : ", a start of " + out.Task) + ".";
      return Ok();
    }));
    return out;
  }
  KESH_TRY(core_.withTxOn(ctx, "work.slot_renew", id, [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(out, ownHeldSlot(tx, session, id));
    KESH_ASSIGN_OR_RETURN(out.Task, tieSlotTask(tx, id, task));
    // The new end is worked out from the present time, not from the old end, so repeated renewals
    // do not add up to a longer lease.
    const Time ends = leaseEnd(at, core_.lease());
    auto up = tx.Run("UPDATE worker_slots SET lease_expires_at = ?, refreshed_at = ? WHERE id = ? AND released_at IS NULL",
                     stamp(ends), stamp(at), id);
    if (!up) return ::kesh::Fail(Wrap(std::move(up).error(), fmt::format("work: renewing {}", id)));
    out.LeaseExpiresAt = ends;
    out.RefreshedAt = at;
    out.Sentence = id + " renewed" + (out.Task.empty() ? "" : ", a start of " + out.Task) +
                   ": held while your session is alive.";
    return Ok();
  }));
  return out;
}

// Releasing a slot twice is not an error: the second call returns true with the slot as first
// released, and the row keeps its original time and reason.
Result<std::pair<bool, Slot>> Tasks::ReleaseSlot(const Context& ctx, std::string_view session_in,
                                                  std::string_view id_in, int repo_limit) {
  const std::string session(TrimSpace(session_in)), id = slotID(id_in);
  if (session.empty()) {
    return ::kesh::Fail(slotRefusal("A worker slot is released by the session that holds it, and Kesh could not work out "
                                    "which session this is."));
  }
  if (id.empty()) return ::kesh::Fail(slotRefusal("`release` needs the slot to give back, e.g. `S-4`."));
  const Time at = core_.now();
  bool already = false;
  Slot out;
  KESH_TRY(core_.withTxOn(ctx, "work.slot_release", id, [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(out, ownSlot(tx, session, id));
    // Must be taken before ReleasedAt is set below, since Held() turns false from then on and a
    // fresh release would look like a repeated one.
    already = !out.Held();
    if (!already) {
      auto up = tx.Run("UPDATE worker_slots SET released_at = ?, released_by = ? WHERE id = ? AND released_at IS NULL",
                       stamp(at), "release", id);
      if (!up) return ::kesh::Fail(Wrap(std::move(up).error(), fmt::format("work: releasing {}", id)));
      out.ReleasedAt = at;
      out.ReleasedBy = "release";
    }
    // Counted after the update, so the slot just given back is no longer included: releasing one
    // of 3 reports 2.
    auto held = heldSlots(tx);
    if (!held) return ::kesh::Fail(Wrap(std::move(held).error(), "work: counting the held worker slots"));
    KESH_ASSIGN_OR_RETURN(int machine, slotLimit(tx));
    const std::string count = SlotCountWords(static_cast<int>(held->size()), machine, repo_limit);
    out.Sentence = already ? slotReleasedWords(out) + " " + count + "." : id + " is free: " + count + ".";
    return Ok();
  }));
  return std::pair<bool, Slot>(already, std::move(out));
}

// Returns released slots as well as held ones, since each is a start of the task, in order of
// reservation.
Result<std::vector<Slot>> Tasks::SlotsOfTask(const Context&, std::string_view task) {
  // Untied slots are stored with an empty task, so an empty argument would otherwise match all of
  // them.
  if (TrimSpace(task).empty()) return std::vector<Slot>{};
  auto c = core_.conn();
  const std::string what = fmt::format("work: reading the starts of {}", task);
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  auto st = (**c).Prepare("SELECT " + std::string(kSlotColumns) +
                          " FROM worker_slots WHERE task = ? ORDER BY reserved_at, id");
  if (!st) {
    // A store without the table, or with a table that has no task column, cannot have recorded a
    // start, so the answer is an empty list.
    if (missingTable(st.error()) || st.error().text().find("no such column") != std::string::npos) return std::vector<Slot>{};
    return ::kesh::Fail(Wrap(std::move(st).error(), what));
  }
  st->Bind(1, task);
  std::vector<Slot> out;
  KESH_TRY(store::EachRow(
      *st,
      [&](const store::Stmt& row) -> Status {
        KESH_ASSIGN_OR_RETURN(Slot s, scanSlot(row));
        s.Task = std::string(task);
        out.push_back(std::move(s));
        return Ok();
      },
      what));
  return out;
}

// Maps each held helper to its task on a best-effort basis. A failure at any stage returns an
// empty map, and rows already collected are dropped so that no partial answer is returned. If two
// rows share a helper, the one read later wins.
std::map<std::string, std::string> Tasks::heldHelperTasks() {
  std::map<std::string, std::string> out;
  auto c = core_.conn();
  if (!c) return {};
  auto st = (**c).Prepare("SELECT helper, task FROM worker_slots WHERE released_at IS NULL AND helper != '' AND task != ''");
  if (!st) return {};
  if (!store::EachRow(*st, [&](const store::Stmt& row) { out[row.Text(0)] = row.Text(1); }))
    return {};
  return out;
}

// The result has an entry for each slot passed in, whatever the callback leaves out. A missing
// verdict, or one with an empty state, becomes "no_verdict", which judgeSlots does not act on.
std::map<std::string, Verdict> Tasks::slotVerdictsFor(const std::vector<Slot>& held) {
  std::map<std::string, Verdict> given;
  // The callback is optional, and it is not called when there is nothing to ask about.
  if (core_.options().HelperVerdicts && !held.empty()) {
    std::vector<SlotRef> refs;
    for (const Slot& s : held) refs.push_back(SlotRef{s.ID, s.Session, s.Helper, s.ReservedAt});
    given = core_.options().HelperVerdicts(refs);
  }
  std::map<std::string, Verdict> out;
  for (const Slot& s : held) {
    auto v = given.find(s.ID);
    if (v == given.end() || v->second.State.empty()) {
      out[s.ID] = Verdict{"no_verdict", "nobody gave the judge a verdict on " + s.ID, "", {}, {}};
    } else {
      out[s.ID] = v->second;
    }
  }
  return out;
}

// With onLease, the row must still carry the lease text seen when it was read, so a slot renewed
// since then is left alone. Matching no row is not reported as an error: the slot was then
// released or renewed in the meantime, and the newer state stands.
Status Tasks::releaseSlotOn(const Context& ctx, const Slot& s, std::string_view by, std::string_view proof, Time now,
                             bool onLease) {
  Status done = core_.withTxOn(ctx, "work.slot_release", s.ID, [&](store::Db& tx) -> Status {
    auto r = onLease ? tx.Run("UPDATE worker_slots SET released_at = ?, released_by = ?, proof = ? WHERE id = ? AND "
                              "released_at IS NULL AND lease_expires_at = ?",
                              stamp(now), std::string(by), std::string(TrimSpace(proof)), s.ID, s.lease)
                     : tx.Run("UPDATE worker_slots SET released_at = ?, released_by = ?, proof = ? WHERE id = ? AND "
                              "released_at IS NULL",
                              stamp(now), std::string(by), std::string(TrimSpace(proof)), s.ID);
    if (!r) return ::kesh::Fail(std::move(r).error());
    return Ok();
  });
  if (!done) return ::kesh::Fail(Wrap(std::move(done).error(), fmt::format("work: releasing slot {}", s.ID)));
  return Ok();
}

// An ended helper frees its slot at once, whatever the lease says. The other verdicts matter only
// after the lease lapses: "alive" renews it, "ended" releases the slot, and before that both leave
// the row unchanged. Errors are gathered per slot, so one failed update does not keep the rest
// from being judged.
Status Tasks::judgeSlots(const Context& ctx, Time now, const std::vector<Slot>& held,
                          const std::map<std::string, Verdict>& verdicts) {
  std::vector<Error> errs;
  std::set<std::string> keep;
  // Filled in a loop of its own because the judging loop can stop early, and keepNoVerdictIn must
  // still be given the slots that were not reached.
  for (const Slot& s : held) keep.insert(s.ID);
  for (const Slot& s : held) {
    if (ctx.IsDone()) {
      Status e = ctx.Err();
      errs.push_back(Wrap(e ? Error(Code::kUnknown, "context done") : std::move(e).error(),
                          fmt::format("work: the judge's pass stopped before slot {}", s.ID)));
      break;
    }
    // The comparison is strict, so a lease that ends exactly now has not lapsed yet.
    const bool lapsed = s.LeaseExpiresAt < now;
    auto found = verdicts.find(s.ID);
    Verdict v = found != verdicts.end() ? found->second : Verdict{"no_verdict", "", "", {}, {}};
    if (v.State == "unseen" && lapsed) {
      Time last = s.ReservedAt;
      // Silence is measured from the later of the reservation and the last renewal, so a slot
      // renewed after it was reserved gets the full wait again.
      if (s.RefreshedAt && *s.RefreshedAt > last) last = *s.RefreshedAt;
      // With After at 30 minutes and the last sign at 10:00, 10:20 still gives "no_verdict" and
      // 10:30 gives "ended" by the orphan rule. A zero or negative After never frees the slot.
      if (v.After <= Duration::zero() || now - last < v.After) {
        v.State = "no_verdict";
        v.Proof = "no session of that id was ever seen; its slot is given back after " + SpanWords(v.After) +
                  " with nothing on it";
      } else {
        v.State = "ended";
        v.Rule = "orphan";
        v.Proof = "no session of that id was ever seen; nothing on the slot for " + SpanWords(v.After);
      }
    }
    if (v.State == "no_verdict") {
      journal::Change row;
      row.kind = "work.slot_release";
      row.entity = s.ID;
      row.detail["verdict"] = "no verdict: " + v.Proof;
      if (Status said = noVerdictOnceIn(ctx, noVerdictBook::kSlots, s.ID, v.Proof, row, now); !said) {
        errs.push_back(Wrap(std::move(said).error(), fmt::format("work: judging slot {}", s.ID)));
      }
      // Without a verdict the slot is neither renewed nor released, even when its lease has
      // lapsed; it stays held for a later pass.
      continue;
    }
    forgetNoVerdictIn(noVerdictBook::kSlots, s.ID);
    Status step = Ok();
    if (v.State == "ended" && v.Rule == "helper_ended") {
      // Passes false for onLease: a session may go on renewing after its helper has ended, and a
      // changed lease must not keep the slot taken.
      step = releaseSlotOn(ctx, s, "helper_ended", v.Proof, now, false);
    } else if (lapsed && v.State == "alive") {
      step = core_.withTxOn(ctx, "work.slot_renew", s.ID, [&](store::Db& tx) -> Status {
        // Matching the old lease text keeps this from overwriting a renewal the session made
        // itself after the list was read.
        auto r = tx.Run("UPDATE worker_slots SET lease_expires_at = ?, refreshed_at = ? WHERE id = ? AND released_at IS "
                        "NULL AND lease_expires_at = ?",
                        stamp(leaseEnd(now, core_.lease())), stamp(now), s.ID, s.lease);
        if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), fmt::format("work: keeping slot {}", s.ID)));
        return Ok();
      });
    } else if (lapsed && v.State == "ended") {
      // Goes by the lease, so a session that renewed in the meantime keeps its slot. Rules other
      // than "orphan" are stored as "session_ended", one of the codes slotWhyWords knows.
      step = releaseSlotOn(ctx, s, v.Rule == "orphan" ? "orphan" : "session_ended", v.Proof, now, true);
    }
    if (!step) errs.push_back(std::move(step).error());
  }
  keepNoVerdictIn(noVerdictBook::kSlots, keep);
  if (errs.empty()) return Ok();
  // A single error is returned as it is; Join is used only for several.
  if (errs.size() == 1) return ::kesh::Fail(std::move(errs[0]));
  return ::kesh::Fail(Join(std::move(errs)));
}

}  // namespace kesh::work
