/*
 * Lets page builds reuse judge inputs, keep scans and hints worked out by earlier builds. A
 * builder function writes its inputs as bytes, hashes them into a key and asks the memo; on a miss
 * it computes the value and stores it. Near and keep keys also take in a hash of the board, so a
 * change there makes them miss, while hint keys leave it out. begin numbers a build, lookups stamp
 * the rows they use with that number, and end drops rows that have gone unused. With no memo in
 * the inputs the values are computed directly.
 */
#include "topics/scratchpad/memo.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "base/hash.h"
#include "base/sync/shared_slot.h"
#include "relatedwork/scratchpad_judge.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/keys.h"
#include "topics/scratchpad/near.h"
#include "topics/scratchpad/words.h"

namespace kesh::topics::scratchpad {
namespace {

using memoSeam = std::function<bool(std::string_view)>;
SharedSlot<const memoSeam>& memoSeamSlot() {
  static SharedSlot<const memoSeam> s;
  return s;
}
// Nothing fails while the slot is empty or holds an empty function, so storing {} switches the
// seam off again. The local shared_ptr keeps the predicate alive during the call even if the slot
// is replaced meanwhile.
bool memoSeamFails(std::string_view part) {
  const std::shared_ptr<const memoSeam> s = memoSeamSlot().load();
  return s && *s && (*s)(part);
}

// A deterministic byte form of the keyed records: every text and list is
// length-prefixed, so no two different values share bytes. The keys never
// leave the process.
class memoBytes {
 public:
  // The length keeps neighbours apart: "ab" then "c" is written as 2, ab, 1, c, and "a" then "bc"
  // as 1, a, 2, bc.
  void str(std::string_view v) {
    num(static_cast<int64_t>(v.size()));
    out_.append(v);
  }
  // Eight bytes for any value, lowest byte first, so numbers need no separator: 258 becomes 2, 1
  // and six zeros.
  void num(int64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff);
    out_.append(b, 8);
  }
  void flag(bool v) { out_.push_back(v ? '\1' : '\0'); }
  void reserve(size_t n) { out_.reserve(n); }
  void time(Time t) { num(UnixNano(t)); }
  void dur(Duration d) { num(d.count()); }
  void strs(const std::vector<std::string>& v) {
    num(static_cast<int64_t>(v.size()));
    for (const std::string& s : v) str(s);
  }
  // The callback gets this same writer, so an element can write lists of its own.
  template <class T, class F>
  void list(const std::vector<T>& v, F each) {
    num(static_cast<int64_t>(v.size()));
    for (const T& x : v) each(*this, x);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

void writeNear(memoBytes& w, const relatedwork::ScratchpadNear& n) {
  w.str(n.Ref);
  w.str(n.State);
  w.str(n.Title);
  w.str(n.Summary);
  w.num(n.Blocks);
  w.flag(n.Working);
  w.flag(n.IsTask);
  w.flag(n.FiledNext);
  w.dur(n.FiledAfter);
  w.flag(n.OpenedNext);
  w.dur(n.OpenedAfter);
}

// Covers what the judge is told about an entry. A field added to these records has to be written
// here or in writeNear as well; otherwise two candidates that differ in it alone would share a key
// and the second would get the first one's row.
void writeCandidate(memoBytes& w, const relatedwork::ScratchpadCandidate& c) {
  w.str(c.Words);
  w.str(c.From);
  w.str(c.Question);
  w.str(c.Typed);
  w.list(c.Picks, [](memoBytes& b, const relatedwork::ScratchpadPick& p) {
    b.str(p.Label);
    b.str(p.Text);
  });
  w.list(c.Offered, [](memoBytes& b, const relatedwork::ScratchpadOffered& o) {
    b.str(o.Label);
    b.str(o.Text);
    b.flag(o.Picked);
  });
  w.str(c.SaidOn.Ref);
  w.str(c.SaidOn.Title);
  w.str(c.SaidOn.ListedUnder);
  w.str(c.SaidOn.State);
  w.str(c.SaidOn.Summary);
  w.str(c.SaidOn.For);
  w.flag(c.SaidOn.LastClaim);
  w.strs(c.SaidOn.Siblings);
  w.str(c.Agent);
  w.str(c.AgentPurpose);
  w.list(c.Named, writeNear);
  w.str(c.Repeats);
  w.list(c.Next.PRs, [](memoBytes& b, const relatedwork::ScratchpadOpened& o) {
    b.str(o.Ref);
    b.str(o.State);
    b.dur(o.After);
  });
  w.str(c.Next.TaskEnd);
  w.dur(c.Next.TaskEndAfter);
  w.list(c.Later, [](memoBytes& b, const relatedwork::ScratchpadSaid& s) {
    b.str(s.Header);
    b.strs(s.Picked);
    b.str(s.Typed);
    b.dur(s.After);
  });
  w.flag(c.HasConversation);
}

void writeSource(memoBytes& w, const scratchpadSource& s) {
  w.str(s.Kind);
  w.str(s.Label);
  w.str(s.Session);
  w.str(s.ToolUseID);
  w.str(s.Task);
  w.str(s.PR);
  w.str(s.URL);
}

// Fails only when the test seam asks for it. Callers then end up with a key whose ok is false and
// work without the memo.
Result<std::string> memoSerialise(std::string_view part, memoBytes w) {
  if (memoSeamFails(part)) return Fail(Error(std::string(part) + ": cannot be serialised"));
  return w.take();
}

// Keeps rows used in build g or the one before: with g at 7, generations 6 and 7 stay and 5 goes.
// Adding to gen instead of subtracting from g avoids an unsigned wrap when g is 0.
template <class Map>
void sweep(Map& m, uint64_t g) {
  std::erase_if(m, [g](const auto& kv) { return kv.second.gen + 1 < g; });
}

// The row is returned as a copy because the caller uses it after the lock is released. Its stamp
// only moves forward, so a slow older build cannot make a row look staler than a newer build left
// it.
template <class Row>
std::optional<Row> lookup(std::map<scratchMemoKey, Row>& m, const scratchMemoKey& key, uint64_t gen) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  if (it->second.gen < gen) it->second.gen = gen;
  return it->second;
}

}  // namespace

void SetMemoSeamsForTesting(std::function<bool(std::string_view part)> fail) {
  memoSeamSlot().store(std::make_shared<const memoSeam>(std::move(fail)));
}

// ---- The memo ----

uint64_t scratchEntryMemo::begin() {
  std::lock_guard lock(mu);
  return ++gen;
}

// Sweeps by the number the build was given and not by the current gen, so a build that finishes
// late does not drop rows that a newer one has yet to ask for.
void scratchEntryMemo::end(uint64_t g) {
  std::lock_guard lock(mu);
  sweep(near, g);
  sweep(keep, g);
  sweep(hints, g);
  sweep(toks, g);
}

std::optional<scratchNearMemo> scratchEntryMemo::getNear(const scratchMemoKey& key, uint64_t g) {
  std::lock_guard lock(mu);
  return lookup(near, key, g);
}

std::optional<scratchKeepMemo> scratchEntryMemo::getKeep(const scratchMemoKey& key, uint64_t g) {
  std::lock_guard lock(mu);
  return lookup(keep, key, g);
}

// lookup has already copied the row, so moving the hints out leaves the stored ones intact.
std::optional<std::vector<std::string>> scratchEntryMemo::getHints(const scratchMemoKey& key, uint64_t g) {
  std::lock_guard lock(mu);
  std::optional<scratchHintsMemo> row = lookup(hints, key, g);
  if (!row) return std::nullopt;
  return std::move(row->hints);
}

// Misses are counted on the put, which follows a failed get. Two builds may miss on the same key
// at once; the later put then replaces the earlier row.
void scratchEntryMemo::putNear(const scratchMemoKey& key, scratchNearMemo row) {
  nearMisses.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mu);
  near.insert_or_assign(key, std::move(row));
}

