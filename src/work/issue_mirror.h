#pragma once
// The issue mirror's store inside work.db: per repository whether it is
// mirrored and to which GitHub repository (its target), per target the
// state of its polls, shared by every repository that points at it. The
// records the mirror sync, the work tool and the readers exchange with the
// store, and IssueMirror, the one door to those tables, implemented by the
// work store's SQLite.
//
// Every write is one work-store transaction that leaves a journal row only
// when it changed a row. Readers answer "none" for a table an older file
// opened read-only does not have.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

// A stored stamp as a time: empty, NULL or unreadable text is the zero time.
Time unstampOrZero(std::string_view text);

// One repository's recorded mirror setting.
struct MirrorSwitch {
  std::string Key;           // repository key
  std::string Store;         // "github", or empty when not mirrored
  std::string TargetKey;     // the target's repository key
  std::string FileReason;    // why the setting cannot be followed; empty when it can
  std::string MainCheckout;  // the folder of the main checkout as last seen
  friend bool operator==(const MirrorSwitch&, const MirrorSwitch&) = default;
};

// A switch with its target's poll state. A target without a row reads gate
// "pending", empty texts, zero cursors and times.
struct MirrorRepo : MirrorSwitch {
  Time ReadAt;
  std::string GateReason;  // empty: passed; "pending" until decided; else the refusal's word
  Time GatedAt;
  std::string ETag;
  std::string Since;
  int64_t SinceCursor = 0;
  Time PolledAt;
  Time FullReadAt;
  int64_t FullCursor = 0;
  std::string PollError;
  Time PollErrorAt;
  // Worked out on every read, never stored: mirrored to GitHub, with a
  // target, no file reason and a passed gate.
  bool On = false;
  friend bool operator==(const MirrorRepo&, const MirrorRepo&) = default;
};

// A change of a target's poll state: an absent field leaves its column; a
// present zero time is stored as NULL.
struct MirrorPoll {
  std::optional<std::string> GateReason;
  std::optional<Time> GatedAt;
  std::optional<std::string> ETag;
  std::optional<std::string> Since;
  std::optional<int64_t> SinceCursor;
  std::optional<int64_t> FullCursor;
  std::optional<Time> PolledAt;
  std::optional<Time> FullReadAt;
  std::optional<std::string> Error;  // poll_error
  std::optional<Time> ErrorAt;       // poll_error_at
};

class IssueMirror {
 public:
  virtual ~IssueMirror() = default;

  // Records a repository scan's switch; whether a row was written. Nothing
  // is written for a switch as stored, nor for a first one that is neither
  // mirrored nor refused. A switch that changed since it was read is left
  // as the other writer put it. Errors: "work: a mirror switch with no
  // repository"; "work: recording the mirror switch: %w".
  [[nodiscard]] virtual Result<bool> RecordMirrorSwitch(const Context& ctx, Time at, const MirrorSwitch& sw) = 0;
  // Sets the present fields of a target's poll state. A gate decision is
  // written only while the gate read just before still stands, and always
  // rewrites gated_at. Error: "work: recording the mirror poll: %w".
  [[nodiscard]] virtual Status RecordMirrorPoll(const Context& ctx, std::string_view target,
                                                const MirrorPoll& poll) = 0;
  // Every switch by repository key, only the On ones when asked. Error:
  // "work: reading the mirror switches: %w".
  [[nodiscard]] virtual Result<std::vector<work::MirrorRepo>> MirrorRepos(const Context& ctx, bool onlyOn) = 0;
  // The repository's switch; nothing without one. Error: "work: reading
  // the mirror switch: %w".
  [[nodiscard]] virtual Result<std::optional<work::MirrorRepo>> MirrorRepo(const Context& ctx,
                                                                           std::string_view repository) = 0;
  // One row per target some GitHub switch without a file reason points
  // at, by target key, carrying the main checkout of the switch that is the
  // target itself.
  [[nodiscard]] virtual Result<std::vector<work::MirrorRepo>> MirrorTargets(const Context& ctx) = 0;
};

// The target key of the repository's switch when it is "github" and may
// file, whatever its target's gate says; empty for a blank repository, no
// switch or no table. Error: "work: reading the mirror switch: %w".
[[nodiscard]] Result<std::string> mirrorTargetTx(store::Db& q, std::string_view repository);

}  // namespace kesh::work
