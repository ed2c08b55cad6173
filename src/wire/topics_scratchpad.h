#pragma once
// The scratchpad topic: per repository, the board of things said to AI
// assistants that are easy to lose (promises, what is still open, what
// shipped without proof, pins), what left the board and why, and what was
// kept this week.
//
// Gives its own change key: the JSON of a copy in which every board's
// `support` is empty and `checked_at` zero, so a new check that moves only
// those does not republish. Takes heartbeats; never patched. `Gen`, the build
// generation, stays in memory: the server drops a value of a generation not
// above the last one it sent (ScratchpadGenOf).
//
// Plain data; a topic handed to the publisher is immutable and may be shared
// between threads. SteadyKey reads the value and writes only its own copy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "wire/record_codec.h"
#include "wire/records.h"

namespace kesh::wire {

class TopicValue;

struct ScratchpadSource {
  std::string kind;
  std::string label;
  std::string session;
  std::string tool_use_id;
  std::string task;
  std::string pr;
  std::string url;
  friend bool operator==(const ScratchpadSource&, const ScratchpadSource&) = default;
};

struct ScratchpadCheck {
  std::string text;
  Time at;
  bool failed = false;
  friend bool operator==(const ScratchpadCheck&, const ScratchpadCheck&) = default;
};

struct ScratchpadRepeats {
  int64_t times = 0;
  Time since;
  std::string line;  // "%d times since %s"
  friend bool operator==(const ScratchpadRepeats&, const ScratchpadRepeats&) = default;
};

// The model's verdict on an item.
struct ScratchpadJudged {
  std::string by;
  std::string model;
  std::string confidence;
  Time at;
  friend bool operator==(const ScratchpadJudged&, const ScratchpadJudged&) = default;
};

struct ScratchpadPinWords {
  std::string by;
  std::string words;
  std::string ends;
  std::string line;
  friend bool operator==(const ScratchpadPinWords&, const ScratchpadPinWords&) = default;
};

struct ScratchpadItem {
  std::string id;
  std::string kind;  // its section's kind
  std::string headline;
  std::string words;
  std::string said_by;
  ScratchpadSource source;
  ScratchpadCheck check;
  Time first_seen;
  bool new_ = false;  // JSON "new"
  bool older_than_window = false;
  std::string older_note;
  std::optional<ScratchpadRepeats> repeats;
  int64_t group = 0;
  std::string may_be_kept_by;
  std::optional<ScratchpadJudged> judged;
  std::vector<std::string> actions;  // "pin", "unpin", "dismiss", "kept", ...
  std::optional<ScratchpadPinWords> pin;
  bool above_fold = false;
  bool worth = false;
  friend bool operator==(const ScratchpadItem&, const ScratchpadItem&) = default;
};

struct ScratchpadWaiting {
  std::string id;
  ScratchpadSource source;
  std::string words;
  Time first_seen;
  bool new_ = false;  // JSON "new"
  bool older_than_window = false;
  std::string older_note;
  ScratchpadCheck check;
  std::optional<ScratchpadRepeats> repeats;
  std::string may_be_kept_by;
  std::vector<std::string> actions;
  friend bool operator==(const ScratchpadWaiting&, const ScratchpadWaiting&) = default;
};

// An item that left its section, with why.
struct ScratchpadLeft {
  std::string line;
  Time at;
  friend bool operator==(const ScratchpadLeft&, const ScratchpadLeft&) = default;
};

// Kinds: "promise", "still_open", "paused", "not_proven", "by_hand",
// "accepted", "pinned", "agent_promise".
struct ScratchpadSection {
  std::string kind;
  std::string title;
  int64_t count = 0;
  int64_t waiting_count = 0;
  std::string waiting_note;
  int64_t waiting_more = 0;
  std::vector<ScratchpadWaiting> waiting;
  std::vector<ScratchpadItem> items;
  int64_t more = 0;
  std::vector<ScratchpadLeft> left;
  friend bool operator==(const ScratchpadSection&, const ScratchpadSection&) = default;
};

struct ScratchpadKept {
  std::string id;
  std::string headline;
  std::string kept_by;
  std::string line;
  std::optional<ScratchpadJudged> judged;
  Time at;
  friend bool operator==(const ScratchpadKept&, const ScratchpadKept&) = default;
};

struct ScratchpadFold {
  int64_t shown = 0;
  int64_t more = 0;
  std::string more_note;        // "%d more"
  std::string not_needed_note;  // "%d you may not need"
  friend bool operator==(const ScratchpadFold&, const ScratchpadFold&) = default;
};

struct ScratchpadKeptFold {
  int64_t shown = 0;
  int64_t more = 0;
  std::string note;  // "Kept this week · %d"
  std::string more_note;
  friend bool operator==(const ScratchpadKeptFold&, const ScratchpadKeptFold&) = default;
};

// A closing total and how it was checked.
struct ScratchpadTotal {
  std::string text;
  std::string check;
  friend bool operator==(const ScratchpadTotal&, const ScratchpadTotal&) = default;
};

// One repository's board.
struct ScratchpadRepository {
  std::string repository_id;
  std::string short_name;
  std::string lead;
  std::string lead_new;
  std::string support;  // names the time of the check: no part of the key
  std::string support_plain;
  Time checked_at;  // no part of the key
  bool stale = false;
  std::string stale_because;
  bool unseen = false;
  std::string notice;
  std::string empty;
  bool not_on_this_mac = false;
  bool codex_only = false;
  std::string codex_note;
  std::string no_release;
  std::vector<std::string> notes;
  std::vector<ScratchpadSection> sections;
  std::vector<ScratchpadItem> dismissed;
  std::string dismissed_note;
  std::vector<std::string> actions;
  std::vector<ScratchpadKept> kept_this_week;
  ScratchpadFold fold;
  ScratchpadKeptFold kept_fold;
  std::string judge_note;
  std::vector<ScratchpadTotal> totals;
  friend bool operator==(const ScratchpadRepository&, const ScratchpadRepository&) = default;
};

// The record of topic "scratchpad".
struct Scratchpad {
  static constexpr std::string_view kTopic = "scratchpad";