void scratchEntryMemo::putKeep(const scratchMemoKey& key, scratchKeepMemo row) {
  keepMisses.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mu);
  keep.insert_or_assign(key, std::move(row));
}

void scratchEntryMemo::putHints(const scratchMemoKey& key, scratchHintsMemo row) {
  hintMisses.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mu);
  hints.insert_or_assign(key, std::move(row));
}

// Three separate loads, so a sum read while builds are running may mix different moments.
int64_t scratchEntryMemo::misses() const {
  return nearMisses.load(std::memory_order_relaxed) + keepMisses.load(std::memory_order_relaxed) +
         hintMisses.load(std::memory_order_relaxed);
}

scratchEntryMemo::sizes scratchEntryMemo::size() {
  std::lock_guard lock(mu);
  return {.near = near.size(), .keep = keep.size(), .hints = hints.size(), .toks = toks.size()};
}

// ---- The builder's parts ----

uint64_t scratchBuild::memoBegin() { return in.Memo ? in.Memo->begin() : 0; }

void scratchBuild::memoEnd(uint64_t g) {
  if (in.Memo) in.Memo->end(g);
}

// Hashes the board once per build and returns that result from then on. Tasks, PRs, sesOfNative
// and blocks must therefore be filled before the first key is asked for, since later changes to
// them would not reach the key.
scratchKey scratchBuild::memoContext() {
  if (!in.Memo) return {};
  if (!memoCtxDone) {
    // Set before the work, so a failed attempt is not repeated for each entry either.
    memoCtxDone = true;
    memoBytes w;
    w.reserve(256 * (in.Tasks.size() + in.PRs.size()));
    // The tasks in the key form of scratchKeyTasks, written without copying
    // the board: an open task's update time left out, and whether it is
    // being worked on now.
    w.list(in.Tasks, [this](memoBytes& b, const kesh::work::ScratchpadTask& t) {
      b.str(t.ID);
      b.str(t.Title);
      b.str(t.Summary);
      b.str(t.State);
      b.str(t.CreatedBySession);
      b.str(t.CreatedByAgent);
      b.time(t.CreatedAt);
      // Touching an open task leaves the key as it was, while an update to a closed one changes
      // it.
      b.time(t.Closed() ? t.UpdatedAt : Time{});
      // The key holds the yes or no and not now itself, so it changes when a task starts or stops
      // counting as worked on, not with each passing second.
      b.flag(scratchBeingWorked(t, now));
    });
    w.list(in.PRs, [](memoBytes& b, const scratchPR& pr) {
      b.str(pr.URL);
      b.str(pr.Number);
      b.str(pr.Title);
      b.str(pr.State);
      b.time(pr.ChangedAt);
      b.time(pr.OpenedAt);
      b.strs(pr.OpenedBy);
    });
    // The builder's maps are unordered: written in key order.
    std::vector<std::pair<std::string_view, const std::vector<std::string_view>*>> ses;
    for (const auto& [native, list] : sesOfNative) ses.emplace_back(native, &list);
    // The native names are unique map keys, so the comparison never gets as far as the pointers,
    // whose order would differ between runs.
    std::sort(ses.begin(), ses.end());
    w.num(static_cast<int64_t>(ses.size()));
    for (const auto& [native, list] : ses) {
      w.str(native);
      w.num(static_cast<int64_t>(list->size()));
      for (std::string_view s : *list) w.str(s);
    }
    std::vector<std::pair<std::string_view, int64_t>> blocked(blocks.begin(), blocks.end());
    std::sort(blocked.begin(), blocked.end());
    w.num(static_cast<int64_t>(blocked.size()));
    for (const auto& [task, n] : blocked) {
      w.str(task);
      w.num(n);
    }
    Result<std::string> bytes = memoSerialise("context", std::move(w));
    memoCtxOK = bytes.has_value();
    if (memoCtxOK) memoCtx = Sha256(*bytes);
  }
  return {.key = memoCtx, .ok = memoCtxOK};
}

