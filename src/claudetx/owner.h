#pragma once
// The owner's own words in a Claude Code transcript: the answers the owner
// gave to the runtime's AskUserQuestion tool (with the options offered), the
// statements the owner typed, and the questions of an open AskUserQuestion
// call. Everything else that looks like a user turn (tool results, runtime
// and system text, compaction summaries, pasted blocks, messages from other
// sessions, programmatic prompts) is told apart and left out.
//
// The scanner hands each line of a main transcript to the capture step,
// which passes the words to an OwnerSink; ReadOwnerWords reads a whole file
// whose words are owed. Pure functions over what they are given, safe for
// concurrent use; sink callbacks run on the calling thread, in line order.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "txindex/state.h"
#include "txread/safefile.h"

namespace kesh::claudetx {

struct OfferedOption {
  std::string Label;  // trimmed, clipped to 200 characters
  std::string Text;   // the description, trimmed, clipped to 600 characters
  bool Picked = false;
  friend bool operator==(const OfferedOption&, const OfferedOption&) = default;
};

// One answered question.
struct OwnerAnswer {
  std::string SessionID;
  std::string ToolUseID;  // the AskUserQuestion call's id
  int64_t Index = 0;      // the question's position in the call
  std::string Cwd;
  std::string GitBranch;
  std::string Agent;  // the file state's agent when read
  Time At{};
  std::string Question;
  std::string Header;
  std::vector<std::string> Labels;        // chosen option labels, in match order
  std::vector<std::string> Descriptions;  // their descriptions
  std::string FreeText;                   // unmatched parts, joined with ", "
  std::vector<OfferedOption> Offered;     // at most 8
  friend bool operator==(const OwnerAnswer&, const OwnerAnswer&) = default;
};

// One statement the owner typed.
struct OwnerStatement {
  std::string SessionID;
  std::string UUID;
  std::string Cwd;
  std::string Agent;
  Time At{};
  std::string Words;  // cleaned, clipped to 2000 characters
  friend bool operator==(const OwnerStatement&, const OwnerStatement&) = default;
};

// Where captured words go. Installed when both callbacks are set.
struct OwnerSink {
  std::function<void(const OwnerAnswer&)> Answer;
  std::function<void(const OwnerStatement&)> Statement;
  bool Installed() const { return Answer && Statement; }
};

struct OwnerWords {
  std::vector<OwnerAnswer> Answers;
  std::vector<OwnerStatement> Statements;
  int64_t Unparsed = 0;  // answer lines that did not decode
  int64_t Bytes = 0;     // bytes read, line ends included
};

// What ReadOwnerWords gives: the words read, and the open or read error
// (after a read error, the words read before it).
struct OwnerWordsRead {
  OwnerWords Words;
  Status Err;
};

// One question of an open AskUserQuestion call.
struct AskOption {
  std::string Label;  // trimmed, never empty
  std::string Description;
  friend bool operator==(const AskOption&, const AskOption&) = default;
};
struct Ask {
  std::string ToolUseID;
  int64_t Index = 0;
  std::string Question;
  std::string Header;
  bool MultiSelect = false;
  std::vector<AskOption> Options;
  friend bool operator==(const Ask&, const Ask&) = default;
};

// Reads the whole file of st.Path (which the roots must allow), line by
// line: every answer and statement in it.
OwnerWordsRead ReadOwnerWords(const txread::Roots& roots, const txindex::FileState& st);

// The questions of the newest AskUserQuestion call in the last 1 MiB of the
// transcript, or, when tool_use_id is given, of the call with that id (none
// when no call has it). A blank path or a missing file gives none. Errors:
// "claudetx: opening <path>: <cause>", "claudetx: reading <path>: <cause>"
// (a line over 8 MiB included).
Result<std::vector<Ask>> LiveQuestions(const txread::Roots& roots, const std::string& path,
                                       std::string_view tool_use_id);

// Pasted blocks (<pasted_content id="…">…</pasted_content>) replaced by
// "[pasted text]"; an unclosed block drops the rest of the text.
std::string StripPasted(std::string_view text);
// StripPasted, trimmed; empty when nothing but markers is left.
std::string CleanStoredStatement(std::string_view text);

}  // namespace kesh::claudetx
