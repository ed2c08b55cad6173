#include "registry/book.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <atomic>
#include <optional>
#include <set>

#include "base/scope_exit.h"
#include "hooks/liveness.h"
#include "registry/ids.h"
#include "registry/status.h"
#include "wire/scalars.h"
#include "wire/sound_rows.h"
#include "wire/steady.h"
#include "base/maps.h"
#include "base/memory/inline_key.h"

namespace kesh::registry {

// What an agent row depends on of one session row.
struct Book::Face {
  // The record the row was made from, held for its agent, model, runtime
  // and start: a copy of each for every row is fresh memory.
  std::shared_ptr<const Session> rec;
  Time end_at;  // zero unless ended
  bool ended = false;
  // The status key, held only for an open session bound to an agent: the
  // status with steady evidence and the pending work. Compared for equality
  // only, so the values themselves serve. Apart, because most rows hold
  // none and every row's bytes are fresh memory in a short-lived process.
  struct StatusKey {
    wire::Status status;
    std::optional<wire::PendingWork> pending;
    friend bool operator==(const StatusKey&, const StatusKey&) = default;
  };
  std::shared_ptr<const StatusKey> status_key;  // null for none

  const std::string& agent() const { return rec ? rec->AgentID : None(); }
  const std::string& model() const { return rec ? rec->Model : None(); }
  const std::string& runtime() const { return rec ? rec->Runtime : None(); }
  Time started() const { return rec ? rec->StartedAt : Time{}; }
  static const std::string& None() {
    static const std::string none;
    return none;
  }

  bool SameBase(const Face& o) const {
    return agent() == o.agent() && model() == o.model() && runtime() == o.runtime() &&
           started() == o.started() && end_at == o.end_at && ended == o.ended;
  }
  bool SameStatus(const Face& o) const {
    if (!status_key || !o.status_key) return !status_key && !o.status_key;
    return status_key == o.status_key || *status_key == *o.status_key;
  }
};

// Session rows a new book makes for its open sessions, a few hundred to a
// block: rows are lent to the first topic sent and let go at once, and
// thousands of separate blocks of 2 KB among the records' would leave the
// memory they held in holes the allocator cannot hand back.
struct Book::RowBlock {
  static constexpr size_t kRows = 256;
  alignas(wire::Session) std::byte mem[kRows * sizeof(wire::Session)];
  size_t used = 0;
  size_t live = 0;
};

struct Book::Row {
  // The indexes key a row by a view of its id, whose bytes are in place:
  // the id is fixed and the row never moves (rows are held by pointer), so
  // the view lives exactly as long as the row.
  explicit Row(std::string_view session_id) : id(session_id) {}
  Row(Row&&) = delete;
  Row& operator=(Row&&) = delete;

  const InlineKey id;  // every session id fits in place
  std::shared_ptr<const Session> s;  // keeps the record alive while it is read
  End e;
  // The session row; null while restate_later, as most rows are never sent
  // and a row is a few kilobytes of fresh memory, and null while lent.
  std::unique_ptr<wire::Session, Book::RowFree> w;
  // Set instead of w once the row was sent: the sent topic's row (held
  // alive by the book's lent_), which reads as the book's own but for the
  // fields pricing and placing wrote (ClearSent). A row that changes is
  // copied out of it first (W), so no holder of the topic sees it change.
  const wire::Session* lent = nullptr;
  uint64_t lent_round = 0;  // the Lend that set it
  Time d;      // when to decide again; zero for none
  Time key;    // window key fixed at filing: last activity
  Time start;  // StartedAt fixed at filing
  bool shown = false;
  bool filed = false;
  bool counted_live = false;   // filing raised live_
  bool ask = false;
  // While filed: open or asking, so a capped half may have to keep it.
  bool cand = false;
  // Set while indexed. Index keys the row by s's agent and runtime ids, and
  // s is only ever replaced after Unindex, so Unindex reads them from s.
  bool indexed = false;
  bool remake = false;  // during a refresh: record or own inputs moved
  // The key of hidden_by_ filing raised, while filed and hidden: the
  // count's node lives while a filed row counts under it.
  const std::string* hidden_reason = nullptr;
  // The process claim filed in claims_; null for none, as most rows have
  // none and every row's bytes are held for the daemon's life.
  std::unique_ptr<const PidClaim> claim;
  Face face;
  Time at;              // the instant w was decided at
  // Set while w holds no facts yet: they come from s and these inputs
  // (the book's facts_in_) when the row is sent.
  const BuildInputs* facts = nullptr;
  // Set while an ended row of a new book holds only its end, which is all
  // filing and ordering read besides this, its visibility: its session row
  // is made from s, e and the book's inputs when the row is sent.
  const wire::Visibility* restate_later = nullptr;

  // The row's own session row: copied out of the lent one, or made empty
  // if there is none yet.
  wire::Session& W() {
    if (w == nullptr) {
      if (lent != nullptr) {
        // A whole new pointer: reset would keep the deleter of a row made
        // in a block.
        w = std::unique_ptr<wire::Session, Book::RowFree>(new wire::Session(*lent));
        ClearSent(*w);
        lent = nullptr;
      } else {
        w = std::unique_ptr<wire::Session, Book::RowFree>(new wire::Session());
      }
    }
    return *w;
  }
  // The session row as it reads, own or lent; null if there is none yet.
  const wire::Session* Seen() const { return w != nullptr ? w.get() : lent; }
  // What the session row's ended_at is or will be.
  Time EndedAt() const {
    const wire::Session* x = Seen();
    return x != nullptr ? x->ended_at : e.Ended ? e.At : Time{};
  }
  // The fields the caller of Topics writes after the book (prices and
  // places), as the book's own rows have them: never set.
  static void ClearSent(wire::Session& x) {
    x.cost.reset();
    x.cost_unavailable_reason.clear();
    x.where.reset();
  }
};

struct Book::AgentEntry {
  wire::Agent w;
  Time d;
  Row* live = nullptr;
  Row* last = nullptr;  // first row of the last model segment
  std::optional<std::string> key;  // AgentRowKey(w), made when first asked

