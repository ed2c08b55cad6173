/*
 * Gives uniform access to the typed tables of a State and turns them to and from JSON. Shelves
 * builds one stateless accessor per table, ShelfByName indexes that list by stored name, and both
 * work on whichever State the caller passes. Single values go through DecodeRaw and EncodeValue,
 * scalars through MetaOf and SetMeta, and whole documents through the field record below. Changing
 * a table does not record a mark: the caller does that through Mark, MarkShelf or Declare. Freeze
 * comes last, before a state is shared with readers.
 */
#include "outputs/state/shelves.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "base/json_read.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/strconv.h"
#include "outputs/state/internal/records_json.h"

namespace kesh::outputs {

// Each shelf name here must match its name in Shelves, and the four scalars their names in MetaOf
// and SetMeta, or the document and the single-value routes would disagree. Fields without
// kOmitEmpty are written even when empty. The marks, pr_keys and pr_twins members are left out, so
// they never reach a document.
KESH_JSON_RECORD(State,
    KESH_F(PRObservationRepairs, "pr_observation_repairs", kOmitEmpty),
    KESH_F(PRDiscoveries, "pr_discoveries", kOmitEmpty),
    KESH_F(PRDiscoveryScans, "pr_discovery_scans", kOmitEmpty),
    KESH_F(PRPollSchedules, "pr_poll_schedule", kOmitEmpty),
    KESH_F(WorkingRepositories, "working_repositories", kOmitEmpty),
    KESH_F(RepositoryCounted, "repository_counted", kOmitEmpty),
    KESH_F(RepositoryEntriesVersion, "repository_entries_version", kOmitEmpty),
    KESH_F(Version, "version"),
    KESH_F(Announced, "announced"),
    KESH_F(Detected, "detected"),
    KESH_F(KnownCarts, "known_carts", kOmitEmpty),
    KESH_F(Steps, "steps", kOmitEmpty),
    KESH_F(Spawns, "spawns", kOmitEmpty),
    KESH_F(SpawnCounted, "spawn_counted", kOmitEmpty),
    KESH_F(CodexSpawnVersion, "codex_spawn_version", kOmitEmpty),
    KESH_F(Assigned, "assigned", kOmitEmpty),
    KESH_F(Reviewed, "reviewed", kTimeNano, kOmitEmpty),
    KESH_F(Verdicts, "verdicts", kOmitEmpty),
    KESH_F(Scanned, "scanned", kOmitEmpty),
    KESH_F(SubagentCounted, "subagent_counted", kOmitEmpty),
    KESH_F(SubagentRuns, "subagent_runs", kOmitEmpty),
    KESH_F(SubagentFirstAt, "subagent_first_at", kTimeNano, kOmitEmpty),
    KESH_F(Claims, "claims", kOmitEmpty),
    KESH_F(ClaimCounted, "claim_counted", kOmitEmpty),
    KESH_F(Activity, "activity", kOmitEmpty),
    KESH_F(Receipts, "receipts", kOmitEmpty),
    KESH_F(PlanSaves, "plan_saves", kOmitEmpty),
    KESH_F(PRs, "prs", kOmitEmpty),
    KESH_F(PRAlias, "pr_alias", kOmitEmpty),
    KESH_F(PRUnverified, "pr_unverified", kOmitEmpty),
    KESH_F(PRRefsRepaired, "pr_refs_repaired", kOmitEmpty),
    KESH_F(PRAsked, "pr_asked", kTimeNano, kOmitEmpty),
    KESH_F(PRTransitions, "pr_transitions", kOmitEmpty),
    KESH_F(PRMergeConflictNotices, "pr_merge_conflict_notices", kOmitEmpty),
    KESH_F(PendingPRCreates, "pending_pr_creates", kOmitEmpty),
    KESH_F(PRBackfilledAt, "pr_backfilled_at", kTimeNano),
    KESH_F(PRBackfillFrom, "pr_backfill_from", kTimeNano),
    KESH_F(PRBackfillDone, "pr_backfill_done", kOmitEmpty));

namespace shelf_internal {

// Decodes one stored value of kind V, with the decoder's own error.
template <class V>
Result<V> DecodeRaw(std::string_view raw) {
  KESH_ASSIGN_OR_RETURN(json::Document doc, json::Document::Parse(raw));
  V out{};
  // Times go through the same codec that kTimeNano selects in the record above, so a value stored
  // alone and one inside a document have the same form.
  if constexpr (std::is_same_v<V, Time>) {
    json::DecodeState st;
    KESH_TRY(json::TimeNanoCodec::Decode(st, doc.root(), out));
  } else {
    KESH_TRY(json::DecodeValue(doc.root(), out));
  }
  return out;
}

// Adapts one table member of State to the untyped interface. It holds only a name and a member
// pointer, so one const object serves every State; V fixes the table's type here, and ShelfValue
// hides it from callers.
template <class V>
class MapShelf final : public Shelf {
 public:
  MapShelf(std::string_view n, Table<V> State::*m) : n_(n), m_(m) {}

  void Clear(State& s) const override { (s.*m_).reset(); }

