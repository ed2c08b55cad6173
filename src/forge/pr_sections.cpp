/*
 * Turns a pull request's description into the sections whose headings match the given phrases,
 * each with a capped list of items. ParsePRSections first has the closing trailer cut off, then
 * walks the remaining lines once, carrying the open section, the open item, the fence and the
 * comment state from line to line. The small helpers each judge one line, and the order in which
 * the loop asks them decides what a line counts as. The parser, HeadingMatches and HeadingsKey
 * share NormHeading, so they agree on which spellings are the same phrase.
 */
#include "forge/pr_sections.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/json_read.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace kesh::outputs {
namespace sections_internal {

// Only a carriage return directly before a line feed is dropped; a lone one stays in its line.
std::vector<std::string> Lines(std::string_view body) {
  std::string text;
  text.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    text += body[i];
  }
  return Split(text, "\n");
}

std::string_view TrimRightBlanks(std::string_view s) { return TrimRight(s, " \t"); }

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

bool AllOf(std::string_view s, char c) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [c](char x) { return x == c; });
}

// Spaces between the marks are ignored, so "- - -" is a rule, while a mix such as "-*-" is not.
bool Rule(std::string_view t) {
  std::string squeezed;
  for (char c : t) {
    if (c != ' ') squeezed += c;
  }
  return squeezed.size() >= 3 && (AllOf(squeezed, '-') || AllOf(squeezed, '*') || AllOf(squeezed, '_'));
}

bool SetextUnderline(std::string_view t) {
  return t.size() >= 2 && (AllOf(t, '=') || AllOf(t, '-'));
}

bool FenceLine(std::string_view t) { return t.starts_with("```") || t.starts_with("~~~"); }

// Returns the text without its marks. An engaged but empty result, as for a bare "##", is still a
// heading and closes the open section. "#Tests" is none, since a blank must follow the marks.
std::optional<std::string> MarkdownHeading(std::string_view line) {
  line = TrimRightBlanks(line);
  size_t i = 0;
  while (i < line.size() && line[i] == ' ' && i < 4) ++i;
  // The loop above stops at four spaces, so i is 4 here for any deeper indentation, which rules a
  // heading out.
  if (i > 3) return std::nullopt;
  size_t hashes = 0;
  while (i + hashes < line.size() && line[i + hashes] == '#') ++hashes;
  if (hashes < 1 || hashes > 6) return std::nullopt;
  const size_t after = i + hashes;
  if (after < line.size() && line[after] != ' ' && line[after] != '\t') return std::nullopt;
  std::string_view rest = TrimSpace(line.substr(after));
  // Closing marks go too: "## Tests ##" gives "Tests".
  rest = TrimSpace(TrimRight(rest, "#"));
  return std::string(rest);
}

// Accepts the colon inside or outside the marks: "**Summary:**" and "**Summary**:" both give
// "Summary". The whole line has to be one bold run, so "**a** and **b**" is refused by the search
// for an inner marker.
std::optional<std::string> BoldHeading(std::string_view t) {
  std::string_view marker;
  if (t.starts_with("**")) {
    marker = "**";
  } else if (t.starts_with("__")) {
    marker = "__";
  } else {
    return std::nullopt;
  }
  std::string_view s = TrimSuffix(t, ":");
  s = TrimSuffix(TrimSpace(s), ":");
  // The size check also keeps the subtraction below from wrapping around on a line such as "***".
  if (!s.ends_with(marker) || s.size() <= 2 * marker.size()) return std::nullopt;
  std::string_view inner = TrimSpace(s.substr(marker.size(), s.size() - 2 * marker.size()));
  if (inner.empty() || inner.find(marker) != std::string_view::npos) return std::nullopt;
  return std::string(TrimSuffix(inner, ":"));
}

