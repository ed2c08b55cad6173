/*
 * Builds a flow chart from the prose of a charter or of the skills it mentions. Extract tries the
 * skills first and the charter last, and reads each text in three ways: as a phases table, as bold
 * numbered steps, then as numbered headings. The first reading that finds a flow supplies the
 * nodes and edges, and the rest are not tried. Each reader returns a Shape whose found flag stays
 * unset when the text does not fit. The title comes from the charter's description, whichever file
 * supplied the flow.
 */
#include "flowchart/extract.h"

#include <map>

#include <re2/re2.h>

#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "flowchart/charter.h"
#include "flowchart/internal/common.h"
#include "flowchart/skill.h"
#include "flowchart/stamp.h"

namespace kesh::flowchart {
namespace {

using internal::AllHits;
using internal::FirstHit;
using internal::Hit;

// Takes level-two headings with one of these words as a whole word, in any letter case: "## The
// workflow" matches, "## Workflows" does not.
const re2::RE2& FlowHeadingRe() {
  static const re2::RE2 re(
      R"((?mi)^##\s+.*\b(phases?|the tick|process|procedure|steps|workflow|flow|campaign)\b.*$)");
  return re;
}
// Needs white space after the two signs, so "###" headings stay inside the section.
const re2::RE2& SectionEndRe() {
  static const re2::RE2 re(R"((?m)^##\s)");
  return re;
}
// The groups are number, title and the rest of the line: "**1 · Read.** Open the file" gives "1",
// "Read" and "Open the file". A title cannot contain a full stop or an asterisk.
const re2::RE2& BoldStepRe() {
  static const re2::RE2 re(R"((?m)^\*\*(\d+)\s*·\s*([^.*]+)\.?\*\*[ \t]*(.*)$)");
  return re;
}
const re2::RE2& SubHeadingRe() {
  static const re2::RE2 re(R"((?m)^###\s+(.+)$)");
  return re;
}
const re2::RE2& PhaseHeadingRe() {
  static const re2::RE2 re(R"((?m)^###\s+(?:Phase\s+)?(\d+)\s*·\s*(.+)$)");
  return re;
}
// The second group takes part only when ", conditionally" is present, and FromHeadings relies on
// that to tell the two forms apart.
const re2::RE2& GateMarkRe() {
  static const re2::RE2 re(R"((?:→|->)\s*\*\*((?:GATE|G)\s*\d+)(,\s*conditionally)?\*\*)");
  return re;
}
const re2::RE2& GateMentionRe() {
  static const re2::RE2 re(R"(G\d+)");
  return re;
}
// The header argument is itself a pattern and is inserted unquoted. Group 1 holds the rows below
// the separator line and ends at the first line that does not begin with "|".
std::string TableRe(std::string_view header) {
  return std::string(R"((?m)^\|[^\n]*)") + std::string(header) +
         R"([^\n]*\n\|[-| :]+\n((?:\|.*\n?)+))";
}
const re2::RE2& PhasesTableRe() {
  static const re2::RE2 re(TableRe(R"(Phase\s*\|)"));
  return re;
}
const re2::RE2& GateTableRe() {
  static const re2::RE2 re(TableRe(R"(#\s*\|\s*Gate)"));
  return re;
}

// Reads only the first table that matches. Rows with fewer than min_cells cells are dropped, so
// callers may index cells up to min_cells - 1 without a check.
std::vector<std::vector<std::string>> Table(std::string_view text, const re2::RE2& re,
                                            size_t min_cells) {
  std::vector<std::vector<std::string>> rows;
  std::optional<Hit> hit = FirstHit(re, text);
  if (!hit) return rows;
  for (const std::string& line : Split(TrimSpace(hit->Group(1)), "\n")) {
    std::vector<std::string> cells;
    // The outer bars are trimmed before splitting, otherwise each row would gain an empty cell at
    // both ends: "| 1 | Read |" gives "1" and "Read".
    for (const std::string& cell : Split(Trim(line, "| "), "|")) {
      cells.emplace_back(TrimSpace(cell));
    }
    if (cells.size() >= min_cells) rows.push_back(std::move(cells));
  }
  return rows;
}

// The text after the first flow heading up to the next level-two heading.
std::string_view FlowSection(std::string_view text) {
  std::optional<Hit> heading = FirstHit(FlowHeadingRe(), text);
  if (!heading) return {};
  std::string_view rest = text.substr(heading->end);
  std::optional<Hit> end = FirstHit(SectionEndRe(), rest);
  // Offsets in end count from rest, not from the full text. With no further heading the section
  // runs to the end.
  return end ? rest.substr(0, end->start) : rest;
}

// Keeps the hits whose start lies outside ``` fences; a fence still open at
// the end covers the rest of the text.
std::vector<Hit> OutsideFences(std::string_view text, std::vector<Hit> hits) {
  std::vector<std::pair<size_t, size_t>> fences;
  constexpr size_t kShut = std::string_view::npos;
  size_t open = kShut;  // where the open fence's line starts
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t stop = nl == std::string_view::npos ? text.size() : nl + 1;
    // A line such as "```cpp" toggles the fence as well, because only its beginning is tested.
    if (HasPrefix(TrimSpace(text.substr(start, stop - start)), "```")) {
      if (open != kShut) {
        // The range runs from the opening line through the closing line, both included.
        fences.emplace_back(open, stop);
        open = kShut;
      } else {
        open = start;
      }
    }
    start = stop;
  }
  if (open != kShut) fences.emplace_back(open, text.size() + 1);
  std::vector<Hit> out;
  for (Hit& h : hits) {
    bool fenced = false;
    for (const auto& [from, to] : fences) fenced = fenced || (h.start >= from && h.start < to);
    if (!fenced) out.push_back(std::move(h));
  }
  return out;
}

// The first "gate <n> approves …." sentence anywhere in the file.
std::string GateDetail(std::string_view text, std::string_view number) {
  // Compiled on each call because the number is part of the pattern. A star or white space must
  // follow the number, so a search for gate 2 does not stop at "Gate 21 approves". The sentence
  // may span lines and ends at its first full stop.
  re2::RE2 re(R"((?is)\*{0,2}(?:gate|g)\s*)" + re2::RE2::QuoteMeta(number) +
              R"(\*{0,2}\s+(approves[^.]*\.))");
  std::optional<Hit> hit = FirstHit(re, text);
  if (!hit) return {};
  return Clip(StripMD(hit->Group(1)), ExtractDetailLimit);
}

std::string KindAt(size_t i, size_t count) {
  if (i + 1 == count) return "end";
  if (i == 0) return "start";
  return "step";
}

void Link(Shape& shape, const std::string& from, const std::string& to) {
  shape.edges.push_back({from, to, "", ""});
}

// Detail and more from a paragraph of prose, as steps and headings take them.
void SetProse(Node& node, std::string_view paragraph) {
  // Detail has to be set first, since MoreFor compares the paragraph against it.
  node.Detail = Clip(StripMD(FirstSentence(paragraph)), ExtractDetailLimit);
  node.More = MoreFor(node.Detail, paragraph);
}

std::string TitleOf(std::string_view charter, std::string_view agent) {
  std::string desc;
  if (re2::RE2::PartialMatch(charter, internal::DescriptionRe(), &desc)) {
    std::string_view t = TrimSpace(desc);
    ptrdiff_t dot = Index(t, ".");
    // Only the part before the first full stop is used: "Reviews diffs. Then reports." gives
    // "Reviews diffs". A stop at index 0 is ignored, as nothing stands before it.
    if (dot > 0) t = t.substr(0, static_cast<size_t>(dot));
    // A blank description is no title either: a chart needs one.
    if (!t.empty() && t.size() <= ExtractTitleMaxBytes) return std::string(t);
  }
  return std::string(agent);
}

// Climbs from the charter's folder and takes the parent of the nearest ".claude":
// "/r/.claude/agents/x.md" gives "/r". It looks at six folders at most, stops where a folder is
// its own parent, and falls back to the charter's own folder.
std::string RepoRootOf(const std::string& charter_path) {
  const std::string own = path::Dir(charter_path);
  std::string dir = own;
  for (int i = 0; i < 6; ++i) {
    if (path::Base(dir) == ".claude") return path::Dir(dir);
    std::string parent = path::Dir(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return own;
}

Chart Assemble(std::string_view agent, std::string title, const std::string& root,
               const std::string& file, const std::string& charter, Shape shape, Time now) {
  Chart c;
  c.Agent = std::string(agent);
  c.Title = std::move(title);
  c.GeneratedBy = "kesh extractor, from " + path::Base(path::Dir(file)) + "/" + path::Base(file);
  c.Nodes = std::move(shape.nodes);
  c.Edges = std::move(shape.edges);
  std::vector<std::string> sources{file};
  // The charter is a source even when a skill supplied the flow, because the title comes from it;
  // the check avoids listing it twice.
  if (file != charter) sources.push_back(charter);
  Stamp(c, root, sources, now);
  return c;
}

}  // namespace

std::string StripMD(std::string_view s) { return ReplaceAll(ReplaceAll(s, "**", ""), "`", ""); }

// Blank lines before the text are skipped and the first one after it ends the paragraph. A heading
// or fence also ends it, so text that opens with one gives an empty result.
std::string FirstParagraph(std::string_view s) {
  std::vector<std::string> taken;
  for (const std::string& line : Split(s, "\n")) {
    std::string_view t = TrimSpace(line);
    if (t.empty()) {
      if (taken.empty()) continue;
      break;
    }
    if (HasPrefix(t, "#") || HasPrefix(t, "```")) break;
    taken.emplace_back(t);
  }
  return Join(taken, " ");
}

std::string FirstSentence(std::string_view s) {
  std::string text(TrimSpace(ReplaceAll(s, "`", "")));
  // A full stop ends the sentence only with a space behind it, so "SKILL.md" or "1.2" stays whole.
  // Writing the bound as i + 1 keeps the unsigned comparison right for empty text.
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '.' && text[i + 1] == ' ') return text.substr(0, i + 1);
  }
  return text;
}

