#pragma once
// The outputs State: 34 shelves (tables keyed by text, each under a stored
// name) and four meta values, with the change marks of the current update;
// and the uniform shelf interface through which the database code reads and
// writes any shelf without knowing its element kind.
//
// A State has no lock of its own: a working state is changed only under the
// store's mutex; a published state is never changed and may be read from
// any thread. Copies of a state share its tables until one of them changes
// one (SharedTable), and record tables hold shared_ptr<const T>, so copies
// share the records too. The shelf list and the name lists are fixed at start.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "outputs/state/records.h"

namespace kesh::outputs {

// A map shared by the states copied from one another until one of them
// changes it: a copy shares the map, and the first change made through any
// of the copies gives that copy a map of its own, so no copy ever sees
// another's change and an unchanged table costs nothing to copy. It reads
// like std::optional of the map (absent differs from present and empty);
// the JSON records read and write it as one.
//
// Reading through a non-const object counts as a change. One object is not
// safe for concurrent use, and copying one counts as a change of the
// source; a Frozen object is only read by a copy, so states handed to other
// threads are frozen first (the store does).
template <class M>
class SharedTable {
 public:
  using value_type = M;
  static constexpr bool kJsonOptional = true;

  SharedTable() = default;
  SharedTable(std::nullopt_t) {}  // NOLINT: reads like optional
  SharedTable(M m) : p_(std::make_shared<M>(std::move(m))), own_(true) {}  // NOLINT
  SharedTable(const SharedTable& o) : p_(o.p_) { o.Freeze(); }
  SharedTable(SharedTable&& o) noexcept : p_(std::move(o.p_)), own_(o.own_) { o.own_ = false; }
  SharedTable& operator=(const SharedTable& o) {
    if (this != &o) {
      p_ = o.p_;
      own_ = false;
      o.Freeze();
    }
    return *this;
  }
  SharedTable& operator=(SharedTable&& o) noexcept {
    if (this != &o) {
      p_ = std::move(o.p_);
      own_ = o.own_;
      o.own_ = false;
    }
    return *this;
  }
  SharedTable& operator=(std::nullopt_t) {
    reset();
    return *this;
  }
  SharedTable& operator=(M m) {
    p_ = std::make_shared<M>(std::move(m));
    own_ = true;
    return *this;
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  // Present tables only, as with std::optional.
  const M& operator*() const { return *p_; }
  const M* operator->() const { return p_.get(); }
  M& operator*() { return Mine(); }
  M* operator->() { return &Mine(); }
  const M& value() const { return *p_; }
  M& value() { return Mine(); }
  template <class... A>
  M& emplace(A&&... args) {
    p_ = std::make_shared<M>(std::forward<A>(args)...);
    own_ = true;
    return *p_;
  }
  void reset() {
    p_.reset();
    own_ = false;
  }

  // The next change through this object copies the map first.
  void Freeze() const {
    if (own_) own_ = false;
  }
  // The map itself, to tell shared tables apart; null when absent.
  const M* get() const { return p_.get(); }

  friend bool operator==(const SharedTable& a, const SharedTable& b) {
    if (a.p_ == b.p_) return true;
    if (!a.p_ || !b.p_) return false;
    return *a.p_ == *b.p_;
  }

 private:
  M& Mine() {
    if (!own_) {
      p_ = std::make_shared<M>(*p_);
      own_ = true;
    }
    return *p_;
  }

  std::shared_ptr<M> p_;
  // This object alone holds p_ and may change it in place.
  mutable bool own_ = false;
};

// A shelf's table.
template <class V>
using Table = SharedTable<std::map<std::string, V, std::less<>>>;
template <class R>
using Ref = std::shared_ptr<const R>;
using TransitionList = std::vector<Ref<PRTransition>>;

// What one update changed on one shelf.
struct ShelfMark {
  bool whole = false;          // the whole shelf changed
  std::set<std::string> keys;  // the keys that changed, when not whole
  friend bool operator==(const ShelfMark&, const ShelfMark&) = default;
};

inline constexpr int64_t kStateVersion = 4;

struct State {
  Table<Ref<outputs::PRObservationRepair>> PRObservationRepairs;
  Table<Ref<outputs::PRDiscovery>> PRDiscoveries;
  Table<Ref<outputs::PRDiscoveryScan>> PRDiscoveryScans;
  Table<Ref<outputs::PRPollSchedule>> PRPollSchedules;
  Table<Ref<outputs::WorkingRepository>> WorkingRepositories;
  Table<bool> RepositoryCounted;
  Table<int64_t> RepositoryEntriesVersion;
  int64_t Version = 0;
  Table<Ref<outputs::Announced>> Announced;
  Table<Ref<outputs::Detected>> Detected;
  Table<Ref<outputs::KnownCart>> KnownCarts;
  Table<Ref<outputs::StepRecord>> Steps;
  Table<Ref<outputs::SpawnRecord>> Spawns;
  Table<bool> SpawnCounted;
  Table<int64_t> CodexSpawnVersion;
  Table<Ref<outputs::OwnerAssignment>> Assigned;
  Table<Time> Reviewed;
  Table<Ref<outputs::Verdict>> Verdicts;
  Table<Ref<outputs::Scan>> Scanned;
  Table<bool> SubagentCounted;
  Table<int64_t> SubagentRuns;
  Table<Time> SubagentFirstAt;
  Table<Ref<outputs::Detected2fClaim>> Claims;
  Table<bool> ClaimCounted;
  Table<Ref<outputs::Activity>> Activity;
  Table<Ref<outputs::AnnounceCall>> Receipts;
  Table<Ref<outputs::PlanSave>> PlanSaves;
  Table<Ref<outputs::PRState>> PRs;
  Table<std::string> PRAlias;
  Table<std::string> PRUnverified;
  bool PRRefsRepaired = false;
  Table<Time> PRAsked;
  Table<TransitionList> PRTransitions;
  Table<Ref<outputs::PRMergeConflictNotice>> PRMergeConflictNotices;
  Table<Ref<outputs::PendingPRCreate>> PendingPRCreates;
  Time PRBackfilledAt;
  Time PRBackfillFrom;
  Table<bool> PRBackfillDone;

