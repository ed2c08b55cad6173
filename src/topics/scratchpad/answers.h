#pragma once
// The owner's answers to assistants' questions as Scratchpad lines. The
// walk over the answers, the placement of words into a section and the
// said-on facts of a line are the page build's (scratchBuild::answers,
// placeWordCandidate, sayOn in answers.cpp); here are the placement it
// gives and the one-line-per-withdrawn-task rule the walk and the page
// build share.
//
// Pure functions, safe for concurrent use.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "topics/scratchpad/page.h"

namespace kesh::topics::scratchpad {

// Where words are placed: the section kind (or "shipped": filed under
// "still_open", but asked of the window as shipped), the hint that decided,
// the check shown until the model has looked and its version.
struct scratchPlacement {
  std::string section;
  std::string used;
  scratchpadCheck check;
  std::string cv;
  bool ok = false;
  friend bool operator==(const scratchPlacement&, const scratchPlacement&) = default;
};

// The state with every "_" turned into a blank: "in progress".
std::string readableState(std::string_view state);

// Whether e, about to be appended to list, is dropped because a line of
// list already takes back the same task (idx: withdrawn task id to its
// line's place). A dropped line that was said later is moved into the
// earlier line's place. A line taking back nothing is never dropped. When e
// is not dropped, idx already points at list's end: the caller must append
// e next.
bool dedupeWithdrawal(std::vector<scratchpadEntry>& list, std::map<std::string, size_t>& idx, scratchpadEntry& e);

}  // namespace kesh::topics::scratchpad
