/*
 * Keeps the engine's fixed patterns, tables and word lists, mostly as function-local statics that
 * an accessor makes on its first call and hands out unchanged on later ones. Pattern text goes
 * through Compile, which gives a usable matcher or ends the process, and the filing-tail group
 * numbers are then looked up by name in the compiled result. InitConstants makes those calls early
 * so that they do not fall on a first reader. The overlap stop words differ: they start empty and
 * SetOverlapStop replaces them without a lock, so it must run before any reader.
 */
#include "engine/constants.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/log.h"
#include "hooks/reminders.h"
#include "relatedwork/scratchpad_input.h"
#include "supervise/pool.h"
#include "wire/commands/request_types.h"

namespace kesh::engine {
namespace {

// A pattern that fails to compile is a fault of the build: stop at once.
const re2::RE2* Compile(std::string_view pattern) {
  // RE2 copies the pattern text, so the temporary strings from FilingTailCompiled and
  // DetailURLText may go once this call ends. The object is never deleted; the accessor's static
  // pointer holds it until the process exits.
  auto* re = new re2::RE2(re2::StringPiece(pattern.data(), pattern.size()));
  if (!re->ok()) {
    kesh::Log(fmt::format("kesh: engine pattern {} does not compile: {}", pattern, re->error()));
    std::abort();
  }
  return re;
}

// A function-local static is initialised once even when several threads make the first call
// together, so each pattern is compiled once and its callers share one RE2.
#define KESH_PATTERN(fn, text)            \
  const re2::RE2& fn() {                  \
    static const re2::RE2* re = Compile(text); \
    return *re;                           \
  }

// Matches only at the end of a line, in one of three shapes: "(T-12)" sets paren alone, "tracked
// in T-12" sets says and id, and "-> T-12" sets id alone. Emphasis marks, a markdown link's tail
// and closing punctuation may surround the id.
constexpr std::string_view kFilingTailStored =
    R"((?i)(?:\(\s*(?P<paren>T-\d+)\s*\)|(?:(?P<says>filed as|filed|tracked as|tracked in|tracked by)|→|->)\s+[*_BT\[]*(?P<id>T-\d+)(?:[*_BT]*\]\([^)\s]*\))?)[\s.,;:!?*_BT)\]—–-]*$)";

std::string FilingTailCompiled() {
  std::string s(kFilingTailStored);
  // Each replacement turns two characters into one, so the search goes on at the very next
  // character and finds a "BT" that follows directly. Left in place, the pair would match the
  // letters B and T inside the character classes.
  for (size_t at = s.find("BT"); at != std::string::npos; at = s.find("BT", at + 1))
    s.replace(at, 2, "`");
  return s;
}

int GroupNumber(const re2::RE2& re, const std::string& name) {
  const auto& groups = re.NamedCapturingGroups();
  auto it = groups.find(name);
  return it == groups.end() ? -1 : it->second;
}

// The address runs until whitespace, an angle bracket, a double quote or a backtick, and needs at
// least one character after "://".
std::string DetailURLText() { return std::string("(?i)[a-z][a-z0-9+.-]*://[^\\s<>") + '"' + "`]+"; }

// The one writable access to the set; the public OverlapStop gives it out as const. It is
// allocated and never freed, so it outlives static destruction.
std::unordered_set<std::string>& OverlapStopWords() {
  static auto* words = new std::unordered_set<std::string>();
  return *words;
}

}  // namespace

// Anchors hold even under a partial match: ShaLike refuses 41 hex digits rather than finding 40
// among them. ScratchFilingLead wants a break after the id, so "- T-5: do it" matches and "T-5
// does it" does not; a plain hyphen counts as a break only with whitespace after it.
KESH_PATTERN(PlanWordRE, R"(\bP-[0-9]+\b)")
KESH_PATTERN(HexSHA, R"(^[0-9a-f]{64}$)")
KESH_PATTERN(ShaLike, R"(^[0-9a-f]{7,40}$)")
KESH_PATTERN(PlanOwnRE, R"(^docs/design/P-([0-9]+)-[^/]*-(plan|design)\.(md|html)$)")
KESH_PATTERN(ReplacementRE, R"(Replacement:\s*(T-[0-9]+)\b)")
KESH_PATTERN(ScratchFilingLead, R"(^[\s*_•\[-]*(T-\d+)\b\s*(?:\(|:|—|–|-\s))")
KESH_PATTERN(ScratchFilingTail, FilingTailCompiled())
KESH_PATTERN(ScratchFilingWords, R"([\p{L}\p{N}']+(?:-[\p{L}\p{N}']+)*)")
KESH_PATTERN(ScratchFilingClauseBreaks, R"(—|–|\s-\s|[;:,(]|\.\s)")
KESH_PATTERN(SquashSubject, R"(\(#\d+\)$)")
KESH_PATTERN(StrictTokenPattern, R"(\bT-\d+\b|\?|[\p{L}\p{N}']+)")
KESH_PATTERN(DetailURLToken, DetailURLText())

#undef KESH_PATTERN

// One pattern object with the related-work judges, which own it.
const re2::RE2& TaskIDPattern() { return relatedwork::TaskIDPattern(); }

std::string_view ScratchFilingTailStored() { return kFilingTailStored; }

// Looked up by name, so the number follows the pattern if groups are added or moved. As the
// pattern stands, paren is 1, says is 2 and id is 3.
int ScratchFilingParen() {
  static const int n = GroupNumber(ScratchFilingTail(), "paren");
  return n;
}
int ScratchFilingSays() {
  static const int n = GroupNumber(ScratchFilingTail(), "says");
  return n;
}
int ScratchFilingID() {
  static const int n = GroupNumber(ScratchFilingTail(), "id");
  return n;
}

std::span<const MirrorLabel> MirrorLabelLooks() {
  static constexpr MirrorLabel kLabels[] = {
      {"kesh", "5319e7", "Work tracked by Kesh"},
      {"kesh:waiting", "fbca04", "Waiting on a person's answer"},
      {"kesh:in-progress", "0e8a16", "An agent is working on this"},
  };
  return kLabels;
}

std::string_view ReceiptHome(std::string_view verb) {
  if (verb == wire::kReviewOutputType) return "outputs.db";
  if (verb == "work_fold_dismiss") return "work.db";
  return "";
}

const std::unordered_map<std::string_view, std::string_view>& MainOutputWord() {
  static const std::unordered_map<std::string_view, std::string_view> m = {
      {"document", "The document"},
      {"report", "The report"},
      {"file", "The file"},
      {"pr", "The pull request"}};
  return m;
}

std::string_view ScratchKindHint(std::string_view kind) {
  // Gives back the list's own literal and not the argument, so the result stays valid after the
  // caller's string is gone.
  for (std::string_view k : {"promise", "withdrawal", "deferred", "by_hand", "accepted"})
    if (k == kind) return k;
  return "";
}

const std::unordered_set<std::string>& OverlapStop() { return OverlapStopWords(); }
// Replaces the whole set rather than adding to it. References from OverlapStop still name the same
// object, but iterators into it do not survive.
void SetOverlapStop(std::unordered_set<std::string> words) { OverlapStopWords() = std::move(words); }

std::span<const RuleVerb> RuleVerbs() {
  static const RuleVerb kVerbs[] = {
      {"pause", RuleOp::kPause,
       [](std::string_view id) {
         return "paused " + std::string(id) + " — the next such question is asked as usual";
       }},
      {"resume", RuleOp::kResume,
       [](std::string_view id) {
         return "resumed " + std::string(id) + " — " +
                "it answers the next such question as it is asked";
       }},
      {"remove", RuleOp::kRemove,
       [](std::string_view id) {
         return "removed " + std::string(id) +
                " — it never fires again, and the answers it gave still name it";
       }},
  };
  return kVerbs;
}

// The pointer leads into RuleVerbs' static table, so callers may keep it and must not free it. The
// match is exact, and an unknown verb gives null.
const RuleVerb* FindRuleVerb(std::string_view verb) {
  for (const RuleVerb& v : RuleVerbs())
    if (v.verb == verb) return &v;
  return nullptr;
}

supervise::Pool& MessagePool() { return supervise::MessagePool(); }

const NoteKind& ETANotes() {
  static const NoteKind k{"ETA", {"due", "said", "aside"}};
  return k;
}
const NoteKind& ExploreNotes() {
  static const NoteKind k{"explore", hooks::ExploreNoteStates()};
  return k;
}
const NoteKind& PlanNotes() {
  static const NoteKind k{"plan", hooks::PlanNoteStates()};
  return k;
}

// The views point at string literals, which live as long as the program, and the vector keeps the
// words in the order written.
#define KESH_WORDS(fn, ...)                  \
  const WordList& fn() {                     \
    static const WordList words = {__VA_ARGS__}; \
    return words;                            \
  }

// Lists may overlap: "not now" stands in LoosePromise, LoosePutOff and LooseAccept, so a hit in
// one does not rule out another.
KESH_WORDS(ScratchSectionOrder, "pinned", "promise", "still_open", "not_proven", "paused",
           "agent_promise", "by_hand", "accepted")
KESH_WORDS(ScratchAbbreviations, "e.g.", "i.e.", "vs.", "etc.")
KESH_WORDS(ScratchFilingNegations, "not", "no", "never", "without", "isn't", "wasn't", "won't",
           "don't", "doesn't", "cannot", "can't")
KESH_WORDS(OverlapSuffixes, "ing", "ed")
KESH_WORDS(LoosePromise, "later", "follow up", "next time", "not now", "open", "park", "defer",
           "file", "ticket", "todo", "remind", "revisit", "someday")
KESH_WORDS(LooseCallingOff, "withdraw", "withdrew", "withdrawn", "cancel", "drop", "never mind",
           "forget it", "forget about it", "forgot about it", "scrap", "kill", "abandon",
           "call off", "called off", "calling off", "rescind", "retract")
KESH_WORDS(LoosePutOff, "skip", "defer", "postpone", "without", "later", "not now")
KESH_WORDS(LooseAccept, "leave", "fine", "accept", "for now", "not now", "good enough",
           "live with", "ok as is", "tolerate")
KESH_WORDS(LooseByHandStart, "i", "i've", "i'll", "we", "done", "fixed", "restarted", "logged in")
KESH_WORDS(LooseSuffixes, "", "s", "es", "d", "ed", "n", "en", "ing", "ped", "ping", "led",
           "ling", "red", "ring", "ted")
KESH_WORDS(StrictNegations, "don't", "do not", "not", "never", "won't", "no", "without")
KESH_WORDS(StrictBetween, "the", "task", "on")
KESH_WORDS(ScratchGateActions, "open the pr", "open the pull request", "open it")

#undef KESH_WORDS

void InitConstants() {
  // Building this list calls the accessors, which is what compiles the patterns; the loop body has
  // nothing left to do. A pattern added above belongs here too, or a mistake in it shows only at
  // first use.
  for (const re2::RE2* re :
       {&PlanWordRE(), &HexSHA(), &ShaLike(), &PlanOwnRE(), &ReplacementRE(),
        &ScratchFilingLead(), &ScratchFilingTail(), &ScratchFilingWords(),
        &ScratchFilingClauseBreaks(), &SquashSubject(), &TaskIDPattern(), &StrictTokenPattern(),
        &DetailURLToken()})
    (void)re;
  (void)ScratchFilingParen();
  (void)ScratchFilingSays();
  (void)ScratchFilingID();
  (void)ExploreNotes();
  (void)PlanNotes();
}

}  // namespace kesh::engine
