#pragma once
// What keeps a work item's title and summary readable for a person (caps on
// words and characters, and no marks addressed to an agent holding the
// repository), and the fixed sentences the filing paths say to agents and
// to the owner. Pure functions of their arguments, safe for concurrent use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "work/core/questions.h"
#include "work/core/records.h"
#include "work/core/requests.h"

namespace kesh::work {

// ---- card shapes ----

// "T-" and a digit at the word's start or after a character that is not an
// ASCII letter or digit.
bool hasTaskID(std::string_view word);
// A non-dot character, a dot and 2 to 5 ASCII letters ending the word.
bool fileExtension(std::string_view word);
// A path, a folder path or a file or domain name; never a link or address.
bool pathShaped(std::string_view word);
// A task id, a backtick, a section sign, a path: the order faults are found.
const std::vector<shapeCheck>& cardShapes();

// ---- caps ----

extern const std::string_view kTitleGuidance;
extern const std::string_view kSummaryGuidance;

// The words of one field's refusals and its caps.
struct capProfile {
  std::string_view tooLong;   // lead when too long
  std::string_view carries;   // lead when it carries a mark
  std::string_view guidance;  // the paragraph after the blank line
  size_t words = 0;
  size_t characters = 0;
};
const capProfile& titleProfile();
const capProfile& summaryProfile();

// Words, then code points, then the first card-shape fault: a Refusal naming
// no task for the first one broken.
[[nodiscard]] Status checkCapped(std::string_view text, std::string_view too_long,
                                 std::string_view carries, std::string_view guidance,
                                 size_t word_cap, size_t character_cap);
[[nodiscard]] Status checkCapped(std::string_view text, const capProfile& p);
// "a work item needs a summary — ..." with the summary guidance, as a Refusal.
Error summaryMissing();

// Repository, title, summary and separate_from's reason, before anything
// is written: a Refusal naming no task for the first fault.
[[nodiscard]] Status CheckShape(const Draft& filing);

// A plan step's refusal with the note on where longer words go; the task it
// names is kept. Any error that is not a Refusal is returned unchanged.
Error stepWordsRefusal(Error err);

// ---- pauses ----

// One board item a paused filing is compared with.
struct pauseRow {
  ::kesh::work::Label Label;
  ::kesh::work::Task Task;  // ID, Title, Assignment and State are read
};
std::string labelWords(const ::kesh::work::Label& l);
// The pause text listing the items, numbered from 1, with the example of
// the first "same_fix" or "part_of" item.
std::string PauseSentence(std::string_view repository, const std::vector<pauseRow>& items);
// The note on the items the filing already answered; empty when none.
std::string pauseNoted(const std::vector<pauseRow>& answered, const std::vector<pauseRow>& open,
                       const Draft& filing);

// ---- issue links ----

std::string OtherAgentIssueRefusal(int64_t number, std::string_view issue_agent,
                                   std::string_view task_agent);
std::string InProgressIssueRefusal(int64_t number);

// ---- drafts ----

// Task state in words, for sentences ("being worked on", "waiting for an
// answer", "in state <state>" for any other).
std::string stateWords(std::string_view state);
// Who a draft waits for: "mirel to sort" for a draft made on a step of a
// plan in motion, else "the owner's yes".
std::string draftWaitsFor(const Task& draft);
std::string MirelDraftedText(std::string_view carry_on, const Task& draft);
std::string MirelDraftAskRefusal(const Task& draft);
// The daemon's question to the owner about a draft; why is "quiet",
// "unseen" or (any other) "ended".
std::string KeshDraftQuestion(std::string_view reason, std::string_view why,
                              const std::optional<Task>& closest, const Task& draft);

}  // namespace kesh::work