  int64_t schema = 0;
  std::vector<ScratchpadRepository> repositories;
  // Held in memory and never written: the build generation (0: none).
  uint64_t Gen = 0;

  // The JSON of a copy with every board's support and checked_at blanked.
  [[nodiscard]] Result<std::string> SteadyKey() const;
  friend bool operator==(const Scratchpad&, const Scratchpad&) = default;
};

// The title of a section kind ("promise" → "Don't forget", …,
// "agent_promise" → "Agents said they'd do these and nothing shows they
// did"); empty for a kind the board does not have.
std::string_view ScratchpadSectionTitle(std::string_view kind);

// The generation of a scratchpad topic value; 0 for any other value. The
// scratchpad unit's generation (engine::UnitDecl::generation).
uint64_t ScratchpadGenOf(const TopicValue& v);

}  // namespace kesh::wire

KESH_WIRE_CODEC(ScratchpadSource);
KESH_WIRE_CODEC(ScratchpadCheck);
KESH_WIRE_CODEC(ScratchpadRepeats);
KESH_WIRE_CODEC(ScratchpadJudged);
KESH_WIRE_CODEC(ScratchpadPinWords);
KESH_WIRE_CODEC(ScratchpadItem);
KESH_WIRE_CODEC(ScratchpadWaiting);
KESH_WIRE_CODEC(ScratchpadLeft);
KESH_WIRE_CODEC(ScratchpadSection);
KESH_WIRE_CODEC(ScratchpadKept);
KESH_WIRE_CODEC(ScratchpadFold);
KESH_WIRE_CODEC(ScratchpadKeptFold);
KESH_WIRE_CODEC(ScratchpadTotal);
KESH_WIRE_CODEC(ScratchpadRepository);
KESH_WIRE_CODEC(Scratchpad);
