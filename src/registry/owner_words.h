#pragma once
// The records of the registry's side tables for the owner's words and the
// Scratchpad: the owner's answers and typed words as the transcript reader
// finds them, the Scratchpad's marks, items and model judgements, and the
// constants that govern them. The operations are those of a Registry's
// parts (owner_words_tables.h, scratchpad_tables.h). Plain values; Holds is
// a pure function.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"

namespace kesh::registry {

// ---- The owner's words ----

// How long typed words are kept: writers pass now minus this as the keep
// time of AddOwnerStatements.
inline constexpr Duration OwnerStatementKeep = 30 * 24 * kHour;

// One option a question offered, stored as {"label", "text", "picked"}
// with text left out when empty and picked when false.
struct OfferedOption {
  std::string Label;
  std::string Text;
  bool Picked = false;
  friend bool operator==(const OfferedOption&, const OfferedOption&) = default;
};
KESH_JSON_RECORD(OfferedOption,
    KESH_F(Label, "label"),
    KESH_F(Text, "text", json::kOmitEmpty),
    KESH_F(Picked, "picked", json::kOmitEmpty));

// The owner's answer to one question of one question-tool call; keyed by
// (SessionID, ToolUseID, Index).
struct OwnerAnswerRow {
  std::string SessionID;
  std::string ToolUseID;
  int64_t Index = 0;
  std::string RepoKey;  // a repository id; empty while not known
  bool RepoKnown = false;
  std::string Cwd;
  std::string GitBranch;
  std::string Agent;
  Time AnsweredAt;
  std::string Question;
  std::string Header;
  std::vector<std::string> Labels;        // the options chosen
  std::vector<std::string> Descriptions;  // their descriptions, in order
  std::string FreeText;
  std::vector<OfferedOption> Offered;
  friend bool operator==(const OwnerAnswerRow&, const OwnerAnswerRow&) = default;
};
// Its JSON form, which the Scratchpad's inputs key is written from.
KESH_JSON_RECORD(OwnerAnswerRow,
    KESH_F(SessionID, "session_id"),
    KESH_F(ToolUseID, "tool_use_id"),
    KESH_F(Index, "index"),
    KESH_F(RepoKey, "repo_key"),
    KESH_F(RepoKnown, "repo_known"),
    KESH_F(Cwd, "cwd"),
    KESH_F(GitBranch, "git_branch"),
    KESH_F(Agent, "agent"),
    KESH_F(AnsweredAt, "answered_at", json::kTimeNano),
    KESH_F(Question, "question"),
    KESH_F(Header, "header"),
    KESH_F(Labels, "labels"),
    KESH_F(Descriptions, "descriptions"),
    KESH_F(FreeText, "free_text"),
    KESH_F(Offered, "offered"));

// Words the owner typed into a session; keyed by (SessionID, UUID).
struct OwnerStatementRow {
  std::string SessionID;
  std::string UUID;
  std::string RepoKey;
  bool RepoKnown = false;
  std::string Cwd;
  std::string Agent;
  Time At;
  std::string Words;
  friend bool operator==(const OwnerStatementRow&, const OwnerStatementRow&) = default;
};

// What one write of both kinds of the owner's words did with each.
struct OwnerWordsWritten {
  Status answers;
  Status statements;
};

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

}  // namespace kesh::registry
