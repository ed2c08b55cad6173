/*
 * Builds the text a judge reads about one remembered item, as a fixed sequence of headed sections
 * appended to one string. The candidate's From value picks the wording and decides which sections
 * appear; a section with nothing to show either prints a "(none: ...)" line or is left out. Quoted
 * text goes through scratchClean before it is printed, and most of it is also folded to one line
 * and clipped. The facts-only form runs the same builder over a reduced copy of the candidate.
 * Apart from the two patterns, which are compiled on first use, no state is kept between calls.
 */
#include "relatedwork/scratchpad_input.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "base/text/normalize.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "relatedwork/prompt.h"

namespace kesh::relatedwork {
namespace {

// Aborts on a bad pattern instead of returning a broken matcher. The result is never freed: each
// caller keeps it in a function-local static, so it stays valid through program exit.
const re2::RE2* CompileOrDie(const char* pattern) {
  auto* re = new re2::RE2(pattern);
  if (!re->ok()) {
    kesh::Log(std::string("kesh: relatedwork pattern ") + pattern + " does not compile: " + re->error());
    std::abort();
  }
  return re;
}

// Limits count characters, not bytes, and apply after cleaning, because NFKC can lengthen text:
// the single ligature "ﬁ" becomes the two letters "fi".
constexpr size_t kFieldRunes = 400;
constexpr size_t kShortRunes = 200;

// Clean, fold to one line, clip.
std::string field(std::string_view s) { return clipTo(oneLine(scratchClean(s)), kFieldRunes); }
// `short` in the design's words; the name is taken by the language.
std::string shortText(std::string_view s) {
  return clipTo(oneLine(scratchClean(s)), kShortRunes);
}
// Clean and fold, unclipped.
std::string folded(std::string_view s) { return oneLine(scratchClean(s)); }

// Each entry is cleaned, trimmed and clipped by itself, and blank ones are dropped. Line breaks
// inside an entry survive, so callers that need one line per entry fold it first. With nothing
// kept, the opening and closing fences still appear with an empty line between them.
void quotedBlock(std::string& out, std::string_view name, const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    // Trimming comes after cleaning, so an entry made only of format characters and spaces ends up
    // empty and is dropped.
    std::string clean(TrimSpace(scratchClean(line)));
    if (!clean.empty()) kept.push_back(clipTo(clean, kFieldRunes));
  }
  out += "<<<";
  out += name;
  out += "\n" + Join(kept, "\n") + "\n";
  out += name;
  out += ">>>\n";
}

// Looks at the first character only, so the ref must be trimmed first: " #5" would count as a
// task.
bool IsPullRequest(std::string_view ref) { return ref.starts_with("#"); }

// The pr_item case is tested first, so such an item shows no assistant even when Agent is set.
void assistantBlock(std::string& out, const ScratchpadCandidate& c) {
  out += "## The assistant the person was talking to (quoted context: its name and its declared "
         "purpose)\n\n";
  if (c.From == "pr_item") {
    out += "(none: this is an item a pull request listed; no conversation)\n\n";
  } else if (!TrimSpace(c.Agent).empty()) {
    out += "<<<ASSISTANT\nname: " + shortText(c.Agent) + "\n";
    if (std::string_view purpose = TrimSpace(c.AgentPurpose); !purpose.empty())
      out += "purpose: " + shortText(purpose) + "\n";
    out += "ASSISTANT>>>\n\n";
  } else {
    out += "(none: its name is not on record)\n\n";
  }
}

// Prints the question only for an answer. In other cases it gives the reason there is none, and an
// answer with a blank question falls through to "the question was not recorded".
void questionBlock(std::string& out, const ScratchpadCandidate& c) {
  out += "## The question the assistant asked (quoted context: the assistant's words, not the "
         "person's)\n\n";
  std::string question(TrimSpace(scratchClean(c.Question)));
  if (c.From == "answer" && !question.empty()) {
    out += "<<<QUESTION\n" + clipTo(question, 2000) + "\nQUESTION>>>\n\n";
    return;
  }
  std::string_view why = c.From == "typed"     ? "the person typed this message themselves; no question was asked"
                         : c.From == "pr_item" ? "this is an item a pull request listed; no question was asked"
                                               : "the question was not recorded";
  out += "(none: ";
  out += why;
  out += ")\n\n";
}

// The form of the ref chooses between two layouts: a leading "#" gives the pull request fields,
// any other ref the task fields. A blank ref ends the section early, whatever other SaidOn fields
// are set. Blank optional fields lose their whole line.
void saidOnBlock(std::string& out, const ScratchpadCandidate& c, std::string_view after) {
  out += "## What the words were said on (quoted context from the board or the pull request)\n\n";
  const ScratchpadSaidOn& on = c.SaidOn;
  std::string_view ref = TrimSpace(on.Ref);
  if (ref.empty()) {
    out += "(none: no task or pull request is known)\n\n";
    return;
  }
  if (IsPullRequest(ref)) {
    out += "<<<SAID_ON\npull request " + folded(on.Ref) + ": " + field(on.Title) + "\n";
    if (!TrimSpace(on.State).empty()) out += "state: " + shortText(on.State) + "\n";
    if (!TrimSpace(on.ListedUnder).empty()) out += "listed under: " + field(on.ListedUnder) + "\n";
    // Blank siblings are skipped without using up one of the eight places, so a blank among nine
    // real ones still leaves eight printed.
    std::vector<std::string> siblings;
    for (const std::string& s : on.Siblings)
      if (!TrimSpace(s).empty() && siblings.size() < 8) siblings.push_back("- " + shortText(s));
    if (!siblings.empty())
      out += "the other items listed under that heading:\n" + Join(siblings, "\n") + "\n";
  } else {
    out += "<<<SAID_ON\ntask " + folded(on.Ref) + ": " + field(on.Title) + "\n";
    if (!TrimSpace(on.Summary).empty()) out += "summary: " + field(on.Summary) + "\n";
    if (!TrimSpace(on.For).empty()) out += "for: " + shortText(on.For) + "\n";
    if (!TrimSpace(on.State).empty()) out += "state: " + shortText(on.State) + "\n";
    // Every task gets one of these two lines; LastClaim only changes which one.
    if (on.LastClaim)
      out += fmt::format("claimed by this conversation: before {} (its claim had lapsed by then)\n",
                         after);
    else
      out += fmt::format("claimed by this conversation: at the time of {}\n", after);
  }
  out += "SAID_ON>>>\n\n";
}

// Typed messages and pull request items need a single block and return early. An answer gets
// three: what was typed, which labels were picked, and what the assistant wrote under them, kept
// apart so that the assistant's text is not read as the person's.
void wordsBlock(std::string& out, const ScratchpadCandidate& c) {
  if (c.From == "typed") {
    out += "## The words the person typed (quoted data: a message the person typed to an "
           "assistant, in their own words)\n\n";
    quotedBlock(out, "TYPED", {c.Words});
    return;
  }
  if (c.From == "pr_item") {
    out += "## The item (quoted data: an item a pull request's description listed as not done, "
           "written by its author)\n\n";
    quotedBlock(out, "PR_ITEM", {c.Words});
    return;
  }
  out += "## The words the person typed with their answer (quoted data: the person's own "
         "words)\n\n";
  if (std::string_view typed = TrimSpace(c.Typed); !typed.empty())
    quotedBlock(out, "TYPED", {std::string(typed)});
  else
    out += "(none: the person typed nothing; they only picked an option)\n";

  // With two or more picks, both lists carry the pick's own number. If pick 1 has no text and pick
  // 2 has some, OPTION_TEXT holds only "option 2: ...", which still lines up with PICKED. A blank
  // label gets a placeholder so that the pick stays visible, while a blank text is left out.
  std::vector<std::string> labels, texts;
  for (size_t i = 0; i < c.Picks.size(); ++i) {
    std::string prefix = c.Picks.size() > 1 ? fmt::format("option {}: ", i + 1) : "";
    std::string label = oneLine(TrimSpace(c.Picks[i].Label));
    labels.push_back(prefix + (label.empty() ? "(only a yes, no, approve or an option letter)" : label));
    std::string text = oneLine(TrimSpace(c.Picks[i].Text));
    if (!text.empty()) texts.push_back(prefix + text);
  }
  out += "\n## The option the person picked (quoted data: its short label — an assistant wrote "
         "it, the person chose it)\n\n";
  if (labels.empty())
    out += "(none: the person picked no option)\n";
  else
    quotedBlock(out, "PICKED", labels);
  out += "\n## What the assistant wrote under that option (quoted data: the assistant's words — "
         "\"I\" in them is the assistant, not the person)\n\n";
  if (texts.empty())
    out += "(none: the option carries no text of its own)\n";
  else
    quotedBlock(out, "OPTION_TEXT", texts);
}

// Unlike most sections this one vanishes, heading included, when it does not apply.
void optionsBlock(std::string& out, const ScratchpadCandidate& c) {
  if (c.From != "answer" || c.Offered.empty()) return;
  out += "\n## Every option the assistant offered (quoted data: the assistant's words; the "
         "person picked the ones marked)\n\n<<<OPTIONS\n";
  for (const ScratchpadOffered& o : c.Offered) {
    if (o.Picked) out += "(picked) ";
    out += shortText(o.Label);
    if (!TrimSpace(o.Text).empty()) out += ": " + field(o.Text);
    out += "\n";
  }
  out += "OPTIONS>>>\n";
}

// Shows at most four tasks, the same limit KeeperRefs uses for a pull request's item. Keep the two
// equal, or a ref could count as a keeper without being shown here.
void namedBlock(std::string& out, const ScratchpadCandidate& c) {
  if (c.Named.empty()) return;
  out += "\n## The tasks the words name by number (quoted data from the board: each title and "
         "state)\n\n<<<NAMED\n";
  for (size_t i = 0; i < c.Named.size() && i < 4; ++i)
    out += folded(c.Named[i].Ref) + ": " + field(c.Named[i].Title) +
           " — state: " + shortText(c.Named[i].State) + "\n";
  out += "NAMED>>>\n";
}

// Needs HasConversation: without it, missing events would read as "none recorded" when nothing is
// known about the conversation.
void conversationBlocks(std::string& out, const ScratchpadCandidate& c, std::string_view after) {
  if (!c.HasConversation || c.From == "pr_item") return;
  out += fmt::format(
      "\n## What this conversation did in the day after {} (facts from Kesh's records)\n\n", after);
  std::vector<std::string> facts;
  for (const ScratchpadOpened& pr : c.Next.PRs)
    facts.push_back(fmt::format("opened pull request {} {} after {}; it is {} now", folded(pr.Ref),
                                scratchpadGap(pr.After), after, shortText(pr.State)));
  // The task's end is reported only when the words were said on a task; a pull request ref or a
  // blank one suppresses it even if TaskEnd is set.
  std::string_view on = TrimSpace(c.SaidOn.Ref);
  if (!c.Next.TaskEnd.empty() && !on.empty() && !IsPullRequest(on))
    facts.push_back(fmt::format("its work on task {} ended as {}, {} after {}", folded(c.SaidOn.Ref),
                                shortText(c.Next.TaskEnd), scratchpadGap(c.Next.TaskEndAfter),
                                after));
  if (facts.empty()) facts.push_back("(none recorded: no pull request opened, and its task did not end)");
  out += Join(facts, "\n") + "\n";

  out += fmt::format(
      "\n## The next things the person said in this conversation (quoted data: questions they "
      "answered in the day after {}, and messages they typed in the hour after it)\n\n",
      after);
  // The candidate is const, so a copy is sorted. The sort is stable: two things said at the same
  // gap keep the caller's order.
  std::vector<ScratchpadSaid> later = c.Later;
  std::stable_sort(later.begin(), later.end(),
                   [](const ScratchpadSaid& a, const ScratchpadSaid& b) { return a.After < b.After; });
  std::vector<std::string> lines;
  for (const ScratchpadSaid& s : later) {
    std::string line = scratchpadGap(s.After) + " after: ";
    // A non-empty Typed wins over Header and Picked. An answer whose picks are all blank is
    // reported as given in the person's own words.
    if (!s.Typed.empty()) {
      line += "typed \"" + clipTo(folded(s.Typed), 300) + "\"";
    } else {
      line += "answered the question headed \"" + shortText(s.Header) + "\"";
      std::vector<std::string> picked;
      for (const std::string& p : s.Picked)
        if (!TrimSpace(p).empty()) picked.push_back("\"" + shortText(p) + "\"");
      line += picked.empty() ? " in their own words" : " by picking " + Join(picked, " and ");
    }
    lines.push_back(std::move(line));
  }
  if (lines.empty())
    out += "(none: the person said nothing more in this conversation in that time)\n";
  else
    out += "<<<LATER\n" + Join(lines, "\n") + "\nLATER>>>\n";
}

// Each item is fenced by its own ref at both ends, and the caller's order is kept. Task-only lines
// depend on IsTask, so FiledNext has no effect on a pull request and OpenedNext none on a task.
void nearestBlock(std::string& out, const std::vector<ScratchpadNear>& nearest,
                  std::string_view after) {
  out += "\n## The nearest tasks and pull requests (quoted data)\n";
  if (nearest.empty()) out += "\n(none)\n";
  for (const ScratchpadNear& n : nearest) {
    std::string ref = oneLine(scratchClean(n.Ref));
    out += "\n<<<ITEM " + ref + "\n";
    out += "state: " + oneLine(scratchClean(n.State)) + "\n";
    out += "title: " + clipTo(oneLine(scratchClean(n.Title)), kFieldRunes) + "\n";
    // Tested after cleaning, so a summary of nothing but format characters prints no line.
    if (std::string summary = scratchClean(n.Summary); !TrimSpace(summary).empty())
      out += "summary: " + clipTo(oneLine(summary), kFieldRunes) + "\n";
    if (n.IsTask) {
      out += fmt::format("blocks: {} other open {}\n", n.Blocks, n.Blocks == 1 ? "task" : "tasks");
      out += fmt::format("being worked on now: {}\n", n.Working ? "yes" : "no");
      if (n.FiledNext)
        out += fmt::format("filed by this same conversation: {} after {}\n",
                           scratchpadGap(n.FiledAfter), after);
    } else if (n.OpenedNext) {
      out += fmt::format("opened by this same conversation: {} after {}\n",
                         scratchpadGap(n.OpenedAfter), after);
    }
    out += "ITEM " + ref + ">>>\n";
  }
}

}  // namespace