  // Never stored.
  std::optional<std::map<std::string, ShelfMark, std::less<>>> marks;
  // Comparison spelling of a pull-request address -> the "prs" key standing
  // for it; filled when a state is published.
  // Shared like the tables, so a state whose "prs" did not change keeps its
  // predecessor's indexes.
  SharedTable<std::map<std::string, std::string, std::less<>>> pr_keys;
  // Comparison spelling -> the sorted "prs" keys sharing it, for spellings
  // with two or more.
  SharedTable<std::map<std::string, std::vector<std::string>, std::less<>>> pr_twins;

  // The key changed on the shelf; an empty key marks the whole shelf. A key
  // on a shelf already marked whole adds nothing.
  void Mark(std::string_view shelf, std::string_view key);
  // The whole shelf changed.
  void MarkShelf(std::string_view shelf);
  // Makes `marks` present: the change function marks what it changes, even
  // when that is nothing.
  void Declare();
  // Freezes every table and index: a state about to be handed to readers.
  void Freeze() const;
};

// A fresh state: version 4, the alwaysMade shelves present and empty, the
// others absent.
State NewState();

// A value of any shelf's element kind. Records cross as shared references;
// an absent record (stored JSON null) is a null pointer of its kind.
using ShelfValue = std::variant<
    bool, int64_t, Time, std::string, TransitionList, Ref<PRObservationRepair>, Ref<PRDiscovery>,
    Ref<PRDiscoveryScan>, Ref<PRPollSchedule>, Ref<WorkingRepository>, Ref<outputs::Announced>,
    Ref<outputs::Detected>, Ref<KnownCart>, Ref<StepRecord>, Ref<SpawnRecord>, Ref<OwnerAssignment>,
    Ref<Verdict>, Ref<Scan>, Ref<Detected2fClaim>, Ref<outputs::Activity>, Ref<AnnounceCall>,
    Ref<PlanSave>, Ref<PRState>, Ref<PRMergeConflictNotice>, Ref<PendingPRCreate>>;

// The stored JSON text of one shelf value (records by their tables, times
// in RFC 3339 with the fraction trimmed). Fails only on what the encoder
// refuses.
[[nodiscard]] Result<std::string> EncodeValue(const ShelfValue& v);

// One shelf, reached without knowing its element kind. Operations on an
// absent table read like an empty one.
class Shelf {
 public:
  using Visitor = std::function<Status(const std::string& key, const ShelfValue& value)>;