std::string OneLine(std::string_view s) { return Join(Fields(s), " "); }

// Counts code points, not bytes, so a multi-byte character is never split, and the ellipsis fits
// within n. With n = 12, "alpha beta gamma" has its last usable space at index 10 and becomes
// "alpha beta…".
std::string Clip(std::string_view s, int n) {
  std::string line = OneLine(s);
  std::vector<size_t> at;  // the byte offset of each code point
  std::vector<char32_t> runes;
  for (size_t i = 0; i < line.size();) {
    DecodedRune r = DecodeRune(std::string_view(line).substr(i));
    at.push_back(i);
    runes.push_back(r.rune);
    i += static_cast<size_t>(r.size);
  }
  // A limit of zero or less means no limit, though white space has still been folded.
  if (n <= 0 || runes.size() <= static_cast<size_t>(n)) return line;
  int cut = n - 1;
  // Looks for a space only in the second half, so that one long word cannot shrink the result to
  // almost nothing; failing that, the cut falls inside a word.
  for (int i = n - 2; i > n / 2; --i) {
    if (runes[static_cast<size_t>(i)] == U' ') {
      cut = i;
      break;
    }
  }
  return line.substr(0, at[static_cast<size_t>(cut)]) + "…";
}

// Returns the whole paragraph, not just what the detail lacks: "Read it." out of "Read it. Then
// reply." gives both sentences. The result is empty when the detail already says it all. Markup
// and spacing are evened out on both sides first, so they do not count as a difference.
std::string MoreFor(std::string_view detail, std::string_view paragraph) {
  std::string p = OneLine(StripMD(paragraph));
  std::string d = OneLine(StripMD(detail));
  if (HasSuffix(d, "…") && p != d) return p;
  if (RuneCount(d) >= RuneCount(p)) return {};
  return p;
}

