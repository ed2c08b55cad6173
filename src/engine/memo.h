#pragma once
// Memo stamps: 64-bit stamps of the state that writes no journal row (engine
// memos that timed passes refresh, files in the state folder and in the
// owner's checkouts). The engine keeps the stamps of the last build as its
// memo base; a wake compares the current stamps with it and marks the
// topics of every input whose stamp moved (MemoBook::MarksLocked).
//
// The stamp functions here are pure but for the file-system reads they make
// and never fail: a missing or unreadable file or folder gives 0 (or is left
// out). CheckoutRoots carries its own leaf mutex and is safe for concurrent
// use.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/hash.h"
#include "base/json_record.h"
#include "base/sync/mutex.h"
#include "base/time.h"
#include "engine/rules/rulebook.h"  // FileStamp

namespace kesh::wire {
struct OutputScan;
}
namespace kesh::registry {
struct State;
}

namespace kesh::engine {

// Memo input name → stamp.
using Stamps = std::map<std::string, uint64_t, std::less<>>;

// Feeds values into one stamp: an error by its text, anything else by its
// JSON encoding (a value that cannot be encoded by the encoding's failure
// text), each followed by a zero byte.
class StampHasher {
 public:
  template <class T>
  StampHasher& Add(const T& v) {
    if constexpr (std::is_same_v<T, Error>) {
      Feed(v.text());
    } else if constexpr (std::is_same_v<T, std::optional<Error>>) {
      if (v) {
        Feed(v->text());
      } else {
        Feed("null");
      }
    } else {
      Result<std::string> enc = json::Encode(v);
      Feed(enc ? *enc : enc.error().text());
    }
    return *this;
  }
  uint64_t Sum() const { return h_.Sum(); }

 private:
  void Feed(std::string_view bytes) {
    h_.Update(bytes);
    h_.Update(std::string_view("\0", 1));
  }
  Fnv1a64Hasher h_;
};

// The engine's stamp of a list of values: equal contents give equal stamps
// however they were built.
template <class... T>
uint64_t HashOf(const T&... values) {
  StampHasher h;
  (h.Add(values), ...);
  return h.Sum();
}

// What the engine reads of the background drawing's progress record
// (<state>/drawing.json).
struct DrawingProgress {
  int64_t PID = 0;
  Time Started{};
  std::optional<Time> Finished;
};
// Reads the progress record; whether the process it names is alive
// (hooks::AliveAt of its pid and start), false once it finished. None and
// false with no state folder or no readable record.
std::optional<DrawingProgress> ReadDrawingProgress(const std::string& state_dir);
std::pair<std::optional<DrawingProgress>, bool> DrawingRead(const std::string& state_dir);
// 0 when drawing.json cannot be examined; otherwise moves with the file and
// with the drawing process ending.
uint64_t DrawingStamp(const std::string& state_dir);

// The checkout root of a working folder.
struct CheckoutRoot {
  bool scratch = false;  // temporary or scratch (outputs::IsScratch)
  std::string root;      // nearest folder at or above with a .git entry; "" for none
  bool operator==(const CheckoutRoot&) const = default;
};
// Looks at the folder itself and at most seven parents.
CheckoutRoot ResolveCheckoutRoot(const std::string& folder);

// The memo of checkout roots by working folder; entries are never removed.
// Safe for concurrent use; mu() is a leaf under which only file information
// is read.
class CheckoutRoots {
 public:
  // The folder's root, resolved again when the cached one has no root or
  // its .git vanished. Caller holds mu().
  CheckoutRoot CurrentLocked(const std::string& folder) KESH_REQUIRES(mu_);
  // Whether an entry for the folder is cached and scratch. Caller holds
  // mu().
  bool CachedScratchLocked(const std::string& folder) const KESH_REQUIRES(mu_);
  // Takes mu() around CurrentLocked.
  std::string RootOf(const std::string& folder);
  Mutex& mu() KESH_RETURN_CAPABILITY(mu_) { return mu_; }

 private:
  Mutex mu_;
  std::map<std::string, CheckoutRoot, std::less<>> by_cwd_ KESH_GUARDED_BY(mu_);
};

// The stamp of the sessions' checkouts: each non-scratch working folder and
// its root, their .git entries, their .kesh/agent.toml and .claude/agents
// entries, and <home>/.claude/agents when home is known. 0 for no state.
uint64_t CheckoutsStamp(const registry::State* st, CheckoutRoots& roots, const std::string& home);

// The output scan summary without its Since time.
uint64_t OutScanKey(const wire::OutputScan& scan);

}  // namespace kesh::engine