// The static is initialised once, on the first call, even when threads race for it. The word
// boundaries reject "XT-3" and "T-3x".
const re2::RE2& TaskIDPattern() {
  static const re2::RE2* re = CompileOrDie(R"(\bT-\d+\b)");
  return *re;
}

// No boundary stands before "#", since "#" is not a word character; "in#40" therefore matches with
// 40 in group 2. At most one of the two groups is filled by a match, which tells callers which
// kind of ref they have.
const re2::RE2& scratchRefPattern() {
  static const re2::RE2* re = CompileOrDie(R"((?i)\bT-(\d+)\b|#(\d+)\b)");
  return *re;
}

// Decodes one character at a time and copies the others through byte for byte. Each listed dash
// takes three bytes in UTF-8 and becomes one, so the output never outgrows the reserved size.
std::string scratchHyphens(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t at = 0; at < s.size();) {
    DecodedRune r = DecodeRune(s.substr(at));
    switch (r.rune) {
      case 0x2010: case 0x2011: case 0x2012: case 0x2013: case 0x2014: case 0x2015:
      case 0x2212: case 0xFE63: case 0xFF0D:
        out += '-';
        break;
      default:
        out.append(s.substr(at, r.size));
    }
    at += r.size;
  }
  return out;
}

// Normalising also turns full-width letters and digits into plain ones. Format characters are
// deleted, not replaced by a space, so "a", a zero-width joiner and "b" become "ab".
std::string scratchClean(std::string_view s) {
  std::string nfkc = NormalizeNFKC(s);
  std::string out;
  out.reserve(nfkc.size());
  for (size_t at = 0; at < nfkc.size();) {
    DecodedRune r = DecodeRune(std::string_view(nfkc).substr(at));
    if (!IsFormatChar(r.rune)) out.append(nfkc, at, r.size);
    at += r.size;
  }
  return out;
}