// A result with ok false tells the caller to compute and store nothing. That is the answer without
// a memo, after a failed board hash, or when the value itself could not be written.
scratchKey scratchBuild::memoKey(std::string_view part, const Result<std::string>& value) {
  if (!in.Memo) return {};
  const scratchKey ctx = memoContext();
  if (!ctx.ok || !value) return {};
  Sha256Hasher h;
  h.Update(part);
  h.Update(std::string_view(reinterpret_cast<const char*>(ctx.key.data()), ctx.key.size()));
  h.Update(*value);
  return {.key = h.Final(), .ok = true};
}

// The candidate is built on a hit too, because the key is made from it. What a hit saves is
// nearFor, the judge's input text and the two hash steps.
scratchBuild::judgeInputs scratchBuild::judgeInput(const scratchpadEntry& e) {
  judgeInputs out;
  out.candidate = candidate(e);
  scratchKey key;
  if (in.Memo) {
    memoBytes w;
    writeCandidate(w, out.candidate);
    // nearFor receives the whole entry and not just the candidate, so the source and the time go
    // into the key as well.
    writeSource(w, e.Source);
    w.time(e.at);
    key = memoKey("near", memoSerialise("near", std::move(w)));
  }
  if (key.ok) {
    if (std::optional<scratchNearMemo> row = in.Memo->getNear(key.key, memoGen)) {
      out.near = std::move(row->near);
      out.input = std::move(row->input);
      out.key0 = std::move(row->key0);
      out.sha = std::move(row->sha);
      return out;
    }
  }
  out.near = nearFor(e);
  out.input = relatedwork::ScratchpadInput(out.candidate, out.near);
  out.key0 = relatedwork::ScratchpadHashKey(out.input);
  out.sha = Sha256Hex(out.key0);
  if (key.ok) {
    in.Memo->putNear(key.key, {.gen = memoGen, .near = out.near, .input = out.input, .key0 = out.key0, .sha = out.sha});
  }
  return out;
}