// Returns the text outside HTML comments and whether a comment is still open at the end of the
// line; the caller passes that flag back in with the next line. Blanks on both sides of a removed
// comment survive, so "a <!-- x --> b" keeps two spaces.
std::pair<std::string, bool> StripComments(std::string_view line, bool in_comment) {
  std::string kept;
  while (!line.empty()) {
    if (in_comment) {
      const size_t end = line.find("-->");
      if (end == std::string_view::npos) return {std::string(TrimSpace(kept)), true};
      line.remove_prefix(end + 3);
      in_comment = false;
    } else {
      const size_t start = line.find("<!--");
      if (start == std::string_view::npos) {
        kept += line;
        break;
      }
      kept += line.substr(0, start);
      line.remove_prefix(start + 4);
      in_comment = true;
    }
  }
  return {std::string(TrimSpace(kept)), in_comment};
}

struct ListItem {
  std::string item;
  bool done = false;
};

std::optional<ListItem> SectionListItem(std::string_view s) {
  std::string_view rest;
  bool bullet = false;
  if (s.starts_with("- ") || s.starts_with("* ") || s.starts_with("+ ")) {
    rest = s.substr(2);
    bullet = true;
  } else {
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // The bound on i + 1 is tested first, which keeps both index reads inside the string. "1. a"
    // and "1) a" pass, "1.a" does not.
    if (i == 0 || i + 1 >= s.size() || (s[i] != '.' && s[i] != ')') || s[i + 1] != ' ') {
      return std::nullopt;
    }
    rest = s.substr(i + 2);
  }
  rest = TrimSpace(rest);
  ListItem out;
  // Only bullets can be ticked off. In "1. [x] numbered" the box is stripped below, but the item
  // still counts as open.
  out.done = bullet && (rest.starts_with("[x]") || rest.starts_with("[X]"));
  for (std::string_view box : {"[ ] ", "[x] ", "[X] "}) rest = TrimPrefix(rest, box);
  out.item = std::string(TrimSpace(rest));
  return out;
}

bool NothingSaid(std::string_view s) {
  static const std::array<std::string_view, 13> kNothing = {
      "", "-", "–", "—", "na", "no", "n/a", "nil", "none", "nothing", "none yet", "none so far",
      "nothing yet"};
  // Punctuation and emphasis are trimmed before the lookup, so "None." and "**N/A**" are both
  // found in the list.
  const std::string t = ToLower(Trim(TrimSpace(s), ".!*_ "));
  return std::find(kNothing.begin(), kNothing.end(), t) != kNothing.end();
}

std::string ClipItem(std::string_view s) {
  if (RuneCount(s) <= kMaxPRItemRunes) return std::string(s);
  size_t bytes = 0;
  // Steps over whole code points so that the cut never splits one. An item of 501 runes keeps 499
  // and gains the ellipsis, which makes 500.
  for (size_t n = 0; n < kMaxPRItemRunes - 1; ++n) bytes += DecodeRune(s.substr(bytes)).size;
  return std::string(TrimSpace(s.substr(0, bytes))) + "…";
}

// Needs at least one dash, so "|---|:-:|" is a separator and a row of empty cells, "| | |", is
// not.
bool TableSeparator(std::string_view t) {
  if (!t.starts_with("|") || t.find('-') == std::string_view::npos) return false;
  return t.find_first_not_of("|-: ") == std::string_view::npos;
}

std::optional<std::string> TableRow(std::string_view s, const std::vector<std::string>& lines,
                                    size_t index) {
  if (TableSeparator(s)) return std::nullopt;
  // The row directly above a separator is the table's header and gives no item; this is why the
  // function needs all lines and the index.
  if (index + 1 < lines.size() && TableSeparator(TrimSpace(lines[index + 1]))) return std::nullopt;
  std::string_view inner = TrimSuffix(TrimPrefix(s, "|"), "|");
  std::vector<std::string> cells;
  for (const std::string& c : Split(inner, "|")) {
    std::string_view cell = TrimSpace(c);
    if (!cell.empty()) cells.emplace_back(cell);
  }
  // Empty cells are already gone, so "| unit | pass |" becomes "unit — pass", and a row that only
  // says "n/a" is dropped.
  if (cells.empty() || NothingSaid(Join(cells, " "))) return std::nullopt;
  return Join(cells, " — ");
}