  virtual ~Shelf() = default;
  // Makes the table absent.
  virtual void Clear(State& s) const = 0;
  // dst's table holds src's entries (the map shared until either changes);
  // an absent source gives a present, empty table.
  virtual void CloneInto(State& dst, const State& src) const = 0;
  // Decodes one stored value. Error: "outputs: decoding <name>: <why>".
  [[nodiscard]] virtual Result<ShelfValue> Decode(std::string_view raw) const = 0;
  virtual void Del(State& s, std::string_view key) const = 0;
  // Visits every entry in key order; stops at and answers the first error.
  [[nodiscard]] virtual Status Each(const State& s, const Visitor& visit) const = 0;
  virtual void Ensure(State& s) const = 0;
  // The entry and true; the kind's empty value and false when missing.
  virtual std::pair<ShelfValue, bool> Get(const State& s, std::string_view key) const = 0;
  virtual bool IsNil(const State& s) const = 0;
  virtual std::string_view Name() const = 0;
  // Decodes raw and stores it under key, making the table present; nothing
  // is stored on failure. Error: "outputs: decoding <name> "<key>": <why>".
  [[nodiscard]] virtual Status Put(State& s, std::string_view key, std::string_view raw) const = 0;
  // Stores a decoded value, making the table present. A value of another
  // kind is a caller's fault and is ignored.
  virtual void Set(State& s, std::string_view key, ShelfValue v) const = 0;
  virtual size_t Size(const State& s) const = 0;
  // The table of s itself, to tell shared tables apart; null when absent.
  virtual const void* TableOf(const State& s) const = 0;
  virtual void Freeze(const State& s) const = 0;
};

inline constexpr size_t kShelfCount = 34;

// The 34 shelves in the order the database code walks them.
const std::array<const Shelf*, kShelfCount>& Shelves();
// The shelf under a stored name; nullptr when none.
const Shelf* ShelfByName(std::string_view name);

// The shelves present in every state the store hands out.
inline constexpr std::array<std::string_view, 7> kAlwaysMade = {
    "announced", "detected", "reviewed", "scanned", "receipts", "plan_saves", "prs"};
// The meta keys of the four scalar values.
inline constexpr std::array<std::string_view, 4> kMetaNames = {
    "version", "pr_refs_repaired", "pr_backfilled_at", "pr_backfill_from"};

// Every meta key with its value as JSON text.
std::map<std::string, std::string> MetaOf(const State& s);
// Decodes raw into the meta value named by key; another key is ignored.
// Error: "outputs: decoding meta <key>: <why>" (the field keeps what the
// decoder left in it).
[[nodiscard]] Status SetMeta(State& s, std::string_view key, std::string_view raw);

// The whole state as one JSON document (the legacy file's and the export's
// form): shelves in field order under their stored names, absent or empty
// ones left out but "announced" and "detected" (null when absent); the four
// meta values ("pr_refs_repaired" only when true).
[[nodiscard]] Result<std::string> EncodeDocument(const State& s,
                                                 const json::Options& options = {});
// Decodes a whole-state document into s: members it names replace what s
// held (a null table makes it absent), others stay.
[[nodiscard]] Status DecodeDocument(std::string_view text, State& s);

}  // namespace kesh::outputs
