/*
 * Builds the texts shown for one stored answer of the owner, and the headlines of answers and pull
 * requests. Picks are read in two ways: answerWords and answerParts walk the descriptions and look
 * up the label at the same index, while answerOwn, answerByHand and the answer headline walk the
 * labels. byHandParts and answerSaidBy start from the picks of answerParts, so a change there also
 * shifts who is credited. A question goes through Sentence and then scratchCutWords before it is
 * quoted.
 */
#include "topics/scratchpad/wording.h"

#include "base/strings.h"
#include "base/utf8.h"
#include "engine/constants.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/words.h"

namespace kesh::topics::scratchpad {

namespace {

std::string Quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  out.append(s);
  out.push_back('"');
  return out;
}

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The shown label at index i, empty past the labels.
std::string ShownAt(const registry::OwnerAnswerRow& a, size_t i) {
  // Descriptions can outnumber Labels, so the index is checked before the lookup. A label hidden
  // by the label rules also comes back empty, and callers treat both cases alike.
  return i < a.Labels.size() ? scratchLabelShown(a.Labels[i]) : std::string();
}

// Whether text (through a ".") ends with an abbreviation standing as a word.
bool EndsWithAbbreviation(std::string_view text) {
  for (std::string_view abbr : engine::ScratchAbbreviations()) {
    if (text.size() < abbr.size()) continue;
    const std::string_view tail = text.substr(text.size() - abbr.size());
    if (!EqualFold(tail, abbr)) continue;
    const std::string_view before = text.substr(0, text.size() - abbr.size());
    // The character before the match decides: in "thee.g." the tail "e.g." follows a letter and
    // belongs to a longer word. Testing for empty first keeps the decode away from empty text.
    if (before.empty() || !IsLetter(DecodeLastRune(before).rune)) return true;
  }
  return false;
}

std::string Sentence(std::string_view q, bool abbreviations) {
  const std::string_view t = TrimSpace(q);
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    // Trimmed again because white space may stand just before the line feed; t is trimmed at its
    // outer ends only.
    if (c == '\n') return Trimmed(t.substr(0, i));
    if (c != '.' && c != '!' && c != '?') continue;
    const bool last = i + 1 == t.size();
    // A mark inside a token ends nothing: both dots of "v1.2.3" are followed by a digit. Of "?!"
    // only the second mark can end the sentence, so the pair stays together.
    if (!last && t[i + 1] != ' ' && t[i + 1] != '\n') continue;
    // The prefix passed on includes the ".", because the abbreviations are matched with it. A line
    // feed right after a skipped abbreviation still ends the text on the next turn.
    if (abbreviations && c == '.' && !last && EndsWithAbbreviation(t.substr(0, i + 1))) continue;
    return std::string(t.substr(0, i + 1));
  }
  return std::string(t);
}

}  // namespace

std::string answerAssistant(const registry::OwnerAnswerRow& a) {
  std::string name = Trimmed(a.Agent);
  return name.empty() ? "an assistant" : name;
}

answerWordsResult answerWords(const registry::OwnerAnswerRow& a) {
  std::vector<std::string> parts;
  for (size_t i = 0; i < a.Descriptions.size(); ++i) {
    const std::string d = Trimmed(a.Descriptions[i]);
    const std::string l = ShownAt(a, i);
    if (!l.empty() && !d.empty()) {
      parts.push_back(l + ": " + d);
    } else if (!l.empty()) {
      parts.push_back(l);
    } else if (!d.empty()) {
      parts.push_back(d);
    }
  }
  return {.words = Join(parts, kScratchDot), .typed = Trimmed(a.FreeText)};
}

answerPartsResult answerParts(const registry::OwnerAnswerRow& a) {
  answerPartsResult r{.typed = Trimmed(a.FreeText), .picks = {}};
  for (size_t i = 0; i < a.Descriptions.size(); ++i) {
    std::string l = ShownAt(a, i);
    std::string d = Trimmed(a.Descriptions[i]);
    // Entries with both sides empty are dropped, so an index into picks need not match one into
    // Descriptions.
    if (!l.empty() || !d.empty()) r.picks.push_back({.Label = std::move(l), .Text = std::move(d)});
  }
  return r;
}

answerPartsResult byHandParts(const registry::OwnerAnswerRow& a) {
  answerPartsResult r = answerParts(a);
  // Labels are a fallback, not an addition: once a description has given a pick, labels past the
  // descriptions stay out.
  if (!r.picks.empty()) return r;
  for (const std::string& label : a.Labels) {
    std::string shown = scratchLabelShown(label);
    if (!shown.empty()) r.picks.push_back({.Label = std::move(shown), .Text = {}});
  }
  return r;
}

std::string answerOwn(const registry::OwnerAnswerRow& a) {
  std::vector<std::string> parts;
  if (std::string t = Trimmed(a.FreeText); !t.empty()) parts.push_back(std::move(t));
  // Uses the trimmed label and not the shown one, so a bare "Yes" stays here while answerByHand
  // drops it.
  for (const std::string& label : a.Labels)
    if (std::string l = Trimmed(label); !l.empty()) parts.push_back(std::move(l));
  return Trimmed(Join(parts, " "));
}

