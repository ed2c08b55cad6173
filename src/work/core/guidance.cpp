// Filing shape checks and the fixed sentences of the filing paths.

#include "work/core/guidance.h"

#include <fmt/format.h>

#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "work/core/refs.h"
#include "work/core/repository.h"

namespace kesh::work {
namespace {

// ASCII only: an underscore, a hyphen or a byte of a multi-byte character does not count as a
// neighbour, so hasTaskID still finds an id after one of them.
bool idNeighbour(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool extensionLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// What may close a word after a file name: brackets, punctuation, quotes
// and the ellipsis.
std::string_view TrimClosing(std::string_view w) {
  // The marks here are single bytes, while the ellipsis takes several in UTF-8, so it is matched
  // and removed as a whole suffix. The loop peels mixed endings in any order: "main.go)…," loses
  // the comma, the ellipsis and the bracket, and leaves "main.go".
  constexpr std::string_view kClosing = "()[]{}<>,;:\"'`.!?";
  constexpr std::string_view kEllipsis = "\u2026";
  for (;;) {
    if (w.ends_with(kEllipsis)) {
      w.remove_suffix(kEllipsis.size());
    } else if (!w.empty() && kClosing.find(w.back()) != std::string_view::npos) {
      w.remove_suffix(1);
    } else {
      return w;
    }
  }
}

// "gh#" and a number without a leading zero: an issue on the board.
std::optional<std::string> boardIssueNumber(std::string_view id) {
  // "gh#88" gives "88"; "gh#", "gh#088" and "T-88" give none. The cap of 18 digits keeps every
  // accepted number within int64, though the digits are returned as text.
  if (!id.starts_with("gh#")) return std::nullopt;
  const std::string_view n = id.substr(3);
  if (n.empty() || n.size() > 18 || n.front() == '0') return std::nullopt;
  for (char c : n) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(n);
}

// The task's own id wins, and the label's task id stands in when the row has none. The result
// refers into the row, so it must not outlive it.
const std::string& pauseItemID(const pauseRow& r) { return r.Task.ID.empty() ? r.Label.Task : r.Task.ID; }

constexpr std::string_view kStepNote = "Longer text, file paths and task numbers go in details.";

// PauseSentence puts its worked example straight after this text, so it has to end with a full
// sentence.
constexpr std::string_view kPauseAnswers =
    "If it is the same work, call create again with the same title and add_to naming that task: "
    "your words are added to it — no new task. If it is different, call create again with the "
    "same title, separate_from naming the tasks above, and separate_reason saying how it "
    "differs; it is then filed with your reason recorded. If it is the same work as a GitHub "
    "issue a person wrote, call create again with the same title and link_to naming that issue, "
    "like \"#88\": the task is filed as that issue — no new issue.";

}  // namespace

// The two numbers in this text repeat the caps in titleProfile. Change them together, or a refusal
// will state one limit in its first line and another in its guidance.
const std::string_view kTitleGuidance =
    "create: a short name for the task — what your owner would call it: at most 8 words and 60 "
    "characters. No cause, no ids, no code, no path; the cause goes in description.";

// Unlike the title's guidance, this gives no numbers: the summary caps stand only in
// summaryProfile, and an author sees one when checkCapped puts it in the refusal.
const std::string_view kSummaryGuidance =
    "create — one or two sentences for your owner, shown on the task card before anything else. "
    "Write it in plain English for a reader who does not speak English as a first language and "
    "does not know this codebase. Start with what will be different when the task is done, and why "
    "it matters to them — never with 'this task'. Short common words. No file paths, no ids, no "
    "code, no section numbers. Do not repeat the title.\n\n"
    "good: \"Agents will delete the worktrees they created once their task is done, without ever "
    "touching yours.\"\n"
    "bad:  \"Protocol §2/§13.4 change plus toolkit.yml hooks.cleanup and seven chart "
    "regenerations.\"";

// The whole word is scanned, not just its start, so "(T-12)" matches at its second character. In
// "PORT-80" the T follows a letter, so it is no id. Writing the bound as i + 2 < size keeps words
// under three bytes from wrapping the unsigned arithmetic.
bool hasTaskID(std::string_view w) {
  for (size_t i = 0; i + 2 < w.size(); ++i) {
    if (w[i] != 'T' || w[i + 1] != '-' || w[i + 2] < '0' || w[i + 2] > '9') continue;
    if (i == 0 || !idNeighbour(w[i - 1])) return true;
  }
  return false;
}

// Counts the ASCII letters at the end, then looks at the dot before them and the character before
// that. "main.go" has two letters, a dot and an "n", so it passes; ".go" has nothing before its
// dot, "wait..ok" has a second dot, and "song.mp3" ends in a digit, so they fail.
bool fileExtension(std::string_view w) {
  size_t letters = 0;
  while (letters < w.size() && extensionLetter(w[w.size() - 1 - letters])) ++letters;
  // Longer runs of letters still end in 5 letters after a letter, not a dot.
  if (letters < 2 || letters > 5 || letters + 2 > w.size()) return false;
  // Cannot wrap: the length check above left at least two bytes before the letters, one for the
  // dot and one for what precedes it.
  const size_t dot = w.size() - letters - 1;
  if (w[dot] != '.') return false;
  // Decodes a whole code point rather than one byte, so that a space outside ASCII is also
  // recognised.
  const DecodedRune before = DecodeLastRune(w.substr(0, dot));
  return before.rune != '.' && !IsSpace(before.rune);
}

// The notAPath exemption must come first, because a link has enough slashes to pass the later
// tests. After it, a path-like start or two slashes decide at once. A single slash is not enough:
// "and/or" passes as prose, while "src/main.go" is caught by its extension.
bool pathShaped(std::string_view w) {
  if (notAPath(w)) return false;
  if (w.starts_with("/") || w.starts_with("./") || w.starts_with("../") || w.starts_with("~/"))
    return true;
  if (Count(w, "/") >= 2) return true;
  if (!Contains(w, ".")) return false;
  // Closing marks are trimmed for this test only, so a file name at the end of a sentence is still
  // caught: "main.go." is read as "main.go". An abbreviation such as "e.g." becomes "e.g", whose
  // single last letter is too short for an extension.
  return fileExtension(TrimClosing(w));
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The order matters, as it decides which fault a refusal names when a text has several.
const std::vector<shapeCheck>& cardShapes() {
  static const std::vector<shapeCheck> rules = [] {
    std::vector<shapeCheck> r;
    r.push_back({"a task id", hasTaskID});
    for (const shapeCheck& c : unreadableAnywhere()) r.push_back(c);
    r.push_back({"a path or a file name", pathShaped});
    return r;
  }();
  return rules;
}

// The two leads are sentence beginnings that checkCapped completes, as in "…and this one is 9
// words — at most 8." or "…may not carry a task id, and this one carries…". Reword them only so
// that both still read on.
const capProfile& titleProfile() {
  static const capProfile p{"a work item's title is a name, and this one is",
                            "a work item's title may not carry", kTitleGuidance, 8, 60};
  return p;
}

const capProfile& summaryProfile() {
  static const capProfile p{"this summary is", "a summary may not carry", kSummaryGuidance, 40, 300};
  return p;
}

// The caps are inclusive: a title of 8 words passes and one of 9 is refused. Text is measured as
// given, so outer spaces count as characters; CheckShape trims before it calls.
Status checkCapped(std::string_view text, std::string_view too_long, std::string_view carries,
                   std::string_view guidance, size_t word_cap, size_t character_cap) {
  const size_t words = Fields(text).size();
  if (words > word_cap) {
    return ::kesh::Fail(MakeRefusal(
        fmt::format("{} {} words — at most {}.\n\n{}", too_long, words, word_cap, guidance)));
  }
  // Code points are counted, not bytes, so accented or non-Latin text gets the same allowance as
  // ASCII.
  if (const size_t runes = RuneCount(text); runes > character_cap) {
    return ::kesh::Fail(MakeRefusal(fmt::format("{} {} characters — at most {}.\n\n{}", too_long, runes,
                                        character_cap, guidance)));
  }
  // An empty rule means no shape matched; otherwise the offending word is quoted back so that the
  // author can find it.
  auto [rule, word] = shapeFault(text, cardShapes());
  if (!rule.empty()) {
    return ::kesh::Fail(MakeRefusal(
        fmt::format("{} {}, and this one carries {}.\n\n{}", carries, rule, Quote(word), guidance)));
  }
  return Ok();
}

Status checkCapped(std::string_view text, const capProfile& p) {
  return checkCapped(text, p.tooLong, p.carries, p.guidance, p.words, p.characters);
}

Error summaryMissing() {
  return MakeRefusal(fmt::format(
      "a work item needs a summary — one or two sentences written for your owner, and this one "
      "carries none.\n\n{}",
      kSummaryGuidance));
}

// The first failure returns at once, so an author with several faults learns of them one call at a
// time, in the order of the tests here.
Status CheckShape(const Draft& d) {
  if (TrimSpace(d.Repository).empty()) return ::kesh::Fail(MakeRefusal("a work item needs the repository it is in"));
  KESH_TRY(checkCapped(TrimSpace(d.Title), titleProfile()));
  const std::string_view summary = TrimSpace(d.Summary);
  // Tested apart from the caps, which are upper limits and would let an empty summary through.
  if (summary.empty()) return ::kesh::Fail(summaryMissing());
  KESH_TRY(checkCapped(summary, summaryProfile()));
  bool separated = false;
  // Blank entries do not count: a separate_from holding only spaces asks for no reason.
  for (const std::string& s : d.SeparateFrom) separated = separated || !TrimSpace(s).empty();
  if (separated && TrimSpace(d.SeparateReason).empty()) {
    return ::kesh::Fail(MakeRefusal(
        "create: with separate_from — one sentence on how this work differs. It is required: the "
        "reason is kept beside the two tasks, so nobody later folds them into one."));
  }
  return Ok();
}

// Relies on the layout checkCapped gives its refusals, a lead, a blank line and then guidance. The
// note goes in at the first blank line, so it directly follows the complaint; if nothing comes
// after the split, the note ends the sentence.
Error stepWordsRefusal(Error err) {
  const Refusal* r = AsRefusal(err);
  if (r == nullptr) return err;
  const CutResult cut = Cut(r->sentence, "\n\n");
  std::string sentence = fmt::format("{} {}", cut.before, kStepNote);
  if (!cut.after.empty()) sentence += fmt::format("\n\n{}", cut.after);
  return MakeRefusal(std::move(sentence), r->task);
}

// For part_of, Broader names the larger side: "draft" makes the listed item a piece of the new
// task, "candidate" the reverse. Unknown labels only lose their underscores, so "depends_on" reads
// "depends on".
std::string labelWords(const ::kesh::work::Label& l) {
  if (l.Label == "part_of") {
    if (l.Broader == "draft") return "part of — this one is a piece of the new task";
    if (l.Broader == "candidate") return "part of — the new task is a piece of this one";
    return "part of";
  }
  if (l.Label == "related") return "related";
  if (l.Label == "same_fix") return "same fix";
  return ReplaceAll(l.Label, "_", " ");
}

std::string PauseSentence(std::string_view repository, const std::vector<pauseRow>& items) {
  const std::string qualified = repositoryNames(repository).second;
  std::string out = fmt::format("Not filed yet — this looks like work already on the board (repository {}):\n",
                                qualified.empty() ? std::string("no recorded repository") : qualified);
  // Points at the first item whose label suggests joining the work. If all are merely "related" or
  // the like, it stays null and the text closes without an example.
  const pauseRow* example = nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    const pauseRow& it = items[i];
    out += fmt::format("\n  {}. {} · {} · {} · \u201c{}\u201d\n", i + 1, pauseItemID(it), it.Task.Assignment,
                       it.Task.State, it.Task.Title);
    std::string words = labelWords(it.Label);
    if (!it.Label.Sentence.empty()) words += " — " + it.Label.Sentence;
    out += fmt::format("     {} (Kesh's reading)\n", words);
    if (example == nullptr && (it.Label.Label == "same_fix" || it.Label.Label == "part_of")) example = &it;
  }
  if (example == nullptr) return out + "\n" + std::string(kPauseAnswers);
  // The id's form picks the verb: "gh#88" is shown as link_to "#88", while a task such as "T-12"
  // is shown as add_to "T-12".
  if (std::optional<std::string> n = boardIssueNumber(pauseItemID(*example))) {
    return out + fmt::format("\n{} For example link_to: {}.", kPauseAnswers, Quote("#" + *n));
  }
  return out + fmt::format("\n{} For example add_to: {}.", kPauseAnswers, Quote(pauseItemID(*example)));
}

std::string pauseNoted(const std::vector<pauseRow>& answered, const std::vector<pauseRow>& open,
                       const Draft& filing) {
  if (answered.empty()) return "";
  std::vector<std::string> entries;
  std::vector<std::string> separate;
  // Built in the "gh#" form so it can be compared with pauseItemID. It is non-empty only when
  // LinkTo is set, which is what allows the loop to dereference LinkTo.
  const std::string linked = filing.LinkTo ? fmt::format("gh#{}", filing.LinkTo->Number) : std::string();
  for (const pauseRow& r : answered) {
    if (!linked.empty() && pauseItemID(r) == linked) {
      entries.push_back("link_to " + Quote(fmt::format("#{}", filing.LinkTo->Number)));
    } else {
      separate.push_back(pauseItemID(r));
    }
  }
  if (!separate.empty()) entries.push_back("separate_from " + Join(separate, ", "));
  // One separate_from entry can name several tasks, so both counts matter. With #88 linked and T-3
  // set apart there are two entries; with only T-3 and T-4 set apart there is one entry, yet still
  // "were" and "them".
  const bool many = entries.size() > 1 || separate.size() > 1;
  std::vector<std::string> open_ids;
  for (const pauseRow& r : open) open_ids.push_back(pauseItemID(r));
  return fmt::format("Your {} {} noted; repeat {} with your answer for {}.", Join(entries, " and "),
                     many ? "were" : "was", many ? "them" : "it", Join(open_ids, ", "));
}

// The issue appears in two spellings on purpose: "gh#88" is the item id that separate_from takes,
// and "#88" is the form for link_to. Only the issue's agent is lower-cased; the task's agent is
// printed as passed.
std::string OtherAgentIssueRefusal(int64_t number, std::string_view issue_agent, std::string_view task_agent) {
  const std::string agent = ToLower(issue_agent);
  return fmt::format(
      "issue #{} is for {} (its agent label), and this task is for {} — a task is attached only to "
      "an issue for the same agent. File it separately with separate_from: [{}] and a reason, or, if "
      "the work is {}'s, file the task for {} with link_to: {}.",
      number, agent, task_agent, Quote(fmt::format("gh#{}", number)), agent, agent,
      Quote(fmt::format("#{}", number)));
}

std::string InProgressIssueRefusal(int64_t number) {
  return fmt::format(
      "issue #{} is being worked on (it has the {} label) — it cannot take a second task. File it "
      "separately with separate_from: [{}] and a reason, or wait until it is free.",
      number, "kesh:in-progress", Quote(fmt::format("gh#{}", number)));
}

std::string stateWords(std::string_view state) {
  if (state == "ready") return "ready";
  if (state == "active") return "being worked on";
  if (state == "failed") return "failed";
  if (state == "blocked") return "blocked";
  if (state == "declined") return "declined";
  if (state == "completed") return "completed";
  if (state == "waiting_for_human") return "waiting for an answer";
  // States without a phrase still give a readable sentence: "draft" becomes "in state draft".
  return "in state " + std::string(state);
}

// All three conditions must hold for mirel; a draft with no DraftedFrom, or whose step is not in
// motion, falls to the owner.
std::string draftWaitsFor(const Task& t) {
  return t.State == "draft" && !t.DraftedFrom.empty() && t.StepInMotion ? "mirel to sort" : "the owner's yes";
}

std::string MirelDraftedText(std::string_view carry_on, const Task& draft) {
  const std::string_view words = TrimSpace(carry_on);
  return fmt::format("{} is filed for mirel to sort — you were on {} when you found it. Nothing to ask "
                     "your owner; {}",
                     draft.ID, draft.DraftedFrom,
                     words.empty() ? std::string("carry on.") : fmt::format("carry on with {}.", words));
}

// Meant for a draft that draftWaitsFor gives to mirel; with its other answer the sentence would
// contradict itself.
std::string MirelDraftAskRefusal(const Task& draft) {
  return fmt::format("{} waits for {}; it is not your owner's to answer. Nothing changed.", draft.ID,
                     draftWaitsFor(draft));
}

// Builds the message paragraph by paragraph. A blank summary drops its paragraph, but a missing
// reason or closest task is stated openly, so the owner can tell that nothing was found.
std::string KeshDraftQuestion(std::string_view reason, std::string_view why, const std::optional<Task>& closest,
                              const Task& draft) {
  const std::string& agent = draft.CreatedByAgent;
  // The agent may be unknown, so three forms of the name are prepared: one to open a sentence, one
  // for the middle and one possessive.
  const std::string session = agent.empty() ? "The session that made this draft" : agent + "'s session";
  const std::string filer = agent.empty() ? "the session that made it" : agent;
  const std::string possessive = agent.empty() ? "the filer's" : agent + "'s";
  std::string out;
  if (why == "quiet") {
    out = fmt::format("{} has been quiet for an hour without asking you about this draft, so Kesh is asking.",
                      session);
  } else if (why == "unseen") {
    out = fmt::format("{} has not asked you about this draft for an hour, so Kesh is asking.", session);
  } else {
    out = fmt::format("{} ended without asking you about this draft, so Kesh is asking.", session);
  }
  out += fmt::format("\n\n{} — \"{}\" (a task for {})", draft.ID, draft.Title, draft.Assignment);
  if (const std::string_view summary = TrimSpace(draft.Summary); !summary.empty())
    out += fmt::format("\n\nWhat it is ({} summary): {}", possessive, summary);
  if (const std::string_view r = TrimSpace(reason); !r.empty()) {
    out += fmt::format("\n\nWhy {} thinks it is its own task: \"{}\"", filer, r);
  } else {
    out += fmt::format("\n\nWhy its own task: {} gave no reason.", filer);
  }
  if (closest) {
    out += fmt::format("\n\nClosest open task: {}, \"{}\" (for {}, {}). You could add this to {} instead.",
                       closest->ID, closest->Title, closest->Assignment, stateWords(closest->State),
                       closest->ID);
  } else {
    out += "\n\nClosest open task: Kesh found no open task close to it.";
  }
  return out;
}

}  // namespace kesh::work
