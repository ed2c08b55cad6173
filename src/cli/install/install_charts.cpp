/*
 * Handles flow charts in two separate passes. The reporting pass joins the registry's session
 * folders with the selection's writable ones, turns them into rows and prints a line for each row
 * that counts, followed by a summary taken from those same rows. The re-stamping pass gets its
 * repositories from the caller, finds each declared agent's chart file and puts it through a chain
 * of checks, then writes it back and notes the write in the selection. A repository or chart that
 * fails a check is passed over, and the loop goes on with the next.
 */
#include "cli/install/install_charts.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "assets/assets.h"
#include "atomicfile/atomicfile.h"
#include "base/path.h"
#include "flowchart/chart.h"
#include "flowchart/skill.h"
#include "flowchart/stamp.h"
#include "hooks/declarations.h"
#include "integrate/notes.h"
#include "cli/common/termout.h"
#include "places/flowchart_rows.h"
#include "places/repos_scan.h"
#include "registry/store.h"

namespace kesh::cli {

namespace {

// Anything at the path that can be looked up counts, a dangling link too.
bool Present(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::string AgentToml(const std::string& repo) { return path::Join(repo, ".kesh", "agent.toml"); }

}  // namespace

std::vector<std::string> ReposFromRegistry(registry::Registry* reg) {
  std::vector<std::string> out;
  // KnownRepos hands over its pointer untested, so this line is what turns a null registry into an
  // empty list.
  if (reg == nullptr) return out;
  Result<std::vector<std::string>> cwds = reg->Folders().SessionCwds();
  if (!cwds) return out;
  // The set both drops repeats and sorts: sessions in c, b and b come out as b, c.
  std::set<std::string> folders;
  for (const std::string& c : *cwds)
    if (!c.empty()) folders.insert(c);
  // Only the session folder itself is looked at, not its parents: a session in d/inner does not
  // bring in d, even when d holds the file.
  for (const std::string& c : folders)
    if (Present(AgentToml(c))) out.push_back(c);
  return out;
}

std::vector<std::string> KnownRepos(const std::string& state_dir) {
  std::unique_ptr<registry::Registry> reg = registry::Registry::NewReader(state_dir);
  return ReposFromRegistry(reg.get());
}

// The noun stands once and agrees with the number before it: 2 and 1 give "2 charts stale, 1
// missing", 0 and 1 give "1 chart missing".
std::string chartsPhrase(int stale, int missing) {
  auto Plural = [](int n) { return n == 1 ? "" : "s"; };
  if (stale > 0 && missing > 0) return fmt::format("{} chart{} stale, {} missing", stale, Plural(stale), missing);
  if (stale > 0) return fmt::format("{} chart{} stale", stale, Plural(stale));
  if (missing > 0) return fmt::format("{} chart{} missing", missing, Plural(missing));
  return "every chart current";
}

ChartTally TallyCharts(const std::vector<wire::FlowchartRow>& rows) {
  ChartTally t;
  for (const wire::FlowchartRow& r : rows) {
    const wire::ChartStanding at = wire::StandingOf(r);
    // Leaving before the increment keeps such a row out of the total as well as out of both lists.
    // A current chart raises only the total.
    if (at == wire::ChartStanding::kNotCounted) continue;
    ++t.declared;
    if (at == wire::ChartStanding::kStale) t.stale.push_back(r.agent);
    if (at == wire::ChartStanding::kMissing) t.missing.push_back(r.agent);
  }
  return t;
}

std::vector<std::string> ChartFolders(const std::string& state_dir, const onboard::Selection& sel) {
  std::set<std::string> folders;
  for (const std::string& r : KnownRepos(state_dir)) folders.insert(r);
  for (const std::string& r : sel.Writable())
    if (!r.empty()) folders.insert(r);
  // An empty std::function throws when called, so it is tested first. Filtering after both sources
  // are joined means a declined folder goes even if sessions ran in it.
  if (const std::function<bool(std::string_view)> declined = places::DeclinedRoots(sel))
    std::erase_if(folders, [&](const std::string& f) { return declined(f); });
  return {folders.begin(), folders.end()};
}

std::string ChartLines(const std::vector<std::string>& folders, Time now) {
  if (folders.empty()) {
    return "  no repositories known yet — charts appear after the first agent session runs anywhere "
           "(the daemon derives them on its scan)\n";
  }
  const std::vector<wire::FlowchartRow> rows = places::DeclaredChartRows(folders, now);
  std::string out;
  for (const wire::FlowchartRow& r : rows) {
    switch (wire::StandingOf(r)) {
      // Inside this switch, continue moves on to the next row, while the break for a current chart
      // leaves only the switch and reaches the lines below it.
      case wire::ChartStanding::kNotCounted:
        continue;
      case wire::ChartStanding::kMissing: {
        const std::string why = r.absent && !r.absent->charter_why.empty() ? r.absent->charter_why
                                                                            : std::string("nothing to extract");
        out += fmt::format("  {}: no chart — {}\n", r.agent, why);
        continue;
      }
      case wire::ChartStanding::kStale:
        out += fmt::format("  {}: the chart committed in {} is stale — {}\n", r.agent, path::Base(r.repo),
                           r.stale_because);
        continue;
      case wire::ChartStanding::kCurrent:
        break;
    }
    if (r.tier == "authored") {
      out += fmt::format("  {}: declared chart committed in {}\n", r.agent, path::Base(r.repo));
      continue;
    }
    // The bytes are parsed only to count nodes; if they do not parse, the line says 0 nodes.
    Result<flowchart::Chart> chart = flowchart::Parse(r.chart.bytes);
    out += fmt::format("  {}: extracted {} nodes from its charter's sources — the app shows it as `extracted`, "
                       "refreshed with the skill\n",
                       r.agent, chart ? chart->Nodes.size() : 0);
  }
  const ChartTally t = TallyCharts(rows);
  // Nothing is lost by returning another text here: with no row counted, no line was added to out.
  if (t.declared == 0) return "  no declared agents found (.kesh/agent.toml) in the known repositories\n";
  if (!t.stale.empty() || !t.missing.empty()) {
    // Stale names go before missing ones, the same order as the numbers in chartsPhrase.
    std::vector<std::string> names = t.stale;
    names.insert(names.end(), t.missing.begin(), t.missing.end());
    out += fmt::format("  {} of {} declared: {}\n",
                       chartsPhrase(static_cast<int>(t.stale.size()), static_cast<int>(t.missing.size())),
                       t.declared, fmt::join(names, ", "));
  }
  return out;
}

void SeedFlowcharts(const std::string& state_dir, const onboard::Selection& sel, Time now, std::FILE* out) {
  Put(out, ChartLines(ChartFolders(state_dir, sel), now));
}

int RestampLegacyCharts(const InstallOpts& opts, onboard::Selection& sel,
                        const std::vector<std::string>& repos) {
  int count = 0;
  std::vector<std::string> would;
  for (const std::string& repo : repos) {
    Result<std::vector<std::string>> names = hooks::DeclaredNames(AgentToml(repo));
    if (!names) continue;
    for (const std::string& name : *names) {
      const std::string file = assets::ChartPath(repo, name);
      Result<std::string> bytes = flowchart::ReadTextFile(file);
      if (!bytes) continue;
      Result<flowchart::Chart> chart = flowchart::Parse(*bytes);
      if (!chart) continue;
      const flowchart::Freshness f = flowchart::CheckIn(*chart, flowchart::Roots{repo, ""});
      // A chart stale for any other reason than its format shows a real
      // change, which a new stamp would hide.
      if ((f.Stale && !f.OldFormat) || !f.Legacy) continue;
      // Only the canonical form: a file edited by hand is never rewritten.
      Result<std::string> canon = flowchart::MarshalIndent(*chart);
      // This comparison has to come before Restamp, which changes the parsed chart in place;
      // afterwards the bytes would differ for that reason alone.
      if (!canon || *canon != *bytes) continue;
      if (!flowchart::Restamp(*chart, repo)) continue;
      // The dry run stops here, ahead of the selection check and the write, so its count does not
      // depend on what is selected.
      if (opts.dryRun) {
        would.push_back(file);
        ++count;
        continue;
      }
      if (!onboard::MustBeWritable(file, sel)) continue;
      Result<std::string> out = flowchart::MarshalIndent(*chart);
      if (!out) continue;
      // A failed write is printed and neither counted nor noted, and the remaining charts are
      // still tried.
      if (Status w = atomicfile::Write(file, *out, 0644); !w) {
        opts.Print(fmt::format("  {}: could not re-stamp {}: {}\n", name,
                               fmt::format(".kesh/agents/{}/flowchart.json", name), w.error().text()));
        continue;
      }
      // Noted only once the write has succeeded, so the selection's record does not name a file
      // this step failed to change.
      sel.NoteWrittenFile(repo, file, "install-restamp", opts.Now());
      ++count;
    }
  }
  // With nothing to re-stamp there is no summary line; failed writes have already printed their
  // own.
  if (count == 0) return 0;
  const std::string noun = count == 1 ? "flow chart" : "flow charts";
  if (opts.dryRun) {
    opts.Print("  " + integrate::WrapNote(fmt::format(
                          "would re-stamp {} {} to the new fingerprint (their content did not change)",
                          count, noun)) +
               "\n");
    for (const std::string& p : would) opts.Print(fmt::format("    {}\n", p));
  } else {
    opts.Print("  " + integrate::WrapNote(fmt::format("re-stamped {} {} to the new fingerprint (their "
                                                      "content did not change) — commit them with "
                                                      "your work",
                                                      count, noun)) +
               "\n");
  }
  return count;
}

}  // namespace kesh::cli