// A negative span counts as zero. The unit changes at 90, not 60, so 89 seconds stays "89 seconds"
// while 90 seconds divides down to "1 minute"; likewise 89 minutes stays, and 90 minutes becomes
// "1 hour". Hours are the largest unit.
std::string scratchpadGap(Duration d) {
  if (d < Duration::zero()) d = Duration::zero();
  int64_t n;
  std::string_view unit;
  if (d < 90 * kSecond) {
    n = d / kSecond;
    unit = "second";
  } else if (d < 90 * kMinute) {
    n = d / kMinute;
    unit = "minute";
  } else {
    n = d / kHour;
    unit = "hour";
  }
  if (n == 1) return fmt::format("1 {}", unit);
  return fmt::format("{} {}s", n, unit);
}

// Typed "yes" with picks "A" and "B" gives "yes A B". The final trim removes the leading space
// left when nothing was typed. A typed message is returned with its own spacing untouched.
std::string ScratchpadCandidate::OwnWords() const {
  if (From == "typed") return Words;
  if (From == "pr_item") return "";
  std::vector<std::string> parts{Typed};
  for (const ScratchpadPick& p : Picks) parts.push_back(p.Label);
  return std::string(TrimSpace(Join(parts, " ")));
}

std::vector<std::string> ScratchpadCandidate::KeeperRefs(
    const std::vector<ScratchpadNear>& nearest) const {
  std::vector<std::string> refs;
  for (const ScratchpadNear& n : nearest) refs.push_back(n.Ref);
  if (From == "pr_item")
    for (size_t i = 0; i < Named.size() && i < 4; ++i) refs.push_back(Named[i].Ref);
  // The trimmed ref is what gets added, so " T-8 " yields "T-8". A pull request the words were
  // said on is never added here, even with the state "completed".
  std::string_view on = TrimSpace(SaidOn.Ref);
  if (!on.empty() && !IsPullRequest(on) && TrimSpace(SaidOn.State) == "completed")
    refs.emplace_back(on);
  return refs;
}