  const std::string& Key() {
    if (!key) key = AgentRowKey(w);
    return *key;
  }
};

namespace {

// Most recently active first; the session id breaks the last tie.
template <class R>
bool WindowBefore(const R* a, const R* b) {
  if (a->key != b->key) return a->key > b->key;
  if (a->start != b->start) return a->start > b->start;
  return a->id < b->id;
}

bool ChronoBefore(const Session& a, const Session& b) {
  if (a.StartedAt != b.StartedAt) return a.StartedAt < b.StartedAt;
  return a.ID < b.ID;
}

bool LiveBefore(const Session& a, const Session& b) {
  if (a.StartedAt != b.StartedAt) return a.StartedAt > b.StartedAt;
  return a.ID < b.ID;
}

const std::shared_ptr<const State>& EmptyState() {
  static const std::shared_ptr<const State> empty = std::make_shared<const State>();
  return empty;
}

// The State's Ours as a shared map that keeps the State alive.
std::shared_ptr<const std::map<std::string, bool>> OursOf(
    const std::shared_ptr<const State>& st) {
  return std::shared_ptr<const std::map<std::string, bool>>(st, &st->Ours);
}

// Adds the session ids whose entry differs between the two maps or is in
// one only; a null map reads as empty.
template <class V>
void AddMoved(const std::map<std::string, V>* a, const std::map<std::string, V>* b,
              std::unordered_set<std::string>& out) {
  if (a == b) return;
  static const std::map<std::string, V> kNone;
  const auto& x = a != nullptr ? *a : kNone;
  const auto& y = b != nullptr ? *b : kNone;
  auto i = x.begin();
  auto j = y.begin();
  while (i != x.end() || j != y.end()) {
    if (j == y.end() || (i != x.end() && i->first < j->first)) {
      out.insert((i++)->first);
    } else if (i == x.end() || j->first < i->first) {
      out.insert((j++)->first);
    } else {
      if (!(i->second == j->second)) out.insert(i->first);
      ++i;
      ++j;
    }
  }
}

// Session ids whose pending work differs between the two maps or is in one
// only: one walk over both sorted maps.
std::vector<std::string> PendingMoved(const std::map<std::string, wire::PendingWork>& a,
                                      const std::map<std::string, wire::PendingWork>& b) {
  std::vector<std::string> out;
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() || j != b.end()) {
    if (j == b.end() || (i != a.end() && i->first < j->first)) {
      out.push_back((i++)->first);
    } else if (i == a.end() || j->first < i->first) {
      out.push_back((j++)->first);
    } else {
      if (!(i->second == j->second)) out.push_back(i->first);
      ++i;
      ++j;
    }
  }
  return out;
}

// Whether two shared maps hold the same entries; a null map reads as empty.
template <class V>
bool SameEntries(const BySession<V>& a, const BySession<V>& b) {
  if (a == b) return true;
  static const std::map<std::string, V> kNone;
  return (a != nullptr ? *a : kNone) == (b != nullptr ? *b : kNone);
}

// Every book state gets a number of its own, so that a topic kept beside a
// book can tell whether the book still gives it.
uint64_t NextGeneration() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

void Book::RowFree::operator()(wire::Session* p) const {
  if (block == nullptr) {
    delete p;
    return;
  }
  p->~Session();
  if (--block->live == 0 && block->used == RowBlock::kRows) delete block;
}

std::unique_ptr<wire::Session, Book::RowFree> Book::MakeRow() {
  if (block_ == nullptr || block_->used == RowBlock::kRows) {
    // The full one is freed by its last row.
    block_ = new RowBlock;  // its rows are made in place: no need to clear it
  }
  auto* p = new (block_->mem + block_->used * sizeof(wire::Session)) wire::Session();
  ++block_->used;
  ++block_->live;
  return std::unique_ptr<wire::Session, RowFree>(p, RowFree{block_});
}

void Book::EndBlock() {
  if (block_ == nullptr) return;
  // No more rows go in: the block goes with its last row, or now.
  RowBlock* b = std::exchange(block_, nullptr);
  b->used = RowBlock::kRows;
  if (b->live == 0) delete b;
}

Book::Book() = default;
Book::Book(Book&&) noexcept = default;
Book& Book::operator=(Book&&) noexcept = default;
Book::~Book() = default;

const Session* Book::SessionOf(const Row* r) const { return r == nullptr ? nullptr : r->s.get(); }

void Book::Index(Row* r) {
  const Session& s = *r->s;
  r->indexed = true;
  if (natives_made_) natives_[s.NativeID][r->id] = r;
  if (!s.AgentID.empty()) by_agent_[s.AgentID][r->id] = r;
  r->claim.reset();
  if (std::optional<PidClaim> c = ClaimOf(s, in_.Inputs.RecoveredPID)) {
    if (!RecordedEnd(s)) {
      r->claim = std::make_unique<const PidClaim>(std::move(*c));
      claims_[*r->claim][r->id] = r;
    }
  }
}

void Book::Unindex(Row* r) {
  if (!r->indexed) return;
  auto drop = [&](auto& index, const auto& key) {
    auto it = index.find(key);
    if (it == index.end()) return;
    it->second.erase(r->id);
    if (it->second.empty()) index.erase(it);
  };
  const Session& s = *r->s;
  if (natives_made_) drop(natives_, s.NativeID);
  if (!s.AgentID.empty()) drop(by_agent_, s.AgentID);
  if (r->claim != nullptr) drop(claims_, *r->claim);
  r->indexed = false;
}

void Book::MakeNatives() {
  if (natives_made_) return;
  natives_made_ = true;
  // Each indexed row's record is the one it was last indexed under.
  for (auto& [id, row] : rows_) {
    Row* r = row.get();
    if (!r->indexed || r->s == nullptr) continue;
    natives_[r->s->NativeID][r->id] = r;
  }
}

std::string Book::OwnerOf(const PidClaim& claim) const {
  auto it = claims_.find(claim);
  if (it == claims_.end()) return "";
  const Row* best = nullptr;
  for (const auto& [id, r] : it->second) {
    if (best == nullptr || NewerClaim(*r->s, *best->s)) best = r;
  }
  return best == nullptr ? "" : best->id.str();
}

// Whether a row decided at r->at reads the same at in.Now, given the same
// record and inputs and the new end decision e: the decision moved only in
// its silence, and not across a whole second or a threshold the status
// compares it with; the running call's age names the same second; and the
// last activity was not ahead of either clock (blind periods start there).
bool Book::ReadsTheSame(const Row* r, const End& e) const {
  const Inputs& in = in_.Inputs;
  const End& o = r->e;
  if (o.Ended != e.Ended || o.At != e.At || o.PID != e.PID || o.PIDKnown != e.PIDKnown ||
      o.PIDAlive != e.PIDAlive || o.LastActivity != e.LastActivity || o.Reason != e.Reason ||
      o.Rule != e.Rule) {
    return false;
  }
  if (e.LastActivity > r->at || e.LastActivity > in.Now) return false;
  if (o.Quiet != e.Quiet) {
    if (o.Quiet / kSecond != e.Quiet / kSecond) return false;
    const Duration gap = in.workingGap(), stall = in.stallAfter();
    if ((o.Quiet < gap) != (e.Quiet < gap) || (o.Quiet < stall) != (e.Quiet < stall)) {
      return false;
    }
  }
  if (const auto& f = r->Seen()->status.evidence.in_flight;
      f && (in.Now - f->since) / kSecond != f->for_s) {
    return false;
  }
  return true;
}

void Book::Decide(Row* r, bool whole, bool fresh) {
  const Session& s = *r->s;
  const Inputs& in = in_.Inputs;
  End e = DecideProbing(s, in, probe_);
  if (!whole && ReadsTheSame(r, e)) {
    // The row, its face and its own ask stand; only the clock moved.
    r->e = std::move(e);
    r->at = in.Now;
    ++unmoved_;
    Deadline(r);
    return;
  }
  r->e = std::move(e);
  r->at = in.Now;
  r->restate_later = nullptr;
  if (whole && fresh && r->e.Ended) {
    // Most rows are ended and never sent; the visibility of an ended row
    // reads no more of its status than the state.
    r->facts = facts_in_.get();
    r->restate_later = &EndedSessionVisibility(s, in_);
  } else if (whole && fresh) {
    // The source is the one fact the end decision's fields read.
    if (r->w == nullptr) {
      r->w = MakeRow();
      r->lent = nullptr;  // made anew: nothing of the lent row is read
    }
    r->W().source = SourceOf(s);
    r->facts = facts_in_.get();
    RestateSession(*r->w, s, r->e, in_);
  } else if (whole) {
    r->lent = nullptr;  // made anew: nothing of the lent row is read
    r->W() = BuildSession(s, r->e, in_);
    r->facts = nullptr;
  } else {
    RestateSession(r->W(), s, r->e, in_);
  }
  Deadline(r);
  r->ask = std::any_of(s.InFlight.begin(), s.InFlight.end(),
                       [](const auto& kv) { return IsOwnAsk(&kv.second); });
  Face f;
  if (whole) {
    f.rec = r->s;
  } else {
    // The same record: only what the decision gives moves.
    f = std::move(r->face);
    f.end_at = Time{};
    f.status_key.reset();
  }
  f.ended = r->e.Ended;
  if (r->e.Ended) f.end_at = r->e.At;
  if (!r->e.Ended && !s.AgentID.empty()) {
    auto key = std::make_shared<Face::StatusKey>();
    key->status = r->w->status;
    key->status.evidence = wire::SteadyEvidence(key->status.evidence);
    // The map is asked with a copy of the id: only when it holds any.
    if (!in.PendingWork.empty()) {
      if (const wire::PendingWork* p = FindIn(in.PendingWork, r->id.str())) key->pending = *p;
    }
    f.status_key = std::move(key);
  }
  r->face = std::move(f);
}

void Book::Deadline(Row* r) {
  const Inputs& in = in_.Inputs;
  Time d = NextFlip(*r->s, in, r->e);
  // A last activity ahead of the clock shows no blind period yet; look again
  // once it is no longer in the future.
  if (in_.Blind && r->e.LastActivity > in.Now) d = wire::Sooner(d, r->e.LastActivity, in.Now);
  r->d = d;
  if (r->e.PIDKnown && r->e.PIDAlive) {
    probes_.insert(r);
  } else {
    probes_.erase(r);
  }
}

void Book::FileCounts(Row* r) {
  const Session& s = *r->s;
  r->key = s.LastActivity();
  r->start = s.StartedAt;
  const wire::Visibility& v = r->restate_later ? *r->restate_later : r->Seen()->visibility;
  r->shown = v.shown;
  r->filed = true;
  r->counted_live = !r->e.Ended;
  if (r->counted_live) ++live_;
  r->hidden_reason = nullptr;
  if (!r->shown) {
    auto it = hidden_by_.try_emplace(v.hidden_because, 0).first;
    ++it->second;
    r->hidden_reason = &it->first;
  }
  r->cand = IsZero(r->EndedAt()) || r->ask;
  (r->shown ? shown_ : hidden_).push_back(r);
}

void Book::Insert(Row* r) {
  std::vector<Row*>& half = r->shown ? shown_ : hidden_;
  auto last = half.end() - 1;
  auto pos = std::lower_bound(half.begin(), last, r, WindowBefore<Row>);
  std::rotate(pos, last, half.end());
}

void Book::Unfile(Row* r) {
  if (!r->filed) return;
  std::vector<Row*>& half = r->shown ? shown_ : hidden_;
  auto it = std::lower_bound(half.begin(), half.end(), r, WindowBefore<Row>);
  if (it == half.end() || *it != r) it = std::find(half.begin(), half.end(), r);
  if (it != half.end()) half.erase(it);
  if (r->counted_live) --live_;
  if (!r->shown) {
    auto h = r->hidden_reason ? hidden_by_.find(*r->hidden_reason) : hidden_by_.end();
    if (h != hidden_by_.end() && --h->second <= 0) hidden_by_.erase(h);
  }
  r->cand = false;
  r->filed = false;
  r->counted_live = false;
}

void Book::Fold(const std::string& agent_id) {
  const Agent* a = st_->FindAgent(agent_id);
  if (a == nullptr) return;
  std::vector<Row*> rows;
  if (auto it = by_agent_.find(agent_id); it != by_agent_.end()) {
    rows.reserve(it->second.size());
    for (const auto& [id, r] : it->second) rows.push_back(r);
  }
  std::sort(rows.begin(), rows.end(),
            [](const Row* x, const Row* y) { return ChronoBefore(*x->s, *y->s); });

  auto entry = std::make_unique<AgentEntry>();
  std::vector<const Session*> sessions;
  sessions.reserve(rows.size());
  for (Row* r : rows) {
    sessions.push_back(r->s.get());
    if (!r->e.Ended && (entry->live == nullptr || LiveBefore(*r->s, *entry->live->s))) {
      entry->live = r;
    }
  }
  EndOf end_of = [this](const std::string& id) -> const End* {
    auto it = rows_.find(id);
    return it == rows_.end() ? nullptr : &it->second->e;
  };
  entry->w = BuildAgent(*a, sessions, SessionOf(entry->live),
                        entry->live == nullptr ? nullptr : &entry->live->Seen()->status, end_of, in_);
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const Session& s = *(*it)->s;
    if (s.Model.empty()) continue;
    if (entry->last == nullptr) {
      entry->last = *it;
      continue;
    }
    const Session& l = *entry->last->s;
    if (s.Runtime != l.Runtime || s.Model != l.Model) break;
    entry->last = *it;
  }
  if (entry->live == nullptr) entry->d = AgentWakeFlip(*a, in_.Inputs.Now);
  agents_[agent_id] = std::move(entry);
}

