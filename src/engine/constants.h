#pragma once
// The engine's package values besides the publishing tables: patterns,
// the issue mirror's labels, small lookup maps, fixed messages, bounds, note
// kinds and word lists. They are made once (on first use, or by
// InitConstants at start) and never change afterwards, so every thread reads
// them without a lock. A pattern that does not compile aborts the program.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/duration.h"

namespace re2 {
class RE2;
}

namespace kesh::supervise {
class Pool;
}

namespace kesh::engine {

// Compiles every pattern and fills every derived value; calling it at start
// makes a bad pattern fail there rather than at first use.
void InitConstants();

// ---- Patterns (RE2) ----
const re2::RE2& PlanWordRE();         // a plan id in running text
const re2::RE2& HexSHA();             // exactly 64 lower-case hex digits
const re2::RE2& ShaLike();            // 7 to 40 lower-case hex digits
const re2::RE2& PlanOwnRE();          // a plan's own document: number, role, extension
const re2::RE2& ReplacementRE();      // "Replacement: T-n"
const re2::RE2& ScratchFilingLead();  // a line that opens with a task id
const re2::RE2& ScratchFilingTail();  // a line that ends naming the task it was filed as
// The group numbers of "paren", "says" and "id" in ScratchFilingTail (-1
// when absent).
int ScratchFilingParen();
int ScratchFilingSays();
int ScratchFilingID();
const re2::RE2& ScratchFilingWords();
const re2::RE2& ScratchFilingClauseBreaks();
const re2::RE2& SquashSubject();
// "\bT-\d+\b": the related-work judges' own task id pattern object.
const re2::RE2& TaskIDPattern();
const re2::RE2& StrictTokenPattern();
const re2::RE2& DetailURLToken();
// The stored text of the filing-tail pattern: "BT" stands for a backtick.
std::string_view ScratchFilingTailStored();

// ---- The issue mirror's labels ----
struct MirrorLabel {
  std::string_view name;
  std::string_view color;  // hex, no "#"
  std::string_view description;
};
std::span<const MirrorLabel> MirrorLabelLooks();

// ---- Small maps ----
// The store besides the registry that is home to a verb's command receipts
// ("outputs.db", "work.db"); "" for every other verb.
std::string_view ReceiptHome(std::string_view verb);
// The words that open the line naming a task's main output, by output kind.
const std::unordered_map<std::string_view, std::string_view>& MainOutputWord();
// The word-kind hint of a judged kind (each maps to itself); "" for others.
std::string_view ScratchKindHint(std::string_view kind);
// Stop words of the overlap rules: empty until the Scratchpad's start
// routine fills it (once, before any reader runs).
const std::unordered_set<std::string>& OverlapStop();
void SetOverlapStop(std::unordered_set<std::string> words);

// The verbs on a standing rule, and the confirmation each gives.
enum class RuleOp { kPause, kResume, kRemove };
struct RuleVerb {
  std::string_view verb;
  RuleOp op;
  std::string (*confirm)(std::string_view rule_id);
};
std::span<const RuleVerb> RuleVerbs();
const RuleVerb* FindRuleVerb(std::string_view verb);

// The pool every message send runs through: "message", 4 slots.
supervise::Pool& MessagePool();

// ---- Messages ----
inline constexpr std::string_view kErrNoFirstBuild =
    "Kesh has not finished its first build since it started; try again in a moment";
inline constexpr std::string_view kErrNoReceipts = "this daemon keeps no command receipts";

// ---- Bounds ----
inline constexpr Duration kJudgePassDeadline = 10 * kSecond;
inline constexpr int kOwnerWordsFilesPerScan = 200;
inline constexpr int64_t kOwnerWordsBytesPerScan = 64 << 20;

// ---- Note kinds (the label and the states; the rest is their Parts') ----
struct NoteKind {
  std::string_view label;
  std::vector<std::string_view> states;
};
const NoteKind& ETANotes();
const NoteKind& ExploreNotes();
const NoteKind& PlanNotes();

// ---- Word lists ----
using WordList = std::vector<std::string_view>;
const WordList& ScratchSectionOrder();
const WordList& ScratchAbbreviations();
const WordList& ScratchFilingNegations();
const WordList& OverlapSuffixes();
const WordList& LoosePromise();
const WordList& LooseCallingOff();
const WordList& LoosePutOff();
const WordList& LooseAccept();
const WordList& LooseByHandStart();
const WordList& LooseSuffixes();
const WordList& StrictNegations();
const WordList& StrictBetween();
const WordList& ScratchGateActions();

}  // namespace kesh::engine
