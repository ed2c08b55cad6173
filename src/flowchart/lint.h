#pragma once
// Measures a chart against the budgets of the fixed-size cards it is drawn
// on (320 pt wide), and for template placeholders left in place, giving one
// finding per breach: a sentence that says what the limit is and what to
// write instead. Findings are warnings; the chart is written anyway. The
// budgets are exported so that the authoring instructions quote the same
// numbers. Pure functions, safe for concurrent use.

#include <string>
#include <vector>

#include "flowchart/chart.h"

namespace kesh::flowchart {

// In characters (code points of the trimmed text) unless said otherwise.
inline constexpr int BudgetLabel = 48;       // a label, every kind but note
inline constexpr int BudgetSub = 39;         // a sub, and an outcome's drawn verdict line
inline constexpr int BudgetSubFan = 27;      // the sub of a card sharing a row
inline constexpr int BudgetDetail = 110;     // a detail, every kind but gate and note
inline constexpr int BudgetGateDetail = 180; // a gate's detail
inline constexpr int BudgetEdgeLabel = 24;   // an edge's label
inline constexpr int BudgetNote = 160;       // a note's text
inline constexpr int BudgetNotes = 3;        // notes per chart
inline constexpr int BudgetVerdictWord = 3;  // words in a verdict
inline constexpr int MinFlowNodes = 8;       // nodes of every kind but note
inline constexpr int MaxFlowNodes = 20;

// The findings for chart, in a fixed order; none for no chart.
std::vector<Finding> Lint(const Chart* chart);

// Each finding's message on its own line, after a line feed and "  - ".
std::string FormatFindings(const std::vector<Finding>& findings);

}  // namespace kesh::flowchart
