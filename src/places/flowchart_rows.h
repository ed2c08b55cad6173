#pragma once
// The flowcharts topic's stored agent rows, made from what is on disk: the
// agents declared in each repository's .kesh/agent.toml, the built-in agents
// present in a known repository, and the charters in .claude/agents that no
// declaration covers yet. Each row carries its process chart or why there is
// none, where the chart came from, its staleness, lineage, rename or split
// candidate and icon mark. Pages and items are attached later, per build.
//
// Runs on the repository scan's pass, outside the engine's lock: it reads
// files and a registry snapshot and writes only the icon memory file. One
// call uses its arguments from one thread; the built-in rows context and the
// standing pass are not safe for concurrent use.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "flowchart/chart.h"
#include "places/repos_scan.h"
#include "wire/topics_flowcharts.h"

namespace kesh::registry {
struct State;
}
namespace kesh::hooks {
class StandingPass;
}
namespace kesh::builtins {
struct Agent;
}

namespace kesh::places {

class IconMemory;

// The reason a declared agent without charter or committed chart has none.
std::string NoCharterWhy(std::string_view name);
inline constexpr std::string_view kNoRulebookPlugin = "the rulebook plugin folder was not found";
inline constexpr std::string_view kChartNotWritten = "the extracted chart could not be written: ";

// The chart shown where a chart file exists but yields nothing to show:
// {"agent":<name>,"title":<name>,"nodes":[],"edges":[]}.
std::string EmptyChart(std::string_view name);

// What the scan asks of the world beyond the files it reads; every empty
// member is the real operation.
struct FlowchartSeams {
  // Writes an extracted chart as JSON bytes (flowchart::MarshalIndent).
  std::function<Result<std::string>(const flowchart::Chart&)> encode;
  // The working repository of a folder (outputs::ResolveWorkingRepository).
  std::function<std::optional<wire::RepositoryRef>(const std::string&)> resolve;
};

// A built-in's chart as one scan reads it.
struct builtInChart {
  std::optional<flowchart::Chart> chart;
  std::string raw;
  bool authored = false;  // a shipped chart file
  bool stale = false;
  std::string why;
  std::string profile;
};

// One built-in's row before it is kept, with its key and glyph file.
struct agentKey {
  std::string id;    // lower-cased agent id
  std::string name;  // lower-cased name
  friend auto operator<=>(const agentKey&, const agentKey&) = default;
};
struct builtInRow {
  agentKey key;
  wire::FlowchartRow row;
  std::string glyph;
};

// The built-in rows context the repository scan makes for one pass.
struct builtInRows {
  std::shared_ptr<const registry::State> st;
  std::string pluginDir;                     // may be empty
  std::map<std::string, RepoIdentity> known;  // by repository id
  std::map<std::string, builtInChart> charts;  // by built-in name; filled on first use

  // Appends the built-in rows of every known repository among repos whose
  // key has no row yet, and decorates them. Nothing without a snapshot, a
  // known repository or a pass. declaring: repository id -> the folder
  // its declarations were read from.
  void appendRows(std::vector<wire::FlowchartRow>& rows, const std::vector<std::string>& repos,
                  hooks::StandingPass* pass, const std::map<std::string, std::string>& declaring,
                  std::set<agentKey>& keys, IconMemory& memory, Time now,
                  const FlowchartSeams& seams);
  // The built-in rows of one repository folder in the repository's scope.
  std::vector<builtInRow> rowsFor(const std::string& folder, const std::string& scope, Time now,
                                  const FlowchartSeams& seams);
  // The built-in's chart, read once per scan.
  const builtInChart& chartOf(const builtins::Agent& agent, const FlowchartSeams& seams);
  // The shipped chart file in the plugin folder; none without one.
  std::optional<builtInChart> shippedChart(const builtins::Agent& agent);
};

// The folders declarations are read from: each replaced by its main
// checkout's counterpart through the pass (when given), duplicates dropped,
// sorted, then every folder declined dropped.
std::vector<std::string> declaredFrom(const std::vector<std::string>& repos,
                                      hooks::StandingPass* pass,
                                      const std::function<bool(std::string_view)>& declined);

struct authoredChart {
  std::string raw;
  std::optional<flowchart::Chart> chart;
  bool stale = false;
  std::string why;
  bool exists = false;
};
// A chart file; kind is "committed" or "shipped" and names it in reasons.
authoredChart readAuthoredChart(const std::string& file, const std::string& repo,
                                const std::string& rulebook, std::string_view kind);

// The profile file the chart names next to the chart file, when it exists;
// else empty. Only a plain file name counts.
std::string profileRef(const std::string& chart_file, const flowchart::Chart* chart);

// The committed chart of the agent in repo; the bool says whether one was
// used. With a required source, a parsed chart counts only when one of its
// sources names exactly that path.
std::pair<wire::FlowchartRow, bool> committedRow(const std::string& repo,
                                                 const std::string& rulebook,
                                                 const std::string& name,
                                                 const std::string& required_source,
                                                 wire::FlowchartRow base);

// "extracted" with the bytes, else "none" with the absence record checked
// at now (UTC, whole seconds).
wire::FlowchartRow chartedRow(const std::string& bytes, const std::string& source_path, Time now,
                              wire::FlowchartRow base, wire::FlowchartAbsence absence);

// A chart re-labelled for the local name: agent, and title when it was the
// built-in's name.
Result<std::string> renamedChart(std::string_view built_in, std::string_view local,
                                 const flowchart::Chart& chart, const FlowchartSeams& seams);

struct charterID {
  std::string name;
  std::string description;
};
// The name and description of a charter file.
charterID charterIdentity(const std::string& charter_path);
// The declared agent whose charter alone is missing; empty otherwise.
std::string renameCandidate(const std::string& repo);
// The declared agent whose existing charter was modified closest to the
// discovered charter, within 48 hours; earliest name on a tie.
std::string splitCandidate(const std::string& repo, const std::string& discovered);

// Lineage, missing charters, icon marks and notes of rows[from, end).
void decorateDeclaredRows(std::vector<wire::FlowchartRow>& rows, size_t from,
                          const std::string& repo, IconMemory& memory, Time now,
                          const std::function<std::string(const wire::FlowchartRow&)>& glyph);

// The rows (see the header comment). declined and pass may be empty; without
// built-ins, pass or a state folder the matching parts are left out.
std::vector<wire::FlowchartRow> scanFlowcharts(const std::vector<std::string>& repos,
                                               const std::string& state_dir, Time now,
                                               const std::function<bool(std::string_view)>& declined,
                                               hooks::StandingPass* pass, builtInRows* built_ins,
                                               const FlowchartSeams& seams = {});

// The rows of the agents the folders declare, as the repository scan makes
// them (a committed chart, an extracted one or none, and its staleness),
// for a verb that reports on charts: no built-ins, no charters nobody
// declares, no icon memory, and nothing written.
std::vector<wire::FlowchartRow> DeclaredChartRows(const std::vector<std::string>& folders, Time now);

// The rows' change key: what only the clock moves (absences' check times,
// extracted charts' generation times) does not count.
uint64_t FlowchartRowsKey(const std::vector<wire::FlowchartRow>& rows);

}  // namespace kesh::places
