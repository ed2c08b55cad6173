/*
 * Holds the rules that turn found sections into a page, and the questions asked of a finished one.
 * The order list drives the arrangement: sections are picked kind by kind, given their titles and
 * moved out, so a kind outside that list never reaches the page. The readers only walk the page's
 * lists and change nothing.
 */
#include "topics/scratchpad/page.h"

#include <algorithm>
#include <utility>

#include "engine/constants.h"
#include "topics/scratchpad/unread.h"
#include "wire/topics_scratchpad.h"

namespace kesh::topics::scratchpad {

std::string_view scratchSectionTitle(std::string_view kind) { return wire::ScratchpadSectionTitle(kind); }

const std::vector<std::string_view>& scratchSectionOrder() { return engine::ScratchSectionOrder(); }

std::vector<std::string> scratchSectionActions(std::string_view section, std::string_view source_kind) {
  if (section == "pinned") return {"unpin"};
  if (section == "promise" || section == "still_open" || section == "agent_promise")
    return {"kept", "dismiss", "pin"};
  if (section == "not_proven") {
    // A line from git cannot be marked kept or pinned, unlike other lines in this section.
    if (source_kind == "git") return {"dismiss"};
    return {"kept", "dismiss", "pin"};
  }
  if (section == "paused" || section == "by_hand") return {"dismiss", "pin"};
  if (section == "accepted") return {"dismiss"};
  return {};
}

bool scratchpadPage::BoardUnread() const {
  // Notes are recognised by their whole text, so rewording the first one where it is written
  // without changing it here would make this false.
  return std::any_of(Notes.begin(), Notes.end(), [](const std::string& n) {
    return n == "Kesh could not read the board." || n == ScratchBoardLate() ||
           n == ScratchBoardLateFirst();
  });
}

int64_t entryCount(const scratchpadPage& p) {
  int64_t n = static_cast<int64_t>(p.Dismissed.size());
  for (const scratchpadSection& s : p.Sections) n += static_cast<int64_t>(s.Items.size() + s.Waiting.size());
  return n;
}

bool anyWaiting(const scratchpadPage& p) {
  return std::any_of(p.Sections.begin(), p.Sections.end(),
                     [](const scratchpadSection& s) { return !s.Waiting.empty(); });
}

Time newestSeenable(const scratchpadPage& p) {
  // Starts at the zero instant, which is also the answer for a page with no items or waiting
  // lines.
  Time newest{};
  for (const scratchpadSection& s : p.Sections) {
    for (const auto* list : {&s.Items, &s.Waiting}) {
      for (const scratchpadEntry& e : *list) newest = std::max(newest, e.FirstSeen);
    }
  }
  return newest;
}

std::vector<scratchpadSection> scratchPageSections(std::vector<scratchpadSection> found) {
  std::vector<scratchpadSection> out;
  for (std::string_view kind : scratchSectionOrder()) {
    for (scratchpadSection& s : found) {
      // A section holding only lines that left still stands on the page.
      if (s.Kind != kind || (s.Items.empty() && s.Waiting.empty() && s.Left.empty())) continue;
      s.Title = std::string(scratchSectionTitle(kind));
      // Sections of the same kind are not merged; they follow one another in the order found.
      out.push_back(std::move(s));
    }
  }
  return out;
}

}  // namespace kesh::topics::scratchpad