std::string scratchpadInput(const ScratchpadCandidate& c,
                            const std::vector<ScratchpadNear>& nearest) {
  // This phrase is woven into the later sections as the moment that gaps are measured from.
  std::string_view after = c.From == "typed" ? "the message" : "the answer";
  std::string out;
  assistantBlock(out, c);
  questionBlock(out, c);
  saidOnBlock(out, c, after);
  wordsBlock(out, c);
  optionsBlock(out, c);
  namedBlock(out, c);
  if (std::string_view repeats = TrimSpace(c.Repeats); !repeats.empty())
    out += "\n## How often (facts)\n\nthe person reported this same step " + folded(repeats) + "\n";
  conversationBlocks(out, c, after);
  nearestBlock(out, nearest, after);
  return out;
}

std::string ScratchpadInput(const ScratchpadCandidate& c,
                            const std::vector<ScratchpadNear>& nearest) {
  return scratchpadInput(c, nearest);
}

// Copies only the listed fields into a blank candidate, so the person's words, the question, the
// options, the assistant's name and the later messages stay empty and their sections fall back to
// their "none" or empty forms. From must be copied, as it selects the headings. A field newly
// added to the candidate stays out of this form until it is copied here.
std::string scratchpadKeshBlocks(const ScratchpadCandidate& c,
                                 const std::vector<ScratchpadNear>& nearest) {
  ScratchpadCandidate facts;
  facts.From = c.From;
  facts.SaidOn = c.SaidOn;
  facts.Named = c.Named;
  facts.Next = c.Next;
  facts.HasConversation = c.HasConversation;
  return scratchpadInput(facts, nearest);
}

}  // namespace kesh::relatedwork