scratchKeepOutcome scratchBuild::keepScan(const scratchpadEntry& e, std::string_view text, std::string_view native,
                                          std::string_view agent, Time at) {
  scratchKey key;
  if (in.Memo) {
    memoBytes w;
    w.str(text);
    w.str(native);
    w.str(agent);
    w.time(at);
    // These are the entry's own fields that the key covers, though keepPromiseScan is handed all
    // of e. If the scan comes to depend on another field, add it here, or a changed entry would
    // get an old outcome.
    w.str(e.Source.Task);
    w.str(e.Source.PR);
    w.str(e.Source.URL);
    key = memoKey("keep", memoSerialise("keep", std::move(w)));
  }
  if (key.ok) {
    if (std::optional<scratchKeepMemo> row = in.Memo->getKeep(key.key, memoGen)) return row->out;
  }
  scratchKeepOutcome out = keepPromiseScan(e, text, native, agent, at);
  if (key.ok) in.Memo->putKeep(key.key, {.gen = memoGen, .out = out});
  return out;
}

std::vector<std::string> scratchBuild::hintsFor(std::string_view words, std::string_view typed,
                                                std::string_view own) {
  // Past this point the key is hashed here and not by memoKey, so hints are still remembered when
  // the board could not be serialised.
  if (!in.Memo) return looseHints(words, typed, own);
  // Hints depend on the three texts alone: no board context.
  Sha256Hasher h;
  for (std::string_view part : {std::string_view("hints"), words, typed, own}) {
    h.Update(part);
    // The zero byte ends each text, so "ab" with "" and "a" with "b" hash differently. The length
    // has to be given, since a view made from the bare literal would be empty.
    h.Update(std::string_view("\0", 1));
  }
  const scratchMemoKey key = h.Final();
  if (std::optional<std::vector<std::string>> got = in.Memo->getHints(key, memoGen)) return std::move(*got);
  std::vector<std::string> hints = looseHints(words, typed, own);
  in.Memo->putHints(key, {.gen = memoGen, .hints = hints});
  return hints;
}

}  // namespace kesh::topics::scratchpad