Shape FromTables(std::string_view text) {
  Shape shape;
  std::vector<std::vector<std::string>> phases;
  // A row whose first cell is blank gives no id; it is passed over with the
  // gates it names, and the other rows still make the chart.
  for (auto& row : Table(text, PhasesTableRe(), 5)) {
    if (!TrimSpace(row[0]).empty()) phases.push_back(std::move(row));
  }
  if (phases.empty()) return shape;
  std::map<std::string, std::string> gate_names;
  for (const auto& row : Table(text, GateTableRe(), 3)) {
    // The key is the entire first cell, so it has to read exactly like the mention, for example
    // "G1". A later row with the same key replaces the earlier name.
    if (HasPrefix(row[0], "G")) gate_names[row[0]] = row[1];
  }
  std::string prev;
  for (size_t i = 0; i < phases.size(); ++i) {
    const std::vector<std::string>& c = phases[i];
    // Taking the first field relies on the filter above, which left no phase with a blank first
    // cell. "1 Build" gives the id "p1" and keeps the full cell as label.
    Node n{"p" + Fields(c[0])[0], KindAt(i, phases.size()), c[0]};
    n.Sub = "runs on: " + c[2];
    n.Detail = Clip(c[3], ExtractDetailLimit);
    n.More = MoreFor(n.Detail, c[3]);
    if (i > 0) Link(shape, prev, n.ID);
    prev = n.ID;
    shape.nodes.push_back(std::move(n));
    for (const Hit& g : AllHits(GateMentionRe(), c[4])) {
      std::string mention(c[4].substr(g.start, g.end - g.start));
      auto named = gate_names.find(mention);
      Node gate{ToLower(mention), "gate",
                named == gate_names.end() ? mention : mention + " — " + named->second};
      Link(shape, prev, gate.ID);
      // The gate becomes the point the next node links from. If phase 1 names G1, the edges run
      // p1→g1→p2, so the flow passes through the gate.
      prev = gate.ID;
      shape.nodes.push_back(std::move(gate));
    }
  }
  shape.found = true;
  return shape;
}