  void CloneInto(State& dst, const State& src) const override {
    const Table<V>& from = src.*m_;
    if (from) {
      // The assignment shares the map and ends ownership on both sides, so whichever state changes
      // the table first copies it and the other keeps its entries.
      dst.*m_ = from;
    } else {
      (dst.*m_).emplace();
    }
  }

  Result<ShelfValue> Decode(std::string_view raw) const override {
    auto v = DecodeRaw<V>(raw);
    if (!v) return Fail(Wrap(std::move(v.error()), fmt::format("outputs: decoding {}", n_)));
    return ShelfValue(std::move(*v));
  }

  void Del(State& s, std::string_view key) const override {
    Table<V>& t = s.*m_;
    // Looked up read-only first: a missing key changes nothing, not even
    // which map this state holds.
    if (!t || !std::as_const(t)->contains(key)) return;
    // Both arrows use non-const access, so a shared map is copied first and the iterator belongs
    // to that copy. An iterator found through the const view could point into the old map.
    t->erase(t->find(key));
  }

  Status Each(const State& s, const Visitor& visit) const override {
    const Table<V>& t = s.*m_;
    if (!t) return Ok();
    // Runs over the live map, not a snapshot: a visitor that deletes the entry being visited from
    // this same table can invalidate the loop.
    for (const auto& [k, v] : *t) KESH_TRY(visit(k, ShelfValue(v)));
    return Ok();
  }

  void Ensure(State& s) const override {
    if (!(s.*m_)) (s.*m_).emplace();
  }

  std::pair<ShelfValue, bool> Get(const State& s, std::string_view key) const override {
    const Table<V>& t = s.*m_;
    if (t) {
      if (auto it = t->find(key); it != t->end()) return {ShelfValue(it->second), true};
    }
    // A missing key gives false, 0, an empty text or list, a zero time or a null record, which may
    // equal a stored value; only the flag tells the two apart.
    return {ShelfValue(V{}), false};
  }

  bool IsNil(const State& s) const override { return !(s.*m_).has_value(); }

  std::string_view Name() const override { return n_; }

  Status Put(State& s, std::string_view key, std::string_view raw) const override {
    // Decoded before Ensure, so bad input leaves an absent table absent and an existing entry
    // untouched.
    auto v = DecodeRaw<V>(raw);
    if (!v) {
      return Fail(Wrap(std::move(v.error()),
                       fmt::format("outputs: decoding {} {}", n_, Quote(key))));
    }
    Ensure(s);
    (s.*m_)->insert_or_assign(std::string(key), std::move(*v));
    return Ok();
  }

  void Set(State& s, std::string_view key, ShelfValue v) const override {
    V* held = std::get_if<V>(&v);
    // The variant holds another kind; returning before Ensure means the ignored call does not
    // create the table either.
    if (held == nullptr) return;
    Ensure(s);
    (s.*m_)->insert_or_assign(std::string(key), std::move(*held));
  }

  size_t Size(const State& s) const override {
    const Table<V>& t = s.*m_;
    return t ? t->size() : 0;
  }

  // Const access, so asking for the address never triggers a copy. Equal addresses mean one shared
  // map; different ones may still hold equal entries.
  const void* TableOf(const State& s) const override { return (s.*m_).get(); }

  void Freeze(const State& s) const override { (s.*m_).Freeze(); }