Book NewBook(std::shared_ptr<const State> st, BuildInputs in) {
  Book b;
  b.st_ = st != nullptr ? std::move(st) : EmptyState();
  if (in.Ours == nullptr) in.Ours = OursOf(b.st_);
  in.Inputs.PIDOwner.clear();
  b.in_ = std::move(in);

  b.rows_.reserve(b.st_->Sessions.size());
  for (const auto& [id, rec] : b.st_->Sessions) {
    if (rec == nullptr) continue;
    auto row = std::make_unique<Book::Row>(id);
    row->s = rec;
    b.Index(row.get());
    b.ordered_.push_back(row.get());
    b.rows_.emplace(row->id, std::move(row));
  }
  b.ordered_ok_ = true;
  for (const auto& [claim, rows] : b.claims_) {
    std::string owner = b.OwnerOf(claim);
    if (!owner.empty()) b.in_.Inputs.PIDOwner.emplace(claim, std::move(owner));
  }

  b.facts_in_ = std::make_unique<const BuildInputs>(FactInputs(b.in_));
  b.probe_ = PassProbe();
  for (auto& [id, row] : b.rows_) {
    b.Decide(row.get(), true, true);
    b.FileCounts(row.get());
  }
  b.probe_ = nullptr;
  b.EndBlock();
  std::sort(b.shown_.begin(), b.shown_.end(), WindowBefore<Book::Row>);
  std::sort(b.hidden_.begin(), b.hidden_.end(), WindowBefore<Book::Row>);

  b.agent_ids_.reserve(b.st_->Agents.size());
  for (const auto& [id, a] : b.st_->Agents) {
    if (a == nullptr) continue;
    b.agent_ids_.push_back(id);
    b.Fold(id);
  }
  b.Settle();
  return b;
}

