#include "cli/install/install_charts.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "assets/assets.h"
#include "atomicfile/atomicfile.h"
#include "base/path.h"
#include "flowchart/chart.h"
#include "flowchart/extract.h"
#include "flowchart/skill.h"
#include "flowchart/stamp.h"
#include "hooks/declarations.h"
#include "integrate/notes.h"
#include "cli/common/termout.h"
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
  if (reg == nullptr) return out;
  Result<std::vector<std::string>> cwds = reg->Folders().SessionCwds();
  if (!cwds) return out;
  std::set<std::string> folders;
  for (const std::string& c : *cwds)
    if (!c.empty()) folders.insert(c);
  for (const std::string& c : folders)
    if (Present(AgentToml(c))) out.push_back(c);
  return out;
}

std::vector<std::string> KnownRepos(const std::string& state_dir) {
  std::unique_ptr<registry::Registry> reg = registry::Registry::NewReader(state_dir);
  return ReposFromRegistry(reg.get());
}

std::vector<std::string> SeededAgents(const std::vector<std::string>& repos) {
  std::set<std::string> names;
  for (const std::string& repo : repos) {
    if (auto charters = hooks::DeclaredCharters(repo))
      for (const auto& [name, charter] : *charters) names.insert(name);
  }
  return {names.begin(), names.end()};
}

void SeedFlowcharts(const std::string& state_dir, std::FILE* out) {
  const std::vector<std::string> repos = KnownRepos(state_dir);
  if (repos.empty()) {
    Put(out,
        "  no repositories known yet — charts appear after the first agent session runs anywhere "
        "(the daemon derives them on its scan)\n");
    return;
  }
  std::set<std::string> handled;
  for (const std::string& repo : repos) {
    const std::optional<std::map<std::string, std::string>> charters = hooks::DeclaredCharters(repo);
    if (!charters) continue;
    // std::map keeps the names in byte order.
    for (const auto& [name, charter] : *charters) {
      if (!handled.insert(name).second) continue;
      if (Present(assets::ChartPath(repo, name))) {
        Put(out, fmt::format("  {}: declared chart committed in {}\n", name, path::Base(repo)));
        continue;
      }
      const flowchart::Extraction ex = flowchart::Extract(name, path::Join(repo, charter));
      if (ex.chart) {
        Put(out, fmt::format("  {}: extracted {} nodes from its charter's sources — the app "
                                "shows it as `extracted`, refreshed with the skill\n",
                                name, ex.chart->Nodes.size()));
      } else {
        Put(out, fmt::format("  {}: nothing to extract — {}\n", name, ex.reason));
      }
    }
  }
  if (handled.empty())
    Put(out, "  no declared agents found (.kesh/agent.toml) in the known repositories\n");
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
      if (!canon || *canon != *bytes) continue;
      if (!flowchart::Restamp(*chart, repo)) continue;
      if (opts.dryRun) {
        would.push_back(file);
        ++count;
        continue;
      }
      if (!onboard::MustBeWritable(file, sel)) continue;
      Result<std::string> out = flowchart::MarshalIndent(*chart);
      if (!out) continue;
      if (Status w = atomicfile::Write(file, *out, 0644); !w) {
        opts.Print(fmt::format("  {}: could not re-stamp {}: {}\n", name,
                               fmt::format(".kesh/agents/{}/flowchart.json", name), w.error().text()));
        continue;
      }
      sel.NoteWrittenFile(repo, file, "install-restamp", opts.Now());
      ++count;
    }
  }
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
