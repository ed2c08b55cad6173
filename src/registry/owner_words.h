#pragma once
// The records of the registry's side tables for the owner's words: the
// owner's answers and typed words as the transcript reader finds them, and
// the constants that govern them. The operations are those of a Registry's
// part (owner_words_tables.h). Plain values.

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
// Its JSON form, which the Scratchpad's inputs key is written from.
KESH_JSON_RECORD(OwnerStatementRow,
    KESH_F(SessionID, "session_id"),
    KESH_F(UUID, "uuid"),
    KESH_F(RepoKey, "repo_key"),
    KESH_F(RepoKnown, "repo_known"),
    KESH_F(Cwd, "cwd"),
    KESH_F(Agent, "agent"),
    KESH_F(At, "at", json::kTimeNano),
    KESH_F(Words, "words"));

// What one write of both kinds of the owner's words did with each.
struct OwnerWordsWritten {
  Status answers;
  Status statements;
};

}  // namespace kesh::registry
