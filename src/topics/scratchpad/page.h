#pragma once
// One repository's Scratchpad page as the builders fill it: the page, its
// sections and lines and the small records they carry, the section kinds
// with their titles, order and actions, and the readers over a page that
// the pass and the verbs use. The wire projection is the topic's.
//
// Plain values owned by whoever holds them: a page is built fresh, then
// copied into the engine's memory and into the projection; nothing in it is
// shared for writing. Free functions are pure and safe for concurrent use.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/time.h"
#include "topics/scratchpad/tables/records.h"
#include "relatedwork/scratchpad_input.h"
#include "work/board/recent.h"

namespace kesh::topics::scratchpad {

// ---- Section kinds, their titles, order and actions ----

// The title shown above a section of this kind; empty for another kind.
std::string_view scratchSectionTitle(std::string_view kind);
// The eight kinds in the order their sections stand on a page.
const std::vector<std::string_view>& scratchSectionOrder();
// The actions an entry of this section offers, in order; none for a kind
// the page does not have. A "not_proven" line from git offers only
// "dismiss".
std::vector<std::string> scratchSectionActions(std::string_view section, std::string_view source_kind);
// The page-level action: a free pin, not tied to a line.
inline constexpr std::string_view kScratchPagePin = "pin";

// Mark kinds the verbs store on an item, and the entry states.
inline constexpr std::string_view kScratchMarkKept = "kept";
inline constexpr std::string_view kScratchMarkDismissed = "dismissed";
inline constexpr std::string_view kScratchMarkPinned = "pinned";
inline constexpr std::string_view kScratchStateItem = "item";
inline constexpr std::string_view kScratchStateWaiting = "waiting";

// ---- Small records ----

struct scratchpadSource {
  std::string Kind;  // "answer", "statement", "pr_section", "task", "lost_question", "git", "pin"
  std::string Label;
  std::string Session;
  std::string ToolUseID;
  std::string Task;
  std::string PR;
  std::string URL;
  friend bool operator==(const scratchpadSource&, const scratchpadSource&) = default;
};

struct scratchpadCheck {
  std::string Text;
  Time At;
  bool Failed = false;
  friend bool operator==(const scratchpadCheck&, const scratchpadCheck&) = default;
};

struct scratchpadRepeats {
  int64_t Times = 0;
  Time Since;
  std::string Line;
  friend bool operator==(const scratchpadRepeats&, const scratchpadRepeats&) = default;
};

struct scratchpadPin {
  std::string By;  // "you" or the agent's name
  std::string Words;
  std::string Ends;  // the phrase for the pin's end
  friend bool operator==(const scratchpadPin&, const scratchpadPin&) = default;
};

struct scratchJudged {
  std::string Model;
  std::string Confidence;
  Time At;
  friend bool operator==(const scratchJudged&, const scratchJudged&) = default;
};

struct scratchpadLeft {
  std::string Line;
  Time At;
  friend bool operator==(const scratchpadLeft&, const scratchpadLeft&) = default;
};

struct scratchpadKept {
  std::string ID;
  std::string Headline;
  std::string KeptBy;
  Time At;
  std::string Line;
  std::optional<scratchJudged> Judged;
  friend bool operator==(const scratchpadKept&, const scratchpadKept&) = default;
};

struct scratchpadFold {
  int64_t Shown = 0;
  int64_t More = 0;
  std::string MoreNote;
  std::string NotNeededNote;
  friend bool operator==(const scratchpadFold&, const scratchpadFold&) = default;
};

struct scratchpadKeptFold {
  int64_t Shown = 0;
  int64_t More = 0;
  std::string Note;
  std::string MoreNote;
  friend bool operator==(const scratchpadKeptFold&, const scratchpadKeptFold&) = default;
};

struct scratchpadTotal {
  std::string Text;
  std::string Check;
  friend bool operator==(const scratchpadTotal&, const scratchpadTotal&) = default;
};

// What a verb may do to one line of the page.
struct scratchMarkable {
  std::string Section;       // the entry's section kind
  std::string CheckVersion;  // the entry's
  std::string Words;         // the entry's remembered line; a pin takes these when it gives none
  std::vector<std::string> Actions;
  friend bool operator==(const scratchMarkable&, const scratchMarkable&) = default;
};

// One model check a page wants, spent by the model-check tick.
struct scratchJudgeAsk {
  std::string RepoID;  // as the pass names it, not lower-cased
  std::string Fingerprint;
  std::string Input;
  std::string SHA;  // 64 lower-case hex digits naming the input
  Time At;
  bool Rejudge = false;
  bool Recheck = false;
  relatedwork::ScratchpadCandidate Candidate;
  std::vector<relatedwork::ScratchpadNear> Near;
};

// Which stored judgements a build read.
struct scratchJudgeReads {
  std::vector<std::string> SHAs;  // sorted, no repeats
  bool Noted = false;
  friend bool operator==(const scratchJudgeReads&, const scratchJudgeReads&) = default;
};
// Its JSON form, which the Scratchpad's judgements key is written from.
KESH_JSON_RECORD(scratchJudgeReads,
    KESH_F(SHAs, "shas"),
    KESH_F(Noted, "noted"));

// ---- Entries, sections and the page ----

struct scratchpadEntry {
  // Exported fields.
  std::string ID;
  std::string Kind;   // empty: the section kind stands in
  std::string State;  // "item" or "waiting"
  std::vector<std::string> Hints;
  std::string Headline;
  std::string Words;
  std::string SaidBy;
  scratchpadSource Source;
  scratchpadCheck Check;
  Time FirstSeen;
  bool New = false;
  bool OlderThanWindow = false;
  std::optional<scratchpadRepeats> Repeats;
  std::string Group;
  std::string MayBeKeptBy;
  std::optional<scratchpadPin> Pin;
  std::string CheckVersion;
  std::optional<scratchJudged> Judged;
  std::vector<std::string> Actions;