// Lowercases, and turns each run of dashes, underscores and white space into one space. The space
// is written only ahead of a following rune, so none is left at either end: "Test_-Plan " gives
// "test plan".
std::string NormHeading(std::string_view s) {
  std::string out;
  bool space = false;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    i += static_cast<size_t>(d.size);
    char32_t r = d.rune;
    if (r == '-' || r == '_' || IsSpace(r)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    AppendRune(out, ToLowerRune(r));
  }
  return out;
}

bool LetterOrDigit(char32_t r) {
  if (r < 0x80) return (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  // Beyond ASCII a rune counts as a letter only if it has an upper or lower case form; runes of
  // scripts without case therefore act as word boundaries.
  return ToLowerRune(r) != r || ToUpperRune(r) != r;
}

bool BoundaryAfter(std::string_view rest) {
  if (rest.empty()) return true;
  if (!LetterOrDigit(DecodeRune(rest).rune)) return true;
  if (rest.front() == 's') {
    rest.remove_prefix(1);
    return rest.empty() || !LetterOrDigit(DecodeRune(rest).rune);
  }
  return false;
}

// The phrase has to stand at the start of the heading. Plurals work both ways: the phrase "tests"
// also tries the stem "test" and so matches "Test plan", while BoundaryAfter lets the phrase
// "test" match "Tests". "Summaryx" fails for "summary".
bool MatchesPhrase(std::string_view heading, std::string_view phrase) {
  const std::string h = NormHeading(heading);
  const std::string p = NormHeading(phrase);
  if (p.empty()) return false;
  std::vector<std::string_view> stems = {p};
  if (p.size() > 1 && p.ends_with('s')) stems.push_back(std::string_view(p).substr(0, p.size() - 1));
  for (std::string_view stem : stems) {
    if (std::string_view(h).starts_with(stem) && BoundaryAfter(std::string_view(h).substr(stem.size()))) {
      return true;
    }
  }
  return false;
}

// Removes known trailer lines wherever they stand, then cuts from the last rule to the end if no
// heading follows that rule. With "- a", "", "---", "sent from my phone" only the first two lines
// remain.
std::vector<std::string> WithoutTrailer(std::vector<std::string> lines) {
  static constexpr std::array<std::string_view, 3> kTrailers = {
      "🤖 generated with", "co-authored-by:", "morvik-session:"};
  std::erase_if(lines, [](const std::string& line) {
    const std::string t = ToLower(TrimSpace(line));
    return std::any_of(kTrailers.begin(), kTrailers.end(),
                       [&](std::string_view p) { return t.starts_with(p); });
  });
  std::optional<size_t> rule;
  bool fence = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = TrimSpace(lines[i]);
    if (FenceLine(t)) {
      fence = !fence;
      continue;
    }
    // The blank line above tells a rule from a setext underline. Later matches overwrite earlier
    // ones, so the last rule wins.
    if (!fence && Rule(t) && (i == 0 || Blank(lines[i - 1]))) rule = i;
  }
  if (!rule) return lines;
  for (size_t i = *rule + 1; i < lines.size(); ++i) {
    const bool underlined = !Blank(lines[i]) && i + 1 < lines.size() &&
                            SetextUnderline(TrimSpace(lines[i + 1]));
    if (MarkdownHeading(lines[i]) || BoldHeading(TrimSpace(lines[i])) || underlined) return lines;
  }
  lines.resize(*rule);
  return lines;
}

}  // namespace sections_internal

const std::vector<std::string>& DefaultPRSectionHeadings() {
  static const std::vector<std::string> none;
  return none;
}

