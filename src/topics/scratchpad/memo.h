#pragma once
// The entry memo: per repository, what page builds computed for its items
// and may serve again while what the value depends on has not moved (the
// near items and model input of a line, a promise scan's outcome, an
// answer's hints, and the token rows of scratchMatchMemo). Every row is
// keyed by a digest of all its value depends on; rows not used by the
// current build or the one before are swept when a build ends. Held only
// in memory.
//
// Safe for concurrent use: mu (scratchMatchMemo's) guards gen and the
// tables and is held for one lookup, store, generation step or sweep,
// never while a value is computed; the miss counters are atomic. Lists
// handed out are copies.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relatedwork/scratchpad_input.h"
#include "topics/scratchpad/promises.h"
#include "topics/scratchpad/tokens.h"

namespace kesh::topics::scratchpad {

using scratchMemoKey = std::array<uint8_t, 32>;

struct scratchNearMemo {
  uint64_t gen = 0;  // the last build generation that used it
  std::vector<relatedwork::ScratchpadNear> near;
  std::string input;  // the rendered model input
  std::string key0;   // the text whose digest names the judgement
  std::string sha;    // SHA-256 of key0, 64 lower-case hex digits
};

struct scratchKeepMemo {
  uint64_t gen = 0;
  scratchKeepOutcome out;
};

struct scratchHintsMemo {
  uint64_t gen = 0;
  std::vector<std::string> hints;
};

struct scratchEntryMemo : scratchMatchMemo {
  // The next build's generation.
  uint64_t begin();
  // The sweep after build g: rows last used before build g − 1 go.
  void end(uint64_t g);
  // A row found is raised to gen when lower.
  std::optional<scratchNearMemo> getNear(const scratchMemoKey& key, uint64_t gen);
  std::optional<scratchKeepMemo> getKeep(const scratchMemoKey& key, uint64_t gen);
  std::optional<std::vector<std::string>> getHints(const scratchMemoKey& key, uint64_t gen);
  // Each store counts one miss, then stores the row (replacing any).
  void putNear(const scratchMemoKey& key, scratchNearMemo row);
  void putKeep(const scratchMemoKey& key, scratchKeepMemo row);
  void putHints(const scratchMemoKey& key, scratchHintsMemo row);
  // The near, keep and hints misses so far.
  int64_t misses() const;

  struct sizes {
    size_t near = 0, keep = 0, hints = 0, toks = 0;
  };
  sizes size();

  uint64_t gen = 0;                             // guarded by mu
  std::map<scratchMemoKey, scratchNearMemo> near;    // guarded by mu
  std::map<scratchMemoKey, scratchKeepMemo> keep;    // guarded by mu
  std::map<scratchMemoKey, scratchHintsMemo> hints;  // guarded by mu
  std::atomic<int64_t> nearMisses{0};
  std::atomic<int64_t> keepMisses{0};
  std::atomic<int64_t> hintMisses{0};
};

// Tests: when set, the serialisation of a memo part ("context", "near" or
// "keep") it accepts fails. Set before any build runs; empty clears it.
void SetMemoSeamsForTesting(std::function<bool(std::string_view part)> fail);

}  // namespace kesh::topics::scratchpad