  // Working fields of the builders; never on the wire.
  std::string section;
  Time at;
  std::optional<kesh::work::ScratchpadTask> task;
  std::string withdraws;
  bool calledOff = false;
  std::string question;
  std::string typed;
  std::vector<relatedwork::ScratchpadPick> picks;
  relatedwork::ScratchpadSaidOn saidOn;
  std::optional<kesh::work::ScratchpadTask> saidOnTask;
  std::string agent;
  std::vector<relatedwork::ScratchpadOffered> offered;
  std::string worded;
  std::string sourceBare;
  bool notNeeded = false;
  bool held = false;
  bool personActs = false;
  bool cancelled = false;
  bool aboveFold = false;
};

struct scratchpadSection {
  std::string Kind;
  std::string Title;
  std::vector<scratchpadEntry> Items;
  int64_t More = 0;
  std::vector<scratchpadEntry> Waiting;
  std::string WaitingNote;
  std::vector<scratchpadLeft> Left;
};

struct scratchpadPage {
  std::string RepositoryID;
  std::string ShortName;
  std::string Lead;
  std::string Support;
  std::string SupportPlain;
  std::string LeadNew;
  Time CheckedAt;
  bool Unseen = false;
  std::string Notice;
  std::string Empty;
  std::string NotOnThisMac;
  bool CodexOnly = false;
  std::string CodexNote;
  std::string NoRelease;
  std::vector<std::string> Notes;
  std::vector<scratchpadSection> Sections;
  std::vector<scratchpadEntry> Dismissed;
  std::string DismissedNote;
  std::vector<std::string> Actions;
  std::vector<std::string> EndedPins;
  std::vector<scratchpadKept> KeptThisWeek;
  scratchpadFold Fold;
  scratchpadKeptFold KeptFold;
  std::string JudgeNote;
  std::vector<scratchJudgeAsk> Asks;
  std::map<std::string, scratchMarkable> Markable;
  std::vector<scratchpadTotal> Totals;
  std::vector<ScratchpadItem> Record;
  bool Hold = false;
  bool Stale = false;
  std::string StaleBecause;
  bool SkipRecord = false;
  std::map<std::string, Time> FirstSeen;

  // Whether a note says the board could not be read, or not in time.
  bool BoardUnread() const;
};

// ---- Readers over a page ----

// Dismissed entries plus every section's items and waiting lines.
int64_t entryCount(const scratchpadPage& p);
// Whether any section has waiting lines.
bool anyWaiting(const scratchpadPage& p);
// The latest FirstSeen over every section's Items and Waiting (never
// Dismissed); the zero instant when there is none.
Time newestSeenable(const scratchpadPage& p);

// The sections that have anything (items, waiting lines or lines that
// left), in page order, each titled; sections of another kind are dropped.
std::vector<scratchpadSection> scratchPageSections(std::vector<scratchpadSection> found);

}  // namespace kesh::topics::scratchpad
