// The memo book, the engine's file stamps and the reach of the marks not
// yet built.
#include <deque>

#include "base/path.h"
#include "engine/catalog.h"
#include "engine/engine.h"
#include "engine/memo_book.h"
#include "engine/tables.h"

namespace kesh::engine {
namespace {

// Adds names not yet seen and closes them over the derived edges.
class Reach {
 public:
  // catalog is borrowed and outlives the reach.
  explicit Reach(const Catalog& catalog) : catalog_(catalog) {}
  void Add(std::string_view name) {
    // The insert into seen_ decides whether a name is queued, so each name enters the queue at
    // most once. That is what ends Close when the derived edges form a cycle.
    if (seen_.insert(std::string(name)).second) queue_.emplace_back(name);
  }
  // Walks breadth first from the added names and returns them together with everything reached.
  // The set is moved out at the end, so a reach is good for one Close.
  std::set<std::string, std::less<>> Close() {
    while (!queue_.empty()) {
      // The name is moved into a local before the pop destroys the front element, since it is
      // still needed for the lookup while Add appends to the same queue.
      std::string name = std::move(queue_.front());
      queue_.pop_front();
      for (std::string_view d : catalog_.DerivedFromOf(name)) Add(d);
    }
    return std::move(seen_);
  }

 private:
  const Catalog& catalog_;
  std::set<std::string, std::less<>> seen_;
  std::deque<std::string> queue_;
};

// The names of `now` whose stamp differs from the base's or that the base
// lacks (every name without a base).
std::vector<std::string> MovedNames(const Stamps& now, const std::optional<Stamps>& base) {
  std::vector<std::string> out;
  for (const auto& [name, stamp] : now) {
    if (!base) {
      out.push_back(name);
      continue;
    }
    auto it = base->find(name);
    if (it == base->end() || it->second != stamp) out.push_back(name);
  }
  return out;
}

}  // namespace

// An empty function withdraws the name, and KeysLocked then leaves that input out.
void MemoBook::SetKey(std::string_view name, std::function<uint64_t()> key) {
  MutexLock lock(mu_);
  if (key) {
    keys_[std::string(name)] = std::move(key);
  } else {
    keys_.erase(std::string(name));
  }
}

// The registered functions run with the caller's lock held. A declared key input with no function
// is absent from the result and does not get a zero stamp.
Stamps MemoBook::KeysLocked() const {
  Stamps out;
  for (const MemoInput& in : catalog_.MemoInputs()) {
    if (in.kind != MemoKind::kKey) continue;
    auto it = keys_.find(in.name);
    if (it == keys_.end()) continue;
    out[std::string(in.name)] = it->second();
  }
  return out;
}

// Returns nullopt when there is no state directory, which differs from an empty map: a directory
// exists but no file input has a stamp function.
std::optional<Stamps> EngineMarks::FileStamps() {
  const std::string& dir = e_.StateDir();
  if (dir.empty()) return std::nullopt;
  Stamps out;
  for (const MemoInput& in : e_.Features().MemoInputs()) {
    if (in.kind != MemoKind::kFile || in.stamp == nullptr || !*in.stamp) continue;
    out[std::string(in.name)] = (*in.stamp)(e_, dir);
  }
  return out;
}

// Compares with the base, then replaces it, so a move is reported once. With base {a:1, b:2} and
// now {a:1, b:3}, b's topics come back, and a second call with the same stamps returns nothing.
// The first call only sets the base. A topic fed by two moved inputs appears twice.
std::vector<std::string> MemoBook::MarksLocked(const Stamps& stamps) {
  Stamps now = KeysLocked();
  for (const auto& [name, stamp] : stamps) now[name] = stamp;
  if (!base_) {
    base_ = std::move(now);
    return {};
  }
  std::vector<std::string> out;
  for (const std::string& name : MovedNames(now, base_)) {
    auto it = catalog_.MemoTopicsOf().find(name);
    if (it == catalog_.MemoTopicsOf().end()) continue;
    for (std::string_view t : it->second) out.emplace_back(t);
  }
  // Replaced only after the loop, since MovedNames reads both the old base and now.
  base_ = std::move(now);
  return out;
}

std::vector<std::string> MemoBook::Marks(const Stamps& stamps) {
  MutexLock lock(mu_);
  return MarksLocked(stamps);
}

// Takes the stamps into the base without reporting topics. Key inputs are not refreshed when a
// base already exists.
void MemoBook::Adopt(const Stamps& stamps) {
  MutexLock lock(mu_);
  // Seeding with the current keys matters because a base holding only the given stamps would make
  // every key input count as moved at the next comparison.
  if (!base_) base_ = KeysLocked();
  for (const auto& [name, stamp] : stamps) {
    auto it = base_->find(name);
    const MemoInput* in = catalog_.MemoInputOf(name);
    // For such an input a changed stamp is not taken as given: the entry gets SpoolUnsettled(),
    // and later comparisons run against that value.
    if (in && in->settles_later && it != base_->end() && it->second != stamp) {
      it->second = SpoolUnsettled();
      continue;
    }
    (*base_)[name] = stamp;
  }
}

void MemoBook::SetBaseEntryLocked(std::string_view name, uint64_t stamp) {
  if (!base_) base_.emplace();
  (*base_)[std::string(name)] = stamp;
}

// Only asks and leaves the base as it was, so a later Marks still reports the same move. Without a
// base the answer here is false, although MovedNames would list every name.
bool EngineMarks::PendingMarks(const Stamps& stamps) {
  if (doors_.InteractiveWaiting()) return true;
  if (e_.Journal().Pending()) return true;
  return e_.WithLock([&] {
    memo_.AssertHeld();  // WithLock holds the engine's mu_
    if (!memo_.BaseLocked()) return false;
    Stamps now = memo_.KeysLocked();
    for (const auto& [name, stamp] : stamps) now[name] = stamp;
    return !MovedNames(now, memo_.BaseLocked()).empty();
  });
}

std::set<std::string, std::less<>> EngineMarks::MarksSinceBuild() {
  // The tail pass comes first so that the outstanding names are read after it.
  e_.Tail().Pass();
  Reach reach(catalog_);
  for (const std::string& name : e_.Journal().OutstandingNames()) reach.Add(name);
  {
    for (const std::string& t : doors_.InteractiveNow()) reach.Add(t);
  }
  Stamps now;
  std::optional<Stamps> base;
  {
    // Keys and base are copied under one hold of the lock so they belong to the same moment. The
    // file stamps are taken after it is released.
    e_.WithLock([&] {
      memo_.AssertHeld();  // WithLock holds the engine's mu_
      now = memo_.KeysLocked();
      base = memo_.BaseLocked();
    });
  }
  if (std::optional<Stamps> files = FileStamps()) {
    for (const auto& [name, stamp] : *files) now[name] = stamp;
  }
  // Unlike PendingMarks, a missing base here makes every current input count as moved.
  for (const std::string& name : MovedNames(now, base)) {
    auto it = e_.Features().MemoTopicsOf().find(name);
    if (it == e_.Features().MemoTopicsOf().end()) continue;
    for (std::string_view t : it->second) reach.Add(t);
  }
  return reach.Close();
}

std::set<std::string, std::less<>> EngineMarks::PaidReach() {
  Reach reach(catalog_);
  for (const std::string& name : e_.Journal().PaidNames()) reach.Add(name);
  return reach.Close();
}

}  // namespace kesh::engine