bool Book::Always(const Row* r) const {
  const Time ended_at = r->EndedAt();
  if (IsZero(ended_at)) return true;
  if (!in_.Keep.empty()) {
    const int64_t* keep = FindIn(in_.Keep, r->id.str());
    if (keep != nullptr && *keep > 0) return true;
  }
  return HoldsLostQuestion(r->s.get(), ended_at, in_.Inputs.Now);
}

std::vector<const Book::Row*> Book::CapHalf(const std::vector<Row*>& half, bool shown) const {
  const int64_t window = in_.SessionWindow;
  if (window <= 0 || window >= static_cast<int64_t>(half.size())) {
    return {half.begin(), half.end()};
  }
  std::unordered_set<const Row*> always;
  // Every filed row of this half is in it.
  for (const Row* r : half) {
    if (r->cand && Always(r)) always.insert(r);
  }
  for (const auto& [id, n] : in_.Keep) {
    if (n <= 0) continue;
    auto it = rows_.find(id);
    if (it == rows_.end()) continue;
    const Row* r = it->second.get();
    if (r->filed && r->shown == shown && Always(r)) always.insert(r);
  }
  std::vector<const Row*> out(always.begin(), always.end());
  std::sort(out.begin(), out.end(), WindowBefore<Row>);
  for (const Row* r : half) {
    if (static_cast<int64_t>(out.size()) >= window) break;
    if (!always.contains(r)) out.push_back(r);
  }
  return out;
}

