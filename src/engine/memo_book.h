#pragma once
// The engine's memo book: the keys of the in-memory memo inputs that
// features register, and the memo base (the stamps of the last build) that
// a wake compares the current stamps with to mark the topics of every input
// whose stamp moved.
//
// Owned by the engine. Methods whose names end in Locked expect the
// engine's main mutex held; the others take it. The registered key
// functions run with it held and must not take it.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync/mutex.h"
#include "engine/memo.h"

namespace kesh::engine {

class Catalog;

class MemoBook {
 public:
  // Both borrowed: the catalog and the engine's main mutex outlive the book.
  MemoBook(const Catalog& catalog, Mutex& mu) : catalog_(catalog), mu_(mu) {}
  MemoBook(const MemoBook&) = delete;
  MemoBook& operator=(const MemoBook&) = delete;
  // Tells the analysis the engine, which holds its mu_, holds the book's.
  void AssertHeld() const KESH_ASSERT_CAPABILITY(mu_) { mu_.AssertHeld(); }

  // Registers the key of one in-memory memo input (a name of MemoInputs of
  // kind key); an empty function removes it. Inputs whose feature is not in
  // this program have no key and are left out.
  void SetKey(std::string_view name, std::function<uint64_t()> key);
  // The key of every registered memo input, in table order.
  Stamps KeysLocked() const KESH_REQUIRES(mu_);
  // The topics of every input whose stamp (memo keys with `stamps` set into
  // them) moved since the base, which becomes those stamps; nothing the
  // first time, which only sets the base.
  std::vector<std::string> MarksLocked(const Stamps& stamps) KESH_REQUIRES(mu_);
  std::vector<std::string> Marks(const Stamps& stamps);
  // After a full build or a reconciliation, with the file stamps read just
  // before it. The stamp of an input that settles later and moved against
  // the base is stored as SpoolUnsettled, so the next wake rebuilds its
  // topics.
  void Adopt(const Stamps& stamps);
  // The base (none until first set) and its setters, for the full build
  // and the features' own assemblies.
  const std::optional<Stamps>& BaseLocked() const KESH_REQUIRES(mu_) { return base_; }
  void SetBaseLocked(Stamps base) KESH_REQUIRES(mu_) { base_ = std::move(base); }
  void SetBaseEntryLocked(std::string_view name, uint64_t stamp) KESH_REQUIRES(mu_);

 private:
  const Catalog& catalog_;
  Mutex& mu_;
  std::map<std::string, std::function<uint64_t()>, std::less<>> keys_ KESH_GUARDED_BY(mu_);
  std::optional<Stamps> base_ KESH_GUARDED_BY(mu_);
};

}  // namespace kesh::engine
