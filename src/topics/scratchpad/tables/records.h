#pragma once
// The records of the Scratchpad's tables in registry.db: its marks, items,
// seen marks and model judgements, and the constants that govern them. The
// operations are those of ScratchpadTables (tables.h). Plain values; Holds
// is a pure function.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "registry/owner_words.h"

namespace kesh::topics::scratchpad {

// ---- Scratchpad marks, items and seen marks ----

// A mark on one item of one repository's board; one per (RepoKey,
// Fingerprint). Kind is "kept", "dismissed" or "pinned".
struct ScratchpadMark {
  std::string Fingerprint;
  std::string RepoKey;
  std::string Kind;
  Time At;
  std::string By;
  std::string Words;
  std::string CheckVersion;
  std::string EndsKind;  // a pin's end (pins.h); empty for none
  std::string EndsRef;
  std::string EndsDate;
  std::string AgentID;
  std::string SessionID;
  friend bool operator==(const ScratchpadMark&, const ScratchpadMark&) = default;

  // A pin always holds; a keep or a dismissal only while the item's check
  // version is the one it was made under.
  bool Holds(std::string_view check_version) const {
    return Kind == "pinned" || CheckVersion == check_version;
  }
};
// Its JSON form, which the Scratchpad's inputs key is written from.
KESH_JSON_RECORD(ScratchpadMark,
    KESH_F(Fingerprint, "fingerprint"),
    KESH_F(RepoKey, "repo_key"),
    KESH_F(Kind, "kind"),
    KESH_F(At, "at", json::kTimeNano),
    KESH_F(By, "by"),
    KESH_F(Words, "words"),
    KESH_F(CheckVersion, "check_version"),
    KESH_F(EndsKind, "ends_kind"),
    KESH_F(EndsRef, "ends_ref"),
    KESH_F(EndsDate, "ends_date"),
    KESH_F(AgentID, "agent_id"),
    KESH_F(SessionID, "session_id"));

// One item the Scratchpad showed for a repository.
struct ScratchpadItem {
  std::string Fingerprint;
  std::string RepoKey;
  // Kinds beginning "quiet:" and the kind "kept" restart FirstSeen when an
  // item moves out of quiet or into kept.
  std::string Kind;
  Time FirstSeen;
  Time LastSeen;
  Time LeftAt;  // zero while the item is current
  std::string CheckVersion;
  std::string Headline;
  friend bool operator==(const ScratchpadItem&, const ScratchpadItem&) = default;
};
// Its JSON form, which the Scratchpad's inputs key is written from.
KESH_JSON_RECORD(ScratchpadItem,
    KESH_F(Fingerprint, "fingerprint"),
    KESH_F(RepoKey, "repo_key"),
    KESH_F(Kind, "kind"),
    KESH_F(FirstSeen, "first_seen", json::kTimeNano),
    KESH_F(LastSeen, "last_seen", json::kTimeNano),
    KESH_F(LeftAt, "left_at", json::kTimeNano),
    KESH_F(CheckVersion, "check_version"),
    KESH_F(Headline, "headline"));

// What a seen mark's write did: whether it moved, and the time now stored.
struct SeenMove {
  bool moved = false;
  Time stored;
  friend bool operator==(const SeenMove&, const SeenMove&) = default;
};

// ---- Scratchpad judgements ----

inline constexpr Duration ScratchJudgeWindow = 24 * kHour;
inline constexpr Duration ScratchJudgeRetention = 30 * 24 * kHour;

// One judgement of one input, keyed by InputSHA. A reservation is a row with
// Failed set and Reason "pending".
struct ScratchpadJudgement {
  std::string InputSHA;
  std::string RepoKey;
  std::string Fingerprint;
  std::string Day;  // the caller's date, YYYY-MM-DD: text order is date order
  Time At;
  std::string Model;
  std::string Kind;
  std::string Task;
  std::string KeptBy;
  std::string Confidence;
  bool NotWorth = false;
  bool Failed = false;
  std::string Reason;
  bool FirstBuild = false;
  std::string Sentence;
  std::string Instructions;
  std::string Acts;
  friend bool operator==(const ScratchpadJudgement&, const ScratchpadJudgement&) = default;
};
// Its JSON form, which the Scratchpad's judgements key is written from.
KESH_JSON_RECORD(ScratchpadJudgement,
    KESH_F(InputSHA, "input_sha"),
    KESH_F(RepoKey, "repo_key"),
    KESH_F(Fingerprint, "fingerprint"),
    KESH_F(Day, "day"),
    KESH_F(At, "at", json::kTimeNano),
    KESH_F(Model, "model"),
    KESH_F(Kind, "kind"),
    KESH_F(Task, "task"),
    KESH_F(KeptBy, "kept_by"),
    KESH_F(Confidence, "confidence"),
    KESH_F(NotWorth, "not_worth"),
    KESH_F(Failed, "failed"),
    KESH_F(Reason, "reason"),
    KESH_F(FirstBuild, "first_build"),
    KESH_F(Sentence, "sentence"),
    KESH_F(Instructions, "instructions"),
    KESH_F(Acts, "acts"));

// A repository's first-build bound: at most Cap first-build reservations at
// or after Since. Cap 0 is no bound.
struct RepoBound {
  Time Since;
  int64_t Cap = 0;
};

enum class JudgeTake : int {
  JudgeTaken = 0,   // reserved: run the judge, then finish or release
  JudgeKnown = 1,   // judged already, or failed or pending on this day or later
  JudgeCapped = 2,  // the daily cap or the repository's bound is spent
};

}  // namespace kesh::topics::scratchpad
