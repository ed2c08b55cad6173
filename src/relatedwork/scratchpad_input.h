#pragma once
// What the Scratchpad judge is shown about one remembered item: the record
// the engine hands over, and the user message built from it, in which every
// person's and assistant's words are fenced and cleaned as quoted data and
// the system's own records are marked as facts. Also the readings of the
// person's own words that the verdict's checks use, and the reference
// patterns those checks share. Pure functions of their arguments; the
// patterns are compiled once and safe for concurrent use.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"

namespace re2 {
class RE2;
}

namespace kesh::relatedwork {

struct ScratchpadPick {
  std::string Label;  // the option's short label, written by an assistant
  std::string Text;   // what the assistant wrote under it
};

struct ScratchpadOffered {
  std::string Label;
  std::string Text;
  bool Picked = false;
};

struct ScratchpadSaidOn {
  std::string Ref;  // "T-n" or "#n"; empty when none is known
  std::string Title;
  std::string ListedUnder;  // a pull request's heading the item stood under
  std::string State;
  std::string Summary;  // a task's
  std::string For;      // who a task is for
  bool LastClaim = false;  // the conversation's claim had lapsed before the words
  std::vector<std::string> Siblings;  // the other items under the same heading
};

struct ScratchpadNear {
  std::string Ref;
  std::string State;
  std::string Title;
  std::string Summary;
  int64_t Blocks = 0;  // other open tasks it blocks
  bool Working = false;
  bool IsTask = false;
  bool FiledNext = false;  // the same conversation filed it after the words
  Duration FiledAfter{0};
  bool OpenedNext = false;  // the same conversation opened this pull request
  Duration OpenedAfter{0};
};

struct ScratchpadOpened {
  std::string Ref;    // "#n"
  std::string State;  // "open", "closed", "merged" or "unknown"
  Duration After{0};
};

struct ScratchpadNext {
  std::vector<ScratchpadOpened> PRs;  // in the caller's order
  std::string TaskEnd;  // how the work on the said-on task ended; empty when it did not
  Duration TaskEndAfter{0};
};

// A later thing the person said: a typed message when Typed is set, else an
// answer.
struct ScratchpadSaid {
  std::string Header;
  std::vector<std::string> Picked;
  std::string Typed;
  Duration After{0};
};

// One remembered item. From is "answer", "typed" or "pr_item".
struct ScratchpadCandidate {
  std::string Words;
  std::string From;
  std::string Question;
  std::string Typed;
  std::vector<ScratchpadPick> Picks;
  std::vector<ScratchpadOffered> Offered;
  ScratchpadSaidOn SaidOn;
  std::string Agent;
  std::string AgentPurpose;
  std::vector<ScratchpadNear> Named;  // Ref, Title and State filled
  std::string Repeats;
  ScratchpadNext Next;
  std::vector<ScratchpadSaid> Later;
  bool HasConversation = false;

  // The person's own words as one text: a typed message as it is, nothing
  // for a pull request's item, else the typed words and the picked labels.
  std::string OwnWords() const;
  // The refs that may keep a promise: every nearest item's, a pull
  // request's item's first four named tasks', and the said-on task's when
  // it is completed. Duplicates stay.
  std::vector<std::string> KeeperRefs(const std::vector<ScratchpadNear>& nearest) const;
};

// "\bT-\d+\b": a task id exactly as written.
const re2::RE2& TaskIDPattern();
// A task ref in either case (group 1: its digits) or "#" and digits (group 2).
const re2::RE2& scratchRefPattern();
// The nine dash characters turned into "-".
std::string scratchHyphens(std::string_view s);

// The user message for one item and its nearest items, in the caller's order.
std::string ScratchpadInput(const ScratchpadCandidate& c, const std::vector<ScratchpadNear>& nearest);
std::string scratchpadInput(const ScratchpadCandidate& c, const std::vector<ScratchpadNear>& nearest);
// The same message from the facts only: none of the person's or the
// assistant's words.
std::string scratchpadKeshBlocks(const ScratchpadCandidate& c,
                                 const std::vector<ScratchpadNear>& nearest);

// NFKC, then every format character (category Cf) removed.
std::string scratchClean(std::string_view s);
// A span in words: "0 seconds", "1 minute", "25 hours"; rounded down.
std::string scratchpadGap(Duration d);

}  // namespace kesh::relatedwork