wire::Sessions Book::SessionsTopic(std::vector<wire::Session> reuse) const {
  wire::Sessions t;
  std::vector<const Row*> shown = CapHalf(shown_, true);
  std::vector<const Row*> hidden = CapHalf(hidden_, false);
  // One list, shown rows first: a second list for the hidden half would hold
  // a copy of nearly every row at once. Rows are assigned over the reused
  // ones, whose strings keep their buffers. Counts name what is sent: a row
  // whose status breaks a rule is not.
  std::vector<wire::Session>& v = t.sessions;
  v = std::move(reuse);
  v.reserve(shown.size() + hidden.size());
  size_t n = 0;
  static const wire::Session kNone;
  const auto put = [this, &v, &n](const Row* r) {
    const wire::Session* seen = r->Seen();
    const wire::Session& w = seen != nullptr ? *seen : kNone;
    if (n < v.size()) {
      v[n] = w;
    } else {
      v.push_back(w);
    }
    if (r->lent != nullptr) Row::ClearSent(v[n]);
    if (r->facts != nullptr) FillSessionFacts(v[n], *r->s, *r->facts);
    if (r->restate_later) Restate(v[n], r);
    ++n;
  };
  for (const Row* r : shown) put(r);
  size_t shown_kept = n;
  for (size_t i = 0; i < n; ++i) {
    if (wire::BrokenRule(v[i].status)) --shown_kept;
  }
  for (const Row* r : hidden) put(r);
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(n), v.end());
  wire::KeepSoundRows(wire::Sessions::kTopic, v, &wire::Session::status, &wire::Session::id);
  t.rows = static_cast<int64_t>(t.sessions.size());
  t.hidden_rows = static_cast<int64_t>(t.sessions.size() - shown_kept);
  t.total = static_cast<int64_t>(rows_.size());
  t.live = live_;
  t.shown = static_cast<int64_t>(shown_.size());
  t.hidden = static_cast<int64_t>(hidden_.size());
  t.hidden_by_reason = ReasonCounts(hidden_by_);
  t.window = in_.SessionWindow;
  t.rule = std::string(kSessionsRule);
  return t;
}

std::pair<wire::Agents, wire::Sessions> Book::Topics(std::vector<wire::Session> reuse) const {
  wire::Agents agents;
  agents.agents.reserve(agent_ids_.size());
  for (const std::string& id : agent_ids_) {
    if (auto it = agents_.find(id); it != agents_.end()) agents.agents.push_back(it->second->w);
  }
  agents.KeepSoundRows();
  topics_generation_ = generation_;
  return {std::move(agents), SessionsTopic(std::move(reuse))};
}

void Book::Lend(std::shared_ptr<const wire::Sessions> t) {
  if (t == nullptr || busy_ || t->sessions.empty() || generation_ != topics_generation_) return;
  const uint64_t round = ++lend_round_;
  for (const wire::Session& sent : t->sessions) {
    auto it = rows_.find(sent.id);
    if (it == rows_.end()) continue;
    Row* r = it->second.get();
    r->w.reset();
    r->facts = nullptr;  // the sent row holds them
    r->restate_later = nullptr;
    r->lent = &sent;
    r->lent_round = round;
  }
  // A row lent from the topic let go below reads from its own copy again.
  if (lent_ != nullptr) {
    for (auto& [id, row] : rows_) {
      if (row->lent != nullptr && row->lent_round != round) row->W();
    }
  }
  lent_ = std::move(t);
}

registry::Deadlines Book::Deadlines() const {
  registry::Deadlines out;
  // Each list is filled in id order, so that every entry goes in at the end.
  if (ordered_ok_) {
    for (const Row* r : ordered_) {
      if (!IsZero(r->d)) out.Sessions[r->id] = r->d;
    }
  } else {
    std::vector<std::pair<std::string_view, Time>> due;
    for (const auto& [id, r] : rows_) {
      if (!IsZero(r->d)) due.emplace_back(id, r->d);
    }
    std::sort(due.begin(), due.end());
    out.Sessions = KeyTimes(due.begin(), due.end());
  }
  std::vector<std::pair<std::string_view, Time>> agents;
  for (const auto& [id, a] : agents_) {
    if (!IsZero(a->d)) agents.emplace_back(id, a->d);
  }
  std::sort(agents.begin(), agents.end());
  out.Agents = KeyTimes(agents.begin(), agents.end());
  return out;
}

std::pair<std::vector<PIDProbe>, Probe> Book::PIDProbes() const {
  std::vector<PIDProbe> list;
  list.reserve(probes_.size());
  for (const Row* r : probes_) {
    const Session& s = *r->s;
    list.push_back({r->id.str(), r->e.PID, std::max(s.StartedAt, s.LastEventAt)});
  }
  std::sort(list.begin(), list.end(),
            [](const PIDProbe& a, const PIDProbe& b) { return a.Session < b.Session; });
  Probe probe;
  if (in_.Inputs.Alive) {
    probe = [alive = in_.Inputs.Alive](int64_t pid, Time) { return alive(pid); };
  } else {
    probe = hooks::AliveAtOnce();
  }
  return {std::move(list), std::move(probe)};
}

bool Book::SameShared(const BuildInputs& in) const {
  return SameDecideInputsButPIDs(in_.Inputs, in.Inputs) && in_.MachineID == in.MachineID &&
         in_.SessionWindow == in.SessionWindow && in_.ThreadWindow == in.ThreadWindow &&
         static_cast<bool>(in_.Blind) == static_cast<bool>(in.Blind) &&
         in_.BlindKey == in.BlindKey && in_.Inputs.Capped == in.Inputs.Capped &&
         in_.ReadWindow == in.ReadWindow &&
         static_cast<bool>(in_.WrittenAt) == static_cast<bool>(in.WrittenAt);
}