std::vector<PRSection> ParsePRSections(std::string_view body,
                                       const std::vector<std::string>& phrases) {
  using namespace sections_internal;
  std::vector<PRSection> kept;
  if (phrases.empty()) return kept;
  const std::vector<std::string> lines = WithoutTrailer(Lines(body));
  // Points into kept. Growing kept can move its elements, so the pointer is set again right after
  // the only push_back.
  PRSection* current = nullptr;
  bool in_item = false;
  bool prev_blank = true;
  bool in_comment = false;
  std::string fence;
  auto add = [&](std::string item) {
    if (current->Items.size() < kMaxPRSectionItems) current->Items.push_back(ClipItem(item));
    in_item = !current->Items.empty();
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view text = TrimRightBlanks(lines[i]);
    const std::string_view t = TrimSpace(text);
    if (!fence.empty()) {
      // The closing line needs the same mark, at least as many of them and nothing else: "```"
      // does not close a fence opened with "````".
      if (t.starts_with(fence) && AllOf(t, fence[0])) fence.clear();
      continue;
    }
    if (FenceLine(t)) {
      const char c = t[0];
      // Keeps just the run of marks, so "```cpp" is remembered as "```".
      fence = std::string(t.substr(0, t.find_first_not_of(c) == std::string_view::npos
                                          ? t.size()
                                          : t.find_first_not_of(c)));
      prev_blank = false;
      in_item = false;
      continue;
    }
    auto [s, still_in_comment] = StripComments(t, in_comment);
    in_comment = still_in_comment;
    // A line holding nothing but a comment counts as blank: it ends the open item and allows a
    // setext or bold heading next.
    if (s.empty()) {
      prev_blank = true;
      in_item = false;
      continue;
    }
    std::optional<std::string> heading = MarkdownHeading(text);
    // Without a blank line before it, text above dashes stays text. List items are excluded as
    // well, so "- a" over "---" yields the item "a ---".
    if (!heading && prev_blank && i + 1 < lines.size() && SetextUnderline(TrimSpace(lines[i + 1])) &&
        !SectionListItem(s) && !s.starts_with("|")) {
      heading = s;
      // Skips the underline, which would otherwise be read as text of the new section.
      ++i;
    }
    if (!heading && prev_blank) heading = BoldHeading(s);
    if (heading) {
      // Every heading closes the open section, wanted or not, so items under an unwanted heading
      // are not filed under the previous one.
      current = nullptr;
      const bool wanted = std::any_of(phrases.begin(), phrases.end(), [&](const std::string& p) {
        return MatchesPhrase(*heading, p);
      });
      if (wanted && kept.size() < kMaxPRSections) {
        kept.push_back(PRSection{*heading, {}});
        current = &kept.back();
      }
      in_item = false;
    } else if (current != nullptr) {
      if (s.starts_with("|")) {
        if (auto row = TableRow(s, lines, i); row && current->Items.size() < kMaxPRSectionItems) {
          current->Items.push_back(ClipItem(*row));
        }
        in_item = false;
      } else if (auto item = SectionListItem(s)) {
        if (item->done || NothingSaid(item->item)) {
          in_item = false;
        } else {
          add(item->item);
        }
      } else if (in_item) {
        std::string& last = current->Items.back();
        // A wrapped line joins the item above, and the sum is clipped again to keep the limit.
        last = ClipItem(last + " " + s);
      } else if (!NothingSaid(s)) {
        add(s);
      }
    }
    prev_blank = false;
  }
  return kept;
}

std::optional<std::vector<std::string>> PRHeadingsSetting(std::string_view value) {
  auto doc = json::Document::Parse(value);
  if (!doc || !doc->root().IsArray()) return std::nullopt;
  std::vector<std::string> out;
  // Tells a stop at a non-string element from a normal end. One such element rejects the whole
  // list, whereas "[]" gives an engaged, empty list.
  bool ok = true;
  doc->root().ForEachElement([&](json::Value e) {
    auto s = e.String();
    if (!s) {
      ok = false;
      return false;
    }
    std::string_view p = TrimSpace(*s);
    if (!p.empty()) out.emplace_back(p);
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

// Phrases that normalise to nothing are skipped, as they can match no heading. Repeated phrases
// are kept, so a list with a duplicate has another key than one without.
std::string HeadingsKey(const std::vector<std::string>& phrases) {
  std::vector<std::string> norm;
  for (const std::string& p : phrases) {
    std::string n = sections_internal::NormHeading(p);
    if (!n.empty()) norm.push_back(std::move(n));
  }
  std::sort(norm.begin(), norm.end());
  return Join(norm, "|");
}

bool HeadingMatches(std::string_view heading, std::string_view phrase) {
  return sections_internal::MatchesPhrase(heading, phrase);
}

}  // namespace kesh::outputs