std::string answerByHand(const registry::OwnerAnswerRow& a) {
  if (std::string t = Trimmed(a.FreeText); !t.empty()) return t;
  std::vector<std::string> shown;
  for (const std::string& label : a.Labels)
    if (std::string s = scratchLabelShown(label); !s.empty()) shown.push_back(std::move(s));
  return Join(shown, kScratchDot);
}

std::string answerQuestion(const registry::OwnerAnswerRow& a) {
  std::vector<std::string> parts;
  for (std::string_view p : {std::string_view(a.Header), std::string_view(a.Question)})
    if (std::string t = Trimmed(p); !t.empty()) parts.push_back(std::move(t));
  return Trimmed(Join(parts, kScratchDash));
}

std::string answerSaidBy(const registry::OwnerAnswerRow& a) {
  const answerPartsResult p = answerParts(a);
  // A label with no description entry at its index makes no pick, so the credit stays "you" even
  // though the headline quotes that label.
  if (p.picks.empty()) return "you";
  const std::string said = answerAssistant(a) + ", as the option you picked";
  return p.typed.empty() ? said : "you, and " + said;
}

answerLabelResult scratchBuild::answerLabel(const registry::OwnerAnswerRow& a,
                                            const kesh::work::ScratchpadTask* task) const {
  const std::string assistant = answerAssistant(a);
  std::string quoted;
  std::string asked;
  // The sentence is taken before the cut, so the limit applies to that sentence and not to the
  // whole question. The header steps in only when this leaves no text.
  if (std::string q = scratchCutWords(scratchQuestionSentence(a.Question), 120); !q.empty()) {
    quoted = Quoted(q);
    asked = " when " + assistant + " asked " + quoted;
  } else if (std::string h = Trimmed(a.Header); !h.empty()) {
    quoted = Quoted(scratchCutWords(h, 120));
    asked = " when " + assistant + " asked about " + quoted;
  }
  std::vector<std::string> picked;
  for (const std::string& label : a.Labels) {
    std::string shown = scratchLabelShown(label);
    // The headline has to name what was picked, so a label hidden as a stock answer is taken
    // through scratchLabelTrim instead. Otherwise a row with just "yes" would read as answered in
    // own words.
    if (shown.empty()) shown = scratchLabelTrim(label);
    shown = Trimmed(shown);
    if (!shown.empty()) picked.push_back(Quoted(shown));
  }
  const std::string typed = Trimmed(a.FreeText);
  std::string head;
  if (!picked.empty()) {
    head = "You picked " + JoinAnd(picked);
    if (!typed.empty()) head += " and wrote " + Quoted(scratchCutWords(typed, 80));
    // asked carries its own leading space and already names the assistant, so the options wording
    // is needed only when both question and header are blank.
    head += asked.empty() ? " from " + assistant + "'s options" : asked;
  } else {
    head = "You answered " + assistant + "'s question";
    if (!quoted.empty()) head += " " + quoted;
    head += " in your own words";
  }
  const std::string when = day(a.AnsweredAt);
  answerLabelResult r;
  r.bare = head + std::string(kScratchDot) + when;
  // task may be null. It is read again below only when title is not empty, which a null task
  // cannot give.
  const std::string title = task ? Trimmed(task->Title) : std::string();
  r.label = title.empty() ? r.bare
                          : head + std::string(kScratchDot) + "on " + task->ID + " (" + title + ")" +
                                std::string(kScratchDot) + when;
  return r;
}

std::string scratchBuild::prLabel(const scratchPR& pr, std::string_view heading) const {
  std::string s = "Pull request #" + pr.Number;
  if (std::string t = Trimmed(pr.Title); !t.empty()) s += " (" + t + ")";
  s += ", listed under " + Quoted(TrimSpace(heading));
  if (pr.State == "open") {
    s += std::string(kScratchDot) + "open";
  } else if (pr.State == "merged" && !IsZero(pr.ChangedAt)) {
    s += std::string(kScratchDot) + "merged " + day(pr.ChangedAt);
  }
  return s;
}

std::string scratchFirstSentence(std::string_view q) { return Sentence(q, false); }

std::string scratchQuestionSentence(std::string_view q) { return Sentence(q, true); }

std::string scratchCutWords(std::string_view s, size_t max) {
  // Collapsing first keeps runs of white space from using up the limit, and lets the search for a
  // cut look for ' ' alone.
  const std::string flat = Join(Fields(s), " ");
  if (RuneCount(flat) <= max) return flat;
  size_t end = 0;
  // Steps character by character, so end is a byte offset that never splits a multi-byte
  // character.
  for (size_t n = 0; n < max && end < flat.size(); ++n) end += static_cast<size_t>(DecodeRune(std::string_view(flat).substr(end)).size);
  std::string_view piece = std::string_view(flat).substr(0, end);
  if (const size_t sp = piece.rfind(' '); sp != std::string_view::npos && sp > 0) piece = piece.substr(0, sp);
  // One removal can uncover another tail, so passes repeat until one removes nothing: "a, —" loses
  // the dash in the first pass, then the space and the comma in the second.
  for (bool cut = true; cut;) {
    cut = false;
    for (std::string_view tail : {" ", ",", ";", ":", "\u2014", "\u2013", "-"}) {
      if (piece.ends_with(tail)) {
        piece.remove_suffix(tail.size());
        cut = true;
      }
    }
  }
  // The "…" is not counted in max, so a cut text can be max + 1 characters long.
  return std::string(piece) + "\u2026";
}

}  // namespace kesh::topics::scratchpad
