// The engine's memo stamps and the reach of the marks not yet built.
#include <deque>

#include "base/path.h"
#include "engine/catalog.h"
#include "engine/engine.h"
#include "engine/tables.h"

namespace kesh::engine {
namespace {

// Adds names not yet seen and closes them over the derived edges.
class Reach {
 public:
  // catalog is borrowed and outlives the reach.
  explicit Reach(const Catalog& catalog) : catalog_(catalog) {}
  void Add(std::string_view name) {
    if (seen_.insert(std::string(name)).second) queue_.emplace_back(name);
  }
  std::set<std::string, std::less<>> Close() {
    while (!queue_.empty()) {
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

void Engine::SetMemoKey(std::string_view name, std::function<uint64_t()> key) {
  std::lock_guard lock(mu_);
  if (key) {
    memo_keys_[std::string(name)] = std::move(key);
  } else {
    memo_keys_.erase(std::string(name));
  }
}

Stamps Engine::MemoKeysLocked() const {
  Stamps out;
  for (const MemoInput& in : catalog_->MemoInputs()) {
    if (in.kind != MemoKind::kKey) continue;
    auto it = memo_keys_.find(in.name);
    if (it == memo_keys_.end()) continue;
    out[std::string(in.name)] = it->second();
  }
  return out;
}

std::optional<Stamps> Engine::FileStamps() {
  const std::string& dir = cfg_.StateDir;
  if (dir.empty()) return std::nullopt;
  Stamps out;
  for (const MemoInput& in : catalog_->MemoInputs()) {
    if (in.kind != MemoKind::kFile || in.stamp == nullptr || !*in.stamp) continue;
    out[std::string(in.name)] = (*in.stamp)(*this, dir);
  }
  return out;
}

std::vector<std::string> Engine::MemoMarksLocked(const Stamps& stamps) {
  Stamps now = MemoKeysLocked();
  for (const auto& [name, stamp] : stamps) now[name] = stamp;
  if (!memo_base_) {
    memo_base_ = std::move(now);
    return {};
  }
  std::vector<std::string> out;
  for (const std::string& name : MovedNames(now, memo_base_)) {
    auto it = catalog_->MemoTopicsOf().find(name);
    if (it == catalog_->MemoTopicsOf().end()) continue;
    for (std::string_view t : it->second) out.emplace_back(t);
  }
  memo_base_ = std::move(now);
  return out;
}

std::vector<std::string> Engine::MemoMarks(const Stamps& stamps) {
  std::lock_guard lock(mu_);
  return MemoMarksLocked(stamps);
}

void Engine::AdoptStamps(const Stamps& stamps) {
  std::lock_guard lock(mu_);
  if (!memo_base_) memo_base_ = MemoKeysLocked();
  for (const auto& [name, stamp] : stamps) {
    auto it = memo_base_->find(name);
    const MemoInput* in = catalog_->MemoInputOf(name);
    if (in && in->settles_later && it != memo_base_->end() && it->second != stamp) {
      it->second = SpoolUnsettled();
      continue;
    }
    (*memo_base_)[name] = stamp;
  }
}

void Engine::SetMemoBaseEntryLocked(std::string_view name, uint64_t stamp) {
  if (!memo_base_) memo_base_.emplace();
  (*memo_base_)[std::string(name)] = stamp;
}

bool Engine::PendingMarks(const Stamps& stamps) {
  if (InteractiveWaiting()) return true;
  if (jtail_->Pending()) return true;
  std::lock_guard lock(mu_);
  if (!memo_base_) return false;
  Stamps now = MemoKeysLocked();
  for (const auto& [name, stamp] : stamps) now[name] = stamp;
  return !MovedNames(now, memo_base_).empty();
}

std::set<std::string, std::less<>> Engine::MarksSinceBuild() {
  TailJournal();
  Reach reach(*catalog_);
  for (const std::string& name : jtail_->OutstandingNames()) reach.Add(name);
  {
    std::lock_guard lock(imarks_mu_);
    for (const std::string& t : imarks_) reach.Add(t);
  }
  Stamps now;
  std::optional<Stamps> base;
  {
    std::lock_guard lock(mu_);
    now = MemoKeysLocked();
    base = memo_base_;
  }
  if (std::optional<Stamps> files = FileStamps()) {
    for (const auto& [name, stamp] : *files) now[name] = stamp;
  }
  for (const std::string& name : MovedNames(now, base)) {
    auto it = catalog_->MemoTopicsOf().find(name);
    if (it == catalog_->MemoTopicsOf().end()) continue;
    for (std::string_view t : it->second) reach.Add(t);
  }
  return reach.Close();
}

std::set<std::string, std::less<>> Engine::PaidReach() {
  Reach reach(*catalog_);
  for (const std::string& name : jtail_->PaidNames()) reach.Add(name);
  return reach.Close();
}

}  // namespace kesh::engine