bool Book::EndMovesAgent(const Face& before, const Face& after, const Row* r,
                         bool was_live) const {
  if (before.agent() != after.agent() || before.model() != after.model() ||
      before.runtime() != after.runtime() || before.started() != after.started()) {
    return true;
  }
  auto it = agents_.find(after.agent());
  if (it == agents_.end() || was_live) return true;
  const AgentEntry& a = *it->second;
  if (!r->e.Ended && (a.live == nullptr || LiveBefore(*r->s, *a.live->s))) return true;
  if (a.live != nullptr) return false;
  const Session& s = *r->s;
  if (s.Model.empty() || a.last == nullptr) return false;
  const Session& l = *a.last->s;
  if (s.Runtime != l.Runtime || s.Model != l.Model) return false;
  // With no live row, an end within the last model segment sets its end.
  return !ChronoBefore(s, l);
}

bool Book::AgentsMissing(const std::set<std::string>& refold) const {
  if (st_->Agents.size() != agents_.size()) return true;
  for (const std::string& id : refold) {
    if ((st_->FindAgent(id) != nullptr) != agents_.contains(id)) return true;
  }
  return false;
}

std::string AgentRowKey(const wire::Agent& row) {
  wire::Agents one;
  one.agents.push_back(row);
  Result<std::string> key = one.SteadyKey();
  return key ? std::move(*key) : std::string();
}

void Book::Settle() {
  generation_ = NextGeneration();
  known_pids_.clear();
  const Time now = in_.Inputs.Now;
  Time until = Time::max();
  const auto soon = [&until](Time t) { until = std::min(until, t); };
  for (const auto& [id, row] : rows_) {
    const Row* r = row.get();
    if (!IsZero(r->d)) soon(r->d);
    const End& e = r->e;
    // Every row shows its silence in whole seconds; one ahead of the clock
    // shows none until the clock reaches it.
    if (!IsZero(e.LastActivity)) {
      if (e.LastActivity > now) {
        soon(e.LastActivity);
      } else {
        soon(e.LastActivity + ((now - e.LastActivity) / kSecond + 1) * kSecond);
      }
    }
    // A row not made yet is ended, with no call in flight.
    if (const wire::Session* x = r->Seen(); x != nullptr && x->status.evidence.in_flight) {
      const wire::InFlight& f = *x->status.evidence.in_flight;
      // A call started ahead of the clock is left to a full refresh.
      soon(f.since > now ? now : f.since + (f.for_s + 1) * kSecond);
    }
    if (const Time ended_at = r->EndedAt(); !IsZero(ended_at)) {
      const Time held = ended_at + kLostQuestionHold;
      if (held >= now) soon(held + kNanosecond);
    }
    if (e.PIDKnown) known_pids_.push_back(row.get());
  }
  for (const auto& [word, src] : in_.Inputs.Sources) {
    if (src.Since > now) soon(src.Since);
  }
  for (const auto& [id, a] : agents_) {
    if (!IsZero(a->d)) soon(a->d);
  }
  for (const auto& [id, a] : st_->Agents) {
    if (a != nullptr && a->WrapperNextWakeAt > now) soon(a->WrapperNextWakeAt);
  }
  steady_until_ = until;
}

// Whether a refresh to st and in would leave every row, agent and index as
// they are. in's PIDOwner is the book's on true, and as given on false.
bool Book::NothingMoved(const State* st, BuildInputs& in) {
  const Time now = in.Inputs.Now;
  if (st != st_.get() || now < in_.Inputs.Now || !(now < steady_until_) || in.Keep != in_.Keep ||
      !SameEntries(in.Tokens, in_.Tokens) || !SameEntries(in.ThreadTokens, in_.ThreadTokens) ||
      !SameEntries(in.Activity, in_.Activity) ||
      !SameEntries(in.Repositories, in_.Repositories) ||
      in.Inputs.PendingWork != in_.Inputs.PendingWork ||
      in.Inputs.RecoveredPID != in_.Inputs.RecoveredPID) {
    return false;
  }
  in.Inputs.PIDOwner.swap(in_.Inputs.PIDOwner);
  if (known_pids_.empty()) return true;
  // A process may have gone (or its id come back) with nothing else moving:
  // each known one is asked again, under the book's own claims.
  const Probe probe = PassProbe();
  for (const Row* r : known_pids_) {
    const End e = DecideProbing(*r->s, in.Inputs, probe);
    const End& o = r->e;
    if (e.Ended != o.Ended || e.At != o.At || e.PID != o.PID || e.PIDKnown != o.PIDKnown ||
        e.PIDAlive != o.PIDAlive || e.Reason != o.Reason || e.Rule != o.Rule) {
      in.Inputs.PIDOwner.swap(in_.Inputs.PIDOwner);
      return false;
    }
  }
  return true;
}

void Book::Restate(wire::Session& w, const Row* r) const {
  w.source = SourceOf(*r->s);
  RestateSession(w, *r->s, r->e, in_);
}

void Book::TakeFacts() {
  if (facts_in_ == nullptr) return;
  for (auto& [id, row] : rows_) {
    Row* r = row.get();
    // The facts' fields are the defaults yet, as in a row made whole.
    if (r->facts != nullptr) FillSessionFacts(r->W(), *r->s, *r->facts);
    r->facts = nullptr;
    if (r->restate_later) Restate(r->W(), r);
    r->restate_later = nullptr;
  }
  facts_in_.reset();
}