Shape FromSteps(std::string_view text) {
  Shape shape;
  std::string_view section = FlowSection(text);
  if (section.empty()) return shape;
  std::vector<Hit> steps = OutsideFences(section, AllHits(BoldStepRe(), section));
  // Fewer than three steps are not taken as a flow; the shape goes back with found unset and the
  // next reading gets its turn.
  if (steps.size() < 3) return shape;
  std::vector<Hit> subs = OutsideFences(section, AllHits(SubHeadingRe(), section));
  for (size_t i = 0; i < steps.size(); ++i) {
    const Hit& s = steps[i];
    const size_t after = i == 0 ? 0 : steps[i - 1].start;
    std::string stage;
    for (const Hit& h : subs) {
      // Only subheadings between the previous step and this one count, and the last of them wins.
      // With one heading above steps 1 and 2, step 1 gets the stage and step 2 gets none. The
      // first step has no lower bound, so a heading at offset 0 is not lost.
      if ((i == 0 || h.start > after) && h.start < s.start) {
        stage = ToLower(TrimSpace(StripMD(h.Group(1))));
      }
    }
    // What follows the bold on the step's own line, up to the next step.
    const size_t body =
        s.groups[2] ? static_cast<size_t>(s.groups[2]->data() - section.data()) : s.end;
    const size_t stop = i + 1 < steps.size() ? steps[i + 1].start : section.size();
    // If nothing follows the bold text on its line, that line is blank here and the paragraph
    // below it is used instead.
    std::string paragraph = FirstParagraph(section.substr(body, stop - body));
    std::string number(s.Group(1));
    Node n{"s" + number, KindAt(i, steps.size()),
           number + " · " + std::string(TrimSpace(s.Group(2)))};
    SetProse(n, paragraph);
    n.Stage = std::move(stage);
    if (i > 0) Link(shape, shape.nodes.back().ID, n.ID);
    shape.nodes.push_back(std::move(n));
  }
  shape.found = true;
  return shape;
}

