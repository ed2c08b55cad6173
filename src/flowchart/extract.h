#pragma once
// Draws an agent's chart deterministically from its charter and the skills
// it loads, reading only structure the text declares: a phases table,
// numbered bold steps in a flow section, or numbered phase headings in one.
// Nothing is guessed: without any of the three shapes there is no chart, and
// one sentence says so. The chart is stamped at the clock's now and is not
// validated. Reads files only; safe for concurrent use.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "flowchart/chart.h"

namespace kesh::flowchart {

// Details are clipped to the lint's detail budget.
inline constexpr int ExtractDetailLimit = 110;
// A description longer than this (before its first ".") is no title.
inline constexpr size_t ExtractTitleMaxBytes = 90;

struct Extraction {
  std::optional<Chart> chart;
  std::string reason;  // why there is no chart; empty with one
};

// The chart of agent from its charter: the first of the charter's
// repository skills (in order of mention), then the charter itself, that
// holds a phases table, numbered steps or phase headings, tried in that
// order in each file.
Extraction Extract(std::string_view agent, const std::string& charter_path,
                   const Clock& clock = SystemClock());

// The shapes, exposed for tests: nodes and edges, and whether the shape was
// found in the text.
struct Shape {
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  bool found = false;
};
Shape FromTables(std::string_view text);
Shape FromSteps(std::string_view text);
Shape FromHeadings(std::string_view text);

// Text helpers the shapes use (code points, not bytes, for Clip).
std::string StripMD(std::string_view s);
std::string FirstParagraph(std::string_view s);
std::string FirstSentence(std::string_view s);
std::string OneLine(std::string_view s);
std::string Clip(std::string_view s, int n);
std::string MoreFor(std::string_view detail, std::string_view paragraph);

}  // namespace kesh::flowchart