bool Book::Refresh(std::shared_ptr<const State> st, BuildInputs&& in) {
  TakeFacts();
  if (busy_ || !in.Inputs.PIDOwner.empty() || !SameShared(in)) return false;
  if (st == nullptr) st = EmptyState();
  if (in.Ours == nullptr) in.Ours = OursOf(st);
  if (in.Ours != in_.Ours && *in.Ours != *in_.Ours) return false;
  if (NothingMoved(st.get(), in)) {
    in_ = std::move(in);
    ++steady_;
    return true;
  }

  // The sessions whose own inputs moved: their rows are made anew.
  std::unordered_set<std::string> moved;
  AddMoved(in_.Tokens.get(), in.Tokens.get(), moved);
  AddMoved(in_.ThreadTokens.get(), in.ThreadTokens.get(), moved);
  AddMoved(in_.Activity.get(), in.Activity.get(), moved);
  AddMoved(in_.Repositories.get(), in.Repositories.get(), moved);
  AddMoved(&in_.Inputs.PendingWork, &in.Inputs.PendingWork, moved);
  AddMoved(&in_.Inputs.RecoveredPID, &in.Inputs.RecoveredPID, moved);

  // From here on nothing returns early: a throw leaves the book busy, so
  // that it is built anew.
  busy_ = true;
  st_ = std::move(st);
  in_ = std::move(in);
  in_.Inputs.PIDOwner.clear();

  // Re-index the rows whose record moved (Index reads the new recovered
  // pids); rows of removed sessions leave at the end, once no agent entry
  // points at them.
  const size_t had = rows_.size();
  size_t kept = 0;
  std::vector<Row*> added;
  // Rows are found by walking the last id order beside the state's.
  std::vector<Row*> ordered;
  ordered.reserve(st_->Sessions.size());
  if (ordered_.size() != rows_.size()) ordered_ok_ = false;
  auto next = ordered_.begin();
  for (const auto& [id, rec] : st_->Sessions) {
    if (rec == nullptr) continue;
    Row* r = nullptr;
    if (ordered_ok_) {
      while (next != ordered_.end() && (*next)->id < id) ++next;
      if (next != ordered_.end() && (*next)->id == id) r = *next++;
    } else if (auto found = rows_.find(id); found != rows_.end()) {
      r = found->second.get();
    }
    if (r != nullptr) {
      ordered.push_back(r);
      ++kept;
      r->remake = r->s != rec || moved.contains(id);
      if (!r->remake) continue;
      Unindex(r);
    } else {
      auto row = std::make_unique<Row>(id);
      r = row.get();
      r->remake = true;
      rows_.emplace(r->id, std::move(row));
      added.push_back(r);
      ordered.push_back(r);
    }
    r->s = rec;
    Index(r);
  }
  ordered_ = std::move(ordered);
  ordered_ok_ = true;
  std::vector<std::unique_ptr<Row>> gone;
  if (kept < had) {
    for (auto it = rows_.begin(); it != rows_.end();) {
      auto rec = st_->Sessions.find(it->second->id);
      if (rec != st_->Sessions.end() && rec->second != nullptr) {
        ++it;
        continue;
      }
      Unindex(it->second.get());
      probes_.erase(it->second.get());
      it->second->s = nullptr;  // marks it gone for the walk below
      gone.push_back(std::move(it->second));
      it = rows_.erase(it);
    }
  }
  for (const auto& [claim, rows] : claims_) {
    std::string owner = OwnerOf(claim);
    if (!owner.empty()) in_.Inputs.PIDOwner.emplace(claim, std::move(owner));
  }

  // Filed again in the last order, then the new rows: both halves then
  // mostly need no sorting.
  std::vector<Row*> order;
  order.reserve(rows_.size());
  for (const std::vector<Row*>* half : {&shown_, &hidden_}) {
    for (Row* r : *half) {
      if (r->s != nullptr) order.push_back(r);
    }
  }
  order.insert(order.end(), added.begin(), added.end());
  if (order.size() != rows_.size()) {  // not every row was filed: take them all
    order.clear();
    for (auto& [id, row] : rows_) order.push_back(row.get());
  }
  // probes_ stays: deciding each row sets its entry.
  shown_.clear();
  hidden_.clear();
  hidden_by_.clear();
  live_ = 0;
  probe_ = PassProbe();
  for (Row* r : order) {
    r->filed = false;
    r->counted_live = false;
    Decide(r, r->remake);
    r->remake = false;
    FileCounts(r);
  }
  probe_ = nullptr;
  for (std::vector<Row*>* half : {&shown_, &hidden_}) {
    if (!std::is_sorted(half->begin(), half->end(), WindowBefore<Row>)) {
      std::sort(half->begin(), half->end(), WindowBefore<Row>);
    }
  }

  agent_ids_.clear();
  for (auto it = agents_.begin(); it != agents_.end();) {
    if (st_->FindAgent(it->first) == nullptr) {
      it = agents_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [id, a] : st_->Agents) {
    if (a == nullptr) continue;
    agent_ids_.push_back(id);
    Fold(id);
  }
  Settle();
  busy_ = false;
  return true;
}

std::pair<BookChanges, bool> Book::Update(std::shared_ptr<const State> st, BuildInputs in,
                                          const BookUpdate& up) {
  BookChanges ch;
  TakeFacts();
  if (busy_ || !in.Inputs.PIDOwner.empty() || !SameShared(in)) return {std::move(ch), false};
  if (st == nullptr) st = EmptyState();
  if (in.Ours == nullptr) in.Ours = OursOf(st);

  const std::vector<std::string> pending_moved =
      PendingMoved(in_.Inputs.PendingWork, in.Inputs.PendingWork);
  const std::vector<std::string> recovered_moved =
      RecoveredMoved(in_.Inputs.RecoveredPID, in.Inputs.RecoveredPID);

  busy_ = true;
  // Settled again only by the next full refresh, which then decides every
  // row: an update stays in proportion to the rows it names.
  generation_ = NextGeneration();
  steady_until_ = Time::min();
  in.Inputs.PIDOwner = std::move(in_.Inputs.PIDOwner);
  // Rows of removed sessions stay readable until the update ends: agent
  // entries still point at them until their agents are folded again.
  std::vector<std::unique_ptr<Row>> gone;
  st_ = std::move(st);
  in_ = std::move(in);
  probe_ = PassProbe();
  ScopeExit clear_probe([this] { probe_ = nullptr; });

  auto record_of = [this](const std::string& id) -> std::shared_ptr<const Session> {
    auto it = st_->Sessions.find(id);
    return it == st_->Sessions.end() ? nullptr : it->second;
  };

  std::set<std::string> queue(up.Sessions.begin(), up.Sessions.end());
  for (const std::string& id : pending_moved) {
    if (rows_.contains(id) || record_of(id) != nullptr) queue.insert(id);
  }
  for (const std::string& id : recovered_moved) {
    std::shared_ptr<const Session> rec = record_of(id);
    if (rec != nullptr && rec->PID <= 0) {
      queue.insert(id);
      ++ch.Recovered;
    }
  }
  if (!up.Natives.empty()) MakeNatives();
  for (const std::string& native : up.Natives) {
    if (auto it = natives_.find(native); it != natives_.end()) {
      for (const auto& [id, r] : it->second) queue.emplace(id);
    }
    for (std::string_view runtime : {"claude_code", "codex"}) {
      std::string id = SessionID(st_->MachineID, runtime, native);
      if (record_of(id) != nullptr) queue.insert(std::move(id));
    }
  }
  std::set<std::string> refold(up.Agents.begin(), up.Agents.end());

  // Re-index every queued row under its new record; rows of removed
  // sessions leave.
  std::set<PidClaim> claim_set;
  for (auto it = queue.begin(); it != queue.end();) {
    const std::string& id = *it;
    auto found = rows_.find(id);
    Row* r = found == rows_.end() ? nullptr : found->second.get();
    if (r != nullptr) {
      if (r->claim != nullptr) claim_set.insert(*r->claim);
      Unindex(r);
    }
    std::shared_ptr<const Session> rec = record_of(id);
    if (rec != nullptr) {
      if (r == nullptr) {
        auto row = std::make_unique<Row>(id);
        r = row.get();
        rows_.emplace(r->id, std::move(row));
        ordered_ok_ = false;
      }
      r->s = std::move(rec);
      Index(r);
      if (r->claim != nullptr) claim_set.insert(*r->claim);
      ++it;
      continue;
    }
    if (r != nullptr) {
      Unfile(r);
      probes_.erase(r);
      ch.Membership = true;
      if (!r->face.agent().empty()) refold.insert(r->face.agent());
      gone.push_back(std::move(found->second));
      rows_.erase(found);
      ordered_ok_ = false;
    }
    it = queue.erase(it);
  }

  // A process that changed owner re-decides its owner before and after.
  std::map<PidClaim, std::string>& owners = in_.Inputs.PIDOwner;
  for (const PidClaim& claim : claim_set) {
    std::string before;
    if (auto it = owners.find(claim); it != owners.end()) before = it->second;
    std::string now = OwnerOf(claim);
    if (now.empty()) {
      owners.erase(claim);
    } else {
      owners[claim] = now;
    }
    if (now == before) continue;
    for (const std::string& id : {before, now}) {
      if (!id.empty() && rows_.contains(id) && queue.insert(id).second) ++ch.Superseded;
    }
  }

  std::vector<std::string> order(queue.begin(), queue.end());
  for (size_t i = 0; i < order.size(); ++i) {
    Row* r = rows_.at(order[i]).get();
    const Face before = r->face;
    const bool alive_before = r->e.PIDAlive;
    const bool was_filed = r->filed;
    bool was_live = false;
    if (was_filed) {
      auto a = agents_.find(before.agent());
      was_live = a != agents_.end() && a->second->live == r;
      Unfile(r);
    }
    Decide(r);
    FileCounts(r);
    Insert(r);
    ch.Sessions[r->id.str()] = r->d;

    if (was_filed && r->claim != nullptr && alive_before != r->e.PIDAlive) {
      // The same process seen gone (or back) concerns every claimant.
      if (auto c = claims_.find(*r->claim); c != claims_.end()) {
        for (const auto& [other, row] : c->second) {
          if (queue.emplace(other).second) order.emplace_back(other);
        }
      }
    }
    const Face& after = r->face;
    if (!was_filed || before.agent() != after.agent()) ch.Membership = true;
    if (!was_filed) {
      refold.insert(after.agent());
      continue;
    }
    if (!before.SameBase(after) && EndMovesAgent(before, after, r, was_live)) {
      refold.insert(before.agent());
      refold.insert(after.agent());
    } else if (!before.SameStatus(after) && was_live) {
      refold.insert(after.agent());
    }
  }
  ch.Decided = static_cast<int64_t>(queue.size());
  refold.erase("");

  if (rows_.size() != st_->Sessions.size()) return {std::move(ch), false};

  if (up.AllAgents || AgentsMissing(refold)) {
    agent_ids_.clear();
    for (const auto& [id, a] : st_->Agents) {
      if (a == nullptr) continue;
      agent_ids_.push_back(id);
      refold.insert(id);
    }
    for (auto it = agents_.begin(); it != agents_.end();) {
      if (st_->FindAgent(it->first) == nullptr) {
        it = agents_.erase(it);
      } else {
        ++it;
      }
    }
  }

  for (const std::string& id : refold) {
    if (st_->FindAgent(id) == nullptr) continue;
    std::unique_ptr<AgentEntry> before;
    if (auto it = agents_.find(id); it != agents_.end()) before = std::move(it->second);
    Fold(id);
    AgentEntry& now = *agents_.at(id);
    ch.Agents[id] = now.d;
    ++ch.Folded;
    if (before != nullptr && before->Key() == now.Key()) ++ch.FoldsUnmoved;
  }

  busy_ = false;
  return {std::move(ch), true};
}

}  // namespace kesh::registry