 private:
  std::string_view n_;
  Table<V> State::*m_;
};

// Lets V be deduced from the member pointer, so the list below need not repeat element kinds. The
// shelf keeps only a view of n, which must therefore outlive it, as the literals below do.
template <class V>
const Shelf* Make(std::string_view n, Table<V> State::*m) {
  return new MapShelf<V>(n, m);  // lives for the process
}

}  // namespace shelf_internal

const std::array<const Shelf*, kShelfCount>& Shelves() {
  using shelf_internal::Make;
  // The entries must number exactly kShelfCount: too many do not compile, but too few would leave
  // null pointers at the end for the loops in ShelfByName and State::Freeze to follow.
  static const std::array<const Shelf*, kShelfCount> list = {
      Make("pr_observation_repairs", &State::PRObservationRepairs),
      Make("pr_discoveries", &State::PRDiscoveries),
      Make("pr_discovery_scans", &State::PRDiscoveryScans),
      Make("pr_poll_schedule", &State::PRPollSchedules),
      Make("working_repositories", &State::WorkingRepositories),
      Make("repository_counted", &State::RepositoryCounted),
      Make("repository_entries_version", &State::RepositoryEntriesVersion),
      Make("announced", &State::Announced),
      Make("detected", &State::Detected),
      Make("known_carts", &State::KnownCarts),
      Make("steps", &State::Steps),
      Make("spawns", &State::Spawns),
      Make("spawn_counted", &State::SpawnCounted),
      Make("codex_spawn_version", &State::CodexSpawnVersion),
      Make("assigned", &State::Assigned),
      Make("reviewed", &State::Reviewed),
      Make("verdicts", &State::Verdicts),
      Make("scanned", &State::Scanned),
      Make("subagent_counted", &State::SubagentCounted),
      Make("subagent_runs", &State::SubagentRuns),
      Make("subagent_first_at", &State::SubagentFirstAt),
      Make("claims", &State::Claims),
      Make("claim_counted", &State::ClaimCounted),
      Make("activity", &State::Activity),
      Make("receipts", &State::Receipts),
      Make("plan_saves", &State::PlanSaves),
      Make("prs", &State::PRs),
      Make("pr_alias", &State::PRAlias),
      Make("pr_unverified", &State::PRUnverified),
      Make("pr_asked", &State::PRAsked),
      Make("pr_transitions", &State::PRTransitions),
      Make("pr_merge_conflict_notices", &State::PRMergeConflictNotices),
      Make("pending_pr_creates", &State::PendingPRCreates),
      Make("pr_backfill_done", &State::PRBackfillDone),
  };
  return list;
}

const Shelf* ShelfByName(std::string_view name) {
  // Built once, on first use. The keys are views of names held by shelves that are never
  // destroyed, so they stay valid.
  static const std::map<std::string_view, const Shelf*> by_name = [] {
    std::map<std::string_view, const Shelf*> m;
    for (const Shelf* sh : Shelves()) m.emplace(sh->Name(), sh);
    return m;
  }();
  auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

State NewState() {
  State s;
  s.Version = kStateVersion;
  // The lookup result is used unchecked, so each name in kAlwaysMade must also appear in Shelves.
  for (std::string_view n : kAlwaysMade) ShelfByName(n)->Ensure(s);
  return s;
}

void State::Mark(std::string_view shelf, std::string_view key) {
  if (key.empty()) {
    MarkShelf(shelf);
    return;
  }
  if (!marks) marks.emplace();
  ShelfMark& m = marks->try_emplace(std::string(shelf)).first->second;
  // Keys "a" then "b" leave {a, b}; an empty key then sets whole and clears them, and a later "c"
  // is not added.
  if (!m.whole) m.keys.emplace(key);
}

void State::MarkShelf(std::string_view shelf) {
  if (!marks) marks.emplace();
  ShelfMark& m = marks->try_emplace(std::string(shelf)).first->second;
  m.whole = true;
  m.keys.clear();
}

void State::Declare() {
  // The test matters: emplace on a present optional would replace it and lose the marks already
  // made.
  if (!marks) marks.emplace();
}

void State::Freeze() const {
  // The two indexes are not shelves, so the loop misses them and they are frozen by name. Another
  // SharedTable member outside the list would need its own line.
  for (const Shelf* sh : Shelves()) sh->Freeze(*this);
  pr_keys.Freeze();
  pr_twins.Freeze();
}

Result<std::string> EncodeValue(const ShelfValue& v) {
  return std::visit(
      [](const auto& x) -> Result<std::string> {
        using V = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<V, Time>) {
          std::string out;
          json::Writer w(out);
          json::TimeNanoCodec::Encode(w, x);
          // The codec reports trouble through the writer, so its status is read before the text is
          // handed out.
          if (!w.ok()) return Fail(w.status().error());
          return out;
        } else {
          return json::Encode(x);
        }
      },
      v);
}

std::map<std::string, std::string> MetaOf(const State& s) {
  std::map<std::string, std::string> m;
  // Digits and the words true and false are already JSON text, so these two need no encoder; a
  // state from NewState gives "4" and "false".
  m.emplace("version", std::to_string(s.Version));
  m.emplace("pr_refs_repaired", s.PRRefsRepaired ? "true" : "false");
  // A time always encodes.
  m.emplace("pr_backfilled_at", EncodeValue(s.PRBackfilledAt).value_or(""));
  m.emplace("pr_backfill_from", EncodeValue(s.PRBackfillFrom).value_or(""));
  return m;
}

Status SetMeta(State& s, std::string_view key, std::string_view raw) {
  // One body serves all four fields: the field's type picks the decoder at compile time, and every
  // failure gets the same wrapping with the key. Text that does not parse never reaches the field.
  auto into = [&](auto& field) -> Status {
    auto doc = json::Document::Parse(raw);
    Status st = Ok();
    if (!doc) {
      st = Fail(std::move(doc.error()));
    } else if constexpr (std::is_same_v<std::decay_t<decltype(field)>, Time>) {
      json::DecodeState ds;
      st = json::TimeNanoCodec::Decode(ds, doc->root(), field);
    } else {
      st = json::DecodeValue(doc->root(), field);
    }
    if (!st) return Fail(Wrap(std::move(st.error()), fmt::format("outputs: decoding meta {}", key)));
    return Ok();
  };
  if (key == "version") return into(s.Version);
  if (key == "pr_refs_repaired") return into(s.PRRefsRepaired);
  if (key == "pr_backfilled_at") return into(s.PRBackfilledAt);
  if (key == "pr_backfill_from") return into(s.PRBackfillFrom);
  return Ok();
}

Result<std::string> EncodeDocument(const State& s, const json::Options& options) {
  return json::Encode(s, options);
}

// The record names neither marks nor the two indexes, so decoding does not refresh them from the
// new content.
Status DecodeDocument(std::string_view text, State& s) { return json::DecodeInto(text, s); }

}  // namespace kesh::outputs