// Treats numbered level-three headings as the steps, with a gate behind each heading that carries
// a gate mark. As with bold steps, at least three are needed.
Shape FromHeadings(std::string_view text) {
  Shape shape;
  std::string_view section = FlowSection(text);
  if (section.empty()) return shape;
  std::vector<Hit> heads = AllHits(PhaseHeadingRe(), section);
  if (heads.size() < 3) return shape;
  std::string prev;
  for (size_t i = 0; i < heads.size(); ++i) {
    const Hit& h = heads[i];
    std::string number(h.Group(1));
    std::string title(TrimSpace(h.Group(2)));
    std::optional<Hit> mark = FirstHit(GateMarkRe(), title);
    std::string gate_text;
    bool conditional = false;
    if (mark) {
      gate_text = std::string(mark->Group(1));
      // The gate text and this flag must be taken before the replacement below: the mark's groups
      // are views into title, which is about to change.
      conditional = mark->groups[1].has_value();
      re2::RE2::GlobalReplace(&title, GateMarkRe(), "");
      title = std::string(TrimRight(TrimSpace(title), " →-"));
    }
    const size_t stop = i + 1 < heads.size() ? heads[i + 1].start : section.size();
    std::string paragraph(TrimSpace(FirstParagraph(section.substr(h.end, stop - h.end))));
    // A last heading that carries a gate stays a step, because the gate node comes after it.
    std::string kind = i == 0                               ? "start"
                       : i + 1 == heads.size() && !mark ? "end"
                                                            : "step";
    Node n{"h" + number, kind, number + " · " + title};
    SetProse(n, paragraph);
    if (i > 0) Link(shape, prev, n.ID);
    prev = n.ID;
    shape.nodes.push_back(std::move(n));
    if (mark) {
      // "GATE" has to be removed before "G", or "GATE 2" would turn into "ATE 2". "GATE 2" and
      // "G2" both end up as "2", which gives the id "g2".
      std::string gate_number(TrimSpace(TrimPrefix(TrimPrefix(gate_text, "GATE"), "G")));
      Node gate{"g" + gate_number, "gate", gate_text};
      if (conditional) gate.LabelSuffix = "conditionally";
      // Searches the full text, not just the flow section, since the sentence about the gate may
      // stand elsewhere.
      gate.Detail = GateDetail(text, gate_number);
      Link(shape, prev, gate.ID);
      prev = gate.ID;
      shape.nodes.push_back(std::move(gate));
    }
  }
  shape.found = true;
  return shape;
}

Extraction Extract(std::string_view agent, const std::string& charter_path, const Clock& clock) {
  Result<std::string> charter = ReadTextFile(charter_path);
  // An unreadable charter ends the work with a reason, whereas an unreadable skill further down is
  // merely passed over.
  if (!charter) return {std::nullopt, "the charter could not be read: " + charter.error().text()};
  std::string title = TitleOf(*charter, agent);
  const std::string root = RepoRootOf(charter_path);
  std::vector<std::string> candidates = SkillPaths(*charter, root);
  // Placed last, so a flow written in a mentioned skill is preferred to one in the charter itself.
  candidates.push_back(charter_path);
  for (const std::string& file : candidates) {
    Result<std::string> text =
        file == charter_path ? Result<std::string>(*charter) : ReadTextFile(file);
    if (!text) continue;
    // The order decides when a text fits several readings: a phases table beats bold steps, and
    // those beat headings.
    for (Shape (*way)(std::string_view) : {&FromTables, &FromSteps, &FromHeadings}) {
      Shape shape = way(*text);
      if (shape.found) {
        return {Assemble(agent, title, root, file, charter_path, std::move(shape), clock.Now()),
                ""};
      }
    }
  }
  return {std::nullopt,
          "no phases table or numbered steps in the charter or the skills it loads — nothing to "
          "extract without guessing"};
}

}  // namespace kesh::flowchart
