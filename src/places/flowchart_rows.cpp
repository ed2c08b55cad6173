/*
 * Builds the flowchart rows for the agents found in a list of repository folders. The scan goes in
 * three passes: agents the folders declare, then built-in agents, then charter files that no row
 * or declaration covers; the keys and names gathered on the way let an earlier pass win over a
 * later one. A declared or built-in agent shows a committed or shipped chart if there is one, else
 * a chart extracted from its charter, else a row that says why there is none. Ids and repository
 * references are filled in last, once the rows are complete.
 */
#include "places/flowchart_rows.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "agentmap/roster.h"
#include "assets/assets.h"
#include "agenticon/glyph.h"
#include "base/json.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "builtins/builtins.h"
#include "engine/memo.h"
#include "flowchart/charter.h"
#include "flowchart/extract.h"
#include "flowchart/skill.h"
#include "flowchart/stamp.h"
#include "hooks/checkouts.h"
#include "hooks/declarations.h"
#include "places/icon_memory.h"
#include "registry/bind.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "repos/checkout_resolver.h"

namespace kesh::places {
namespace {

// How far apart two charter files' modification times may be for splitCandidate to link them; a
// gap of exactly this length still counts.
constexpr Duration kSplitWindow = 48 * kHour;

// Any failure of stat reads as absent, including a parent folder that may not be searched. A
// directory counts as existing, and a symbolic link is judged by its target.
bool RowsFileExists(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

// Returns nothing rather than a zero time on failure, so that a missing file can't pass for a very
// old one when gaps are compared.
std::optional<Time> RowsModTime(const std::string& p) {
  struct stat st {};
  if (p.empty() || ::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// This relative path is both joined to the folder to read the chart and published as the row's
// source path, so changing it changes what readers of the rows see.
std::string AuthoredRel(std::string_view name) {
  return ".kesh/agents/" + std::string(name) + "/flowchart.json";
}

Result<std::string> EncodeChart(const flowchart::Chart& c, const FlowchartSeams& seams) {
  return seams.encode ? seams.encode(c) : flowchart::MarshalIndent(c);
}

std::optional<wire::RepositoryRef> ResolveFolder(const std::string& folder,
                                                 const FlowchartSeams& seams) {
  return seams.resolve ? seams.resolve(folder) : outputs::ResolveWorkingRepository(folder);
}

// Both parts are lowercased, so names that differ only in case collide within a scope. The scope
// goes into the first part, which lets two repositories each have an agent of the same name.
agentKey KeyOf(std::string_view scope, std::string_view name) {
  return {ToLower(registry::AgentID(scope, name)), ToLower(name)};
}

// A declared path as the decoration and the candidates take it: as is when
// absolute, else under the folder.
std::string DeclaredAt(const std::string& repo, const std::string& declared) {
  return HasPrefix(declared, "/") ? declared : path::Join(repo, declared);
}

// The charter's description when its front matter gives none: its first
// body paragraph, headings and fences skipped.
std::string FirstBodyParagraph(std::string_view body) {
  // For "# Scout", a blank line, "Reads code.", "Reports back.", a blank line and more text, the
  // result is "Reads code. Reports back.". Blank lines, headings and fence lines are passed over
  // before the paragraph starts and end it afterwards.
  std::vector<std::string> taken;
  bool started = false;
  size_t at = 0;
  while (at <= body.size()) {
    size_t nl = body.find('\n', at);
    if (nl == std::string_view::npos) nl = body.size();
    const std::string_view line = TrimSpace(body.substr(at, nl - at));
    at = nl + 1;
    const bool skip = HasPrefix(line, "#") || HasPrefix(line, "```");
    if (!started) {
      if (line.empty() || skip) continue;
      started = true;
    } else if (line.empty() || skip) {
      break;
    }
    taken.emplace_back(line);
    if (nl == body.size()) break;
  }
  std::string out;
  for (const std::string& t : taken) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

}  // namespace

std::string NoCharterWhy(std::string_view name) {
  return "the declaration names no charter — add one with `kesh agent add " + std::string(name) +
         " --charter <path>`, or write the chart with `kesh flowchart author`";
}

// The name goes through the JSON encoder so that quotes or backslashes in it can't break the text;
// if it can't be encoded, both fields become empty strings. It stands in when a committed or
// shipped chart exists but can't be shown, so the row still carries a valid chart.
std::string EmptyChart(std::string_view name) {
  Result<std::string> q = json::Encode(std::string(name));
  const std::string n = q ? *q : std::string("\"\"");
  return "{\"agent\":" + n + ",\"title\":" + n + ",\"nodes\":[],\"edges\":[]}";
}

// ---- Which repositories -----------------------------------------------------

std::vector<std::string> declaredFrom(const std::vector<std::string>& repos,
                                      hooks::StandingPass* pass,
                                      const std::function<bool(std::string_view)>& declined) {
  std::vector<std::string> out;
  // Without a pass the folders keep their order and their duplicates. With one, each is replaced
  // by the folder it is read from, and the set drops repeats and sorts the rest.
  if (!pass) {
    out = repos;
  } else {
    std::set<std::string> seen;
    for (const std::string& r : repos) seen.insert(pass->ReadFrom(r));
    out.assign(seen.begin(), seen.end());
  }
  if (declined) {
    // Applied after the mapping, so the predicate sees the folder that will actually be read, not
    // the one the caller passed.
    std::erase_if(out, [&](const std::string& f) { return declined(f); });
  }
  return out;
}

// ---- Committed charts ---------------------------------------------------------

authoredChart readAuthoredChart(const std::string& file, const std::string& repo,
                                const std::string& rulebook, std::string_view kind) {
  // There are three outcomes: no file leaves exists false, a file that can't be used is marked
  // stale with a reason and no chart, and a good file keeps both its bytes and its parsed form.
  authoredChart out;
  Result<std::string> bytes = flowchart::ReadTextFile(file);
  if (!bytes) {
    // Only a file that isn't there lets callers fall back to extracting from the charter. Any
    // other read error means a committed chart exists, and hiding it behind an extracted one would
    // conceal the problem.
    if (bytes.error().code() == Code::kNotFound) return out;
    out.exists = true;
    out.stale = true;
    out.why = "the " + std::string(kind) + " flowchart.json could not be read: " + bytes.error().text();
    return out;
  }
  out.exists = true;
  out.raw = std::move(*bytes);
  Result<flowchart::Chart> chart = flowchart::Parse(out.raw);
  // A chart without an agent name is treated like one that does not parse. Clearing the bytes
  // tells callers to show EmptyChart instead.
  if (!chart || TrimSpace(chart->Agent).empty()) {
    out.raw.clear();
    out.stale = true;
    out.why = "the " + std::string(kind) + " flowchart.json does not parse";
    return out;
  }
  // A chart found out of date is still kept and shown; freshness only sets the flag and its
  // reason.
  const flowchart::Freshness f = flowchart::CheckIn(*chart, flowchart::Roots{repo, rulebook});
  out.stale = f.Stale;
  out.why = f.Why;
  out.chart = std::move(*chart);
  return out;
}

// For a chart in "agents/scout", a profile named "notes.md" gives "agents/scout/notes.md" if that
// exists. A name containing a slash gives nothing.
std::string profileRef(const std::string& chart_file, const flowchart::Chart* chart) {
  if (!chart) return "";
  const std::string& name = chart->Profile;
  // The name comes from a repository file: it may only name a sibling.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return "";
  const std::string p = path::Join(path::Dir(chart_file), name);
  return RowsFileExists(p) ? p : "";
}

std::pair<wire::FlowchartRow, bool> committedRow(const std::string& repo,
                                                 const std::string& rulebook,
                                                 const std::string& name,
                                                 const std::string& required_source,
                                                 wire::FlowchartRow base) {
  // The row is handed back in both outcomes, and unchanged when the flag is false, so the caller
  // can go on building from it.
  const std::string rel = AuthoredRel(name);
  const std::string file = path::Join(repo, rel);
  authoredChart a = readAuthoredChart(file, repo, rulebook, "committed");
  if (!a.exists) return {std::move(base), false};
  // The source is demanded only of a chart that parsed. A broken file names no sources, yet still
  // yields a stale row with its reason instead of being passed over in silence.
  if (!required_source.empty() && a.chart) {
    const bool names = std::any_of(a.chart->Sources.begin(), a.chart->Sources.end(),
                                   [&](const flowchart::Source& s) { return s.Path == required_source; });
    if (!names) return {std::move(base), false};
  }
  base.tier = "authored";
  base.chart = json::Raw{a.raw.empty() ? EmptyChart(name) : std::move(a.raw)};
  base.source_path = rel;
  base.stale = a.stale;
  base.stale_because = a.why;
  base.profile_ref = profileRef(file, a.chart ? &*a.chart : nullptr);
  return {std::move(base), true};
}

wire::FlowchartRow chartedRow(const std::string& bytes, const std::string& source_path, Time now,
                              wire::FlowchartRow base, wire::FlowchartAbsence absence) {
  // Empty bytes are the sign for "no chart". Only then is the absence attached and stamped with
  // the time of the check.
  if (!bytes.empty()) {
    base.tier = "extracted";
    base.source_path = source_path;
    base.chart = json::Raw{bytes};
    return base;
  }
  base.tier = "none";
  absence.checked_at = FormatRFC3339(now);
  base.absent = std::move(absence);
  return base;
}

Result<std::string> renamedChart(std::string_view built_in, std::string_view local,
                                 const flowchart::Chart& chart, const FlowchartSeams& seams) {
  // Works on a copy, because the chart passed in is the cached one that other folders' rows also
  // use. A title that differs from the built-in's name was written on purpose and is kept.
  flowchart::Chart c = chart;
  c.Agent = std::string(local);
  if (c.Title == built_in) c.Title = std::string(local);
  return EncodeChart(c, seams);
}

// ---- Built-in rows ----------------------------------------------------------

std::optional<builtInChart> builtInRows::shippedChart(const builtins::Agent& agent) {
  const std::string file = agent.ChartIn(pluginDir);
  if (file.empty()) return std::nullopt;
  authoredChart a = readAuthoredChart(file, pluginDir, "", "shipped");
  // Returning nothing makes chartOf try the charter. A shipped file that exists but is broken does
  // not end here: it comes back as an authored, stale chart with no bytes.
  if (!a.exists) return std::nullopt;
  builtInChart out;
  out.authored = true;
  out.stale = a.stale;
  out.why = a.why;
  out.profile = profileRef(file, a.chart ? &*a.chart : nullptr);
  out.raw = std::move(a.raw);
  out.chart = std::move(a.chart);
  return out;
}

const builtInChart& builtInRows::chartOf(const builtins::Agent& agent, const FlowchartSeams& seams) {
  const std::string name(agent.Name);
  // Results are kept per built-in name, failures included, so a charter is extracted once however
  // many folders hold the agent. The cached chart carries the built-in's own name; rowsFor renames
  // a copy where needed.
  if (auto it = charts.find(name); it != charts.end()) return it->second;
  builtInChart c;
  if (std::optional<builtInChart> shipped = shippedChart(agent)) {
    c = std::move(*shipped);
  } else if (pluginDir.empty()) {
    c.why = std::string(kNoRulebookPlugin);
  } else {
    flowchart::Extraction ex = flowchart::Extract(agent.Name, agent.CharterIn(pluginDir));
    if (ex.chart) {
      Result<std::string> bytes = EncodeChart(*ex.chart, seams);
      if (bytes) {
        // The chart is moved only after its encoding succeeded, so the bytes and the parsed form
        // are either both set or both empty.
        c.raw = std::move(*bytes);
        c.chart = std::move(ex.chart);
      } else {
        c.why = std::string(kChartNotWritten) + bytes.error().text();
      }
    } else {
      c.why = ex.reason;
    }
  }
  return charts.emplace(name, std::move(c)).first->second;
}

std::vector<builtInRow> builtInRows::rowsFor(const std::string& folder, const std::string& scope,
                                             Time now, const FlowchartSeams& seams) {
  std::vector<builtInRow> out;
  if (!st) return out;
  const registry::NamePredicate held =
      registry::BuiltInsHere(scope, registry::FileHolds(st.get()));
  for (const builtins::Local& local : builtins::Here(held)) {
    const builtins::Agent& agent = *local.agent;
    auto it = st->Agents.find(registry::AgentID(scope, local.Name));
    const registry::Agent* a = it == st->Agents.end() ? nullptr : it->second.get();
    // A row needs a registered, declared agent that is this built-in and whose recorded
    // declaration is a built-in charter. An agent that merely shares the name fails one of these
    // tests and is skipped.
    if (!a || !a->Declared || !registry::IsBuiltIn(a, agent.Name) ||
        !builtins::IsCharter(a->DeclaredIn)) {
      continue;
    }
    wire::FlowchartRow base;
    base.agent = local.Name;
    base.built_in = std::string(agent.Name);
    base.purpose = std::string(agent.Purpose);
    base.repo = folder;

    builtInRow r{.key = KeyOf(scope, local.Name), .glyph = agent.GlyphIn(pluginDir)};
    bool done = false;
    // A folder's own version of the skill is looked up only under the built-in's original name; a
    // renamed agent goes straight to the shared chart.
    if (local.Name == agent.Name && agent.HasHereSkill(folder)) {
      base.here_skill = agent.HereSkillRel();
      // The committed chart must list the folder's skill among its sources to be used. If it
      // doesn't, the row keeps here_skill with here_chart false and takes the shared chart below.
      auto [row, used] = committedRow(folder, pluginDir, local.Name, agent.HereSkillRel(), base);
      row.here_chart = used;
      base = std::move(row);
      done = used;
    }
    if (!done) {
      const builtInChart& c = chartOf(agent, seams);
      std::string shown = c.raw;
      if (local.Name != agent.Name && c.chart) {
        Result<std::string> renamed = renamedChart(agent.Name, local.Name, *c.chart, seams);
        if (renamed) shown = std::move(*renamed);
      }
      if (c.authored) {
        base.tier = "authored";
        base.chart = json::Raw{shown.empty() ? EmptyChart(local.Name) : std::move(shown)};
        base.source_path = agent.ChartIn(pluginDir);
        base.stale = c.stale;
        base.stale_because = c.why;
        base.profile_ref = c.profile;
      } else {
        const std::string charter = agent.CharterIn(pluginDir);
        base = chartedRow(shown, charter, now, std::move(base),
                          wire::FlowchartAbsence{.repo = pluginDir,
                                                 .charter_path = charter,
                                                 .charter_why = c.why});
      }
    }
    r.row = std::move(base);
    out.push_back(std::move(r));
  }
  return out;
}

void builtInRows::appendRows(std::vector<wire::FlowchartRow>& rows,
                             const std::vector<std::string>& repos, hooks::StandingPass* pass,
                             const std::map<std::string, std::string>& declaring,
                             std::set<agentKey>& keys, IconMemory& memory, Time now,
                             const FlowchartSeams& seams) {
  if (!st || known.empty() || !pass) return;
  std::set<std::string> handled;
  for (const std::string& folder : repos) {
    const std::string root = pass->CheckoutRoot(folder);
    if (root.empty()) continue;
    std::optional<wire::RepositoryRef> ref = ResolveFolder(root, seams);
    // Two folders that resolve to one repository yield its built-in rows once, from the first that
    // gets this far. Folders without a known repository add nothing.
    if (!ref || !known.contains(ref->id) || handled.contains(ref->id)) continue;
    handled.insert(ref->id);
    auto d = declaring.find(ref->id);
    // Prefers the folder whose declarations the first pass read for this repository, so its
    // declared and built-in rows point to the same place.
    const std::string use = d != declaring.end() ? d->second : root;
    const size_t from = rows.size();
    std::map<std::string, std::string> glyphs;
    for (builtInRow& r : rowsFor(use, registry::AgentScope(&*ref), now, seams)) {
      // A row from the declared pass, or from an earlier folder, holds the key already and wins.
      if (keys.contains(r.key)) continue;
      keys.insert(r.key);
      glyphs[ToLower(r.row.agent)] = r.glyph;
      rows.push_back(std::move(r.row));
    }
    // Decoration starts at the first row this folder added, so rows of other folders are not
    // decorated against the wrong declarations. The glyphs travel beside the rows by lowercased
    // name, since a row has no field for them.
    decorateDeclaredRows(rows, from, use, memory, now, [&glyphs](const wire::FlowchartRow& row) {
      auto g = glyphs.find(ToLower(row.agent));
      return g == glyphs.end() ? std::string() : g->second;
    });
  }
}

// ---- Decorating ---------------------------------------------------------------

void decorateDeclaredRows(std::vector<wire::FlowchartRow>& rows, size_t from,
                          const std::string& repo, IconMemory& memory, Time now,
                          const std::function<std::string(const wire::FlowchartRow&)>& glyph) {
  if (from >= rows.size()) return;
  std::map<std::string, const hooks::Declaration*> by_name;
  const std::vector<hooks::Declaration> decls = hooks::ReadDeclarations(repo);
  // The map points into decls, which must therefore stay alive and unchanged during the loop. Of
  // two declarations whose names differ only in case, the first is used.
  for (const hooks::Declaration& d : decls) by_name.emplace(ToLower(d.Name), &d);
  const std::optional<std::map<std::string, std::string>> charters = hooks::DeclaredCharters(repo);
  for (size_t i = from; i < rows.size(); ++i) {
    wire::FlowchartRow& row = rows[i];
    if (auto d = by_name.find(ToLower(row.agent)); d != by_name.end()) {
      row.split_from = d->second->SplitFrom;
      row.formerly = d->second->Formerly;
      row.lineage_recorded = d->second->LineageRecorded;
    }
    if (charters) {
      // Unlike the lookup above, this one is exact in case.
      if (auto c = charters->find(row.agent); c != charters->end()) {
        if (!RowsFileExists(DeclaredAt(repo, c->second))) {
          row.charter_missing = true;
          // A path the row already carries is kept; the declared one only fills a gap, so that the
          // reader can see which file is missing.
          if (row.charter_path.empty()) row.charter_path = c->second;
        }
      }
    }
    const assets::Icon icon = assets::LoadIcon(repo, row.agent, glyph ? glyph(row) : std::string());
    if (!icon.Source.empty()) {
      row.mark = icon.D;
      row.mark_view_box = icon.ViewBox;
      row.mark_source = icon.Source;
      row.icon_svg = icon.SVG;
    }
    // Bundled marks are not reported to the icon memory. For the others it is told whether the
    // folder's own icon was found, and its answer becomes the row's note.
    if (icon.Source != "bundled") {
      row.mark_note = memory.Witness(repo, row.agent, icon.Source == "icon", now);
    }
  }
}

// ---- Charters that no declaration covers ----------------------------------------

charterID charterIdentity(const std::string& charter_path) {
  charterID out;
  Result<std::string> text = flowchart::ReadTextFile(charter_path);
  if (!text) {
    std::string base = path::Base(charter_path);
    // "scout.md" becomes "scout", while a file called just ".md" keeps its name, as cutting it
    // would leave nothing.
    if (base.size() > 3 && base.ends_with(".md")) base.resize(base.size() - 3);
    out.name = std::move(base);
    return out;
  }
  std::string t;
  t.reserve(text->size());
  for (size_t i = 0; i < text->size(); ++i) {
    // Turns CRLF into LF so that the fence searches below also match files with Windows line
    // endings. A lone carriage return stays.
    if ((*text)[i] == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n') continue;
    t.push_back((*text)[i]);
  }
  out.name = flowchart::CharterNameIn(t, charter_path);
  std::string_view body = t;
  if (HasPrefix(t, "---\n")) {
    // The search starts at the newline that ends the opening fence, so a closing fence right on
    // the next line is found and gives empty front matter.
    const size_t close = t.find("\n---", 3);
    if (close != std::string::npos) {
      // For "---\ndescription: x\n---\nBody", close is 18 and the view takes 15 characters from
      // offset 4: the description line with its newline. With the fence closing at once, close is
      // 3 and the length comes to 0.
      std::string_view fm = std::string_view(t).substr(4, close - 4 + 1);
      size_t at = 0;
      while (at < fm.size()) {
        size_t nl = fm.find('\n', at);
        if (nl == std::string_view::npos) nl = fm.size();
        const std::string_view line = fm.substr(at, nl - at);
        at = nl + 1;
        // Only an unindented key matches, and the last one with a value wins.
        if (HasPrefix(line, "description:")) {
          const std::string_view v = TrimSpace(line.substr(12));
          if (!v.empty()) out.description = std::string(v);
        }
      }
      // Starting past close skips the newline before the closing fence and finds the one after it.
      // When no line follows the fence, the body is empty.
      size_t after = t.find('\n', close + 1);
      body = after == std::string::npos ? std::string_view() : std::string_view(t).substr(after + 1);
    }
  }
  if (out.description.empty()) out.description = FirstBodyParagraph(body);
  return out;
}

std::string renameCandidate(const std::string& repo) {
  const std::optional<std::map<std::string, std::string>> charters = hooks::DeclaredCharters(repo);
  if (!charters) return "";
  std::string missing;
  int count = 0;
  for (const auto& [name, p] : *charters) {
    // A charter still in its place can't have been renamed. The name is offered only when exactly
    // one is missing; with two or more there is no telling which one the discovered file came
    // from.
    if (RowsFileExists(DeclaredAt(repo, p))) continue;
    ++count;
    missing = name;
  }
  return count == 1 ? missing : "";
}

std::string splitCandidate(const std::string& repo, const std::string& discovered) {
  const std::optional<Time> at = RowsModTime(discovered);
  if (!at) return "";
  const std::optional<std::map<std::string, std::string>> charters = hooks::DeclaredCharters(repo);
  if (!charters) return "";
  std::string best;
  Duration best_gap{};
  for (const auto& [name, p] : *charters) {  // sorted by name
    const std::optional<Time> t = RowsModTime(DeclaredAt(repo, p));
    if (!t) continue;
    const Duration gap = *t > *at ? *t - *at : *at - *t;
    if (gap > kSplitWindow) continue;
    // The strict comparison keeps the first name on a tie. With the discovered file written at
    // 12:00, one charter at 10:00 and another at 13:00, the gaps are 2 hours and 1, so the second
    // wins.
    if (best.empty() || gap < best_gap) {
      best = name;
      best_gap = gap;
    }
  }
  return best;
}

// ---- The scan -------------------------------------------------------------------

std::vector<wire::FlowchartRow> scanFlowcharts(const std::vector<std::string>& repos,
                                               const std::string& state_dir, Time now,
                                               const std::function<bool(std::string_view)>& declined,
                                               hooks::StandingPass* pass, builtInRows* built_ins,
                                               const FlowchartSeams& seams) {
  IconMemory memory = LoadIconMemory(state_dir);
  // Declared after the memory so that it runs before the memory is destroyed, on each way out of
  // the scan. What the decorating steps noted is then saved in one go.
  ScopeExit save([&memory] { memory.Save(); });

  std::map<std::string, std::optional<wire::RepositoryRef>> resolved;
  auto resolve = [&](const std::string& folder) -> const std::optional<wire::RepositoryRef>& {
    auto it = resolved.find(folder);
    // An unresolved folder is remembered too and not tried again. References into a std::map
    // survive later insertions, so callers may keep the result while other folders are resolved.
    if (it == resolved.end()) it = resolved.emplace(folder, ResolveFolder(folder, seams)).first;
    return it->second;
  };
  auto scope_of = [&](const std::string& folder) {
    const std::optional<wire::RepositoryRef>& ref = resolve(folder);
    return registry::AgentScope(ref ? &*ref : nullptr);
  };

  const std::vector<std::string> folders = declaredFrom(repos, pass, declined);
  std::vector<wire::FlowchartRow> rows;
  std::set<agentKey> keys;
  std::map<std::string, std::string> declaring;  // repository id -> folder

  for (const std::string& folder : folders) {
    const std::string file = path::Join(folder, ".kesh/agent.toml");
    // Holds the names only when there is no pass to read them from; the pointer then refers to it,
    // so it must live as long as this turn of the loop.
    Result<std::vector<std::string>> own;
    const Result<std::vector<std::string>>* names = nullptr;
    if (pass) {
      names = &pass->Names(file);
    } else {
      own = hooks::DeclaredNames(file);
      names = &own;
    }
    // A file that can't be read or declares no names also leaves its folder out of the declaring
    // map, so built-in rows for that repository use the checkout root.
    if (!*names || (*names)->empty()) continue;
    const std::optional<std::map<std::string, std::string>> purposes = hooks::DeclaredPurposes(folder);
    const std::optional<std::map<std::string, std::string>> charters = hooks::DeclaredCharters(folder);
    const std::optional<wire::RepositoryRef>& ref = resolve(folder);
    const std::string scope = registry::AgentScope(ref ? &*ref : nullptr);
    // The first folder read for a repository stays; emplace does not replace it.
    if (ref && !ref->id.empty()) declaring.emplace(ref->id, folder);

    const size_t from = rows.size();
    for (const std::string& name : **names) {
      const agentKey key = KeyOf(scope, name);
      if (keys.contains(key)) continue;
      std::string declared_charter;
      if (charters) {
        if (auto c = charters->find(name); c != charters->end()) declared_charter = c->second;
      }
      // Joined under the folder even when it begins with "/": the verb
      // that declares charters writes them relative to the repository.
      const std::string charter =
          declared_charter.empty() ? std::string() : path::Join(folder, declared_charter);
      std::string purpose;
      if (purposes) {
        if (auto p = purposes->find(name); p != purposes->end()) {
          purpose = flowchart::StripAgentPrefix(name, p->second);
        }
      }
      // A purpose in the declarations wins over the charter's description, which is read only when
      // the former is empty.
      if (purpose.empty() && !charter.empty()) {
        purpose = flowchart::StripAgentPrefix(name, flowchart::CharterDescription(charter));
      }
      wire::FlowchartRow base;
      base.agent = name;
      base.purpose = purpose;
      base.repo = folder;

      // Takes a copy of the base, because without a committed chart the original is still needed
      // for the row built from the charter.
      auto [committed, used] = committedRow(folder, "", name, "", base);
      wire::FlowchartRow row;
      if (used) {
        row = std::move(committed);
      } else {
        std::string bytes;
        std::string why;
        if (!charter.empty()) {
          flowchart::Extraction ex = flowchart::Extract(name, charter);
          if (ex.chart) {
            Result<std::string> enc = EncodeChart(*ex.chart, seams);
            if (!enc) continue;  // an agent whose chart cannot be written gets no row
            bytes = std::move(*enc);
          } else {
            why = ex.reason;
          }
        } else {
          why = NoCharterWhy(name);
        }
        row = chartedRow(bytes, declared_charter, now, std::move(base),
                         wire::FlowchartAbsence{.repo = folder,
                                                .authored_path = AuthoredRel(name),
                                                .charter_path = declared_charter,
                                                .charter_why = why});
      }
      // Claimed only once the row exists. An agent skipped because its chart couldn't be encoded
      // leaves the key free, so a later folder or the built-in pass can still supply it.
      keys.insert(key);
      rows.push_back(std::move(row));
    }
    decorateDeclaredRows(rows, from, folder, memory, now, nullptr);
  }

  // Runs after the declared agents, whose keys it must respect, and before the charter search,
  // which must see the names it adds.
  if (built_ins) built_ins->appendRows(rows, folders, pass, declaring, keys, memory, now, seams);

  std::set<std::string> named;
  // Names are compared across all folders here, not per repository: a charter whose name any row
  // already bears is not listed, wherever that row came from.
  for (const wire::FlowchartRow& r : rows) named.insert(ToLower(r.agent));
  for (const std::string& folder : folders) {
    const hooks::DeclaredIgnored di = hooks::DeclaredAndIgnored(folder);
    std::string rename;
    // The answer depends on the folder alone, so it is worked out at most once per folder, and not
    // at all when each charter there is accounted for.
    bool rename_read = false;
    for (const std::string& file : flowchart::CharterFiles(folder)) {
      const charterID id = charterIdentity(file);
      const std::string lower = ToLower(id.name);
      const std::string nkey = hooks::NameKey(id.name);
      if (id.name.empty() || named.contains(lower) || di.declared.contains(nkey) ||
          di.ignored.contains(nkey)) {
        continue;
      }
      if (!rename_read) {
        rename = renameCandidate(folder);
        rename_read = true;
      }
      wire::FlowchartRow row;
      row.tier = "none";
      // The rows of the other two passes leave the state empty, and DeclaredChartRows relies on
      // that to drop these.
      row.state = "discovered";
      row.agent = id.name;
      row.repo = folder;
      Result<std::string> rel = path::Rel(folder, file);
      row.charter_path = rel ? *rel : file;
      row.purpose = flowchart::StripAgentPrefix(id.name, id.description);
      row.split_candidate = splitCandidate(folder, file);
      row.rename_candidate = rename;
      // These rows are not decorated with the folder's icon, so they get a placeholder mark drawn
      // from the name.
      const agenticon::PlaceholderGlyph g = agenticon::Placeholder(id.name);
      if (!g.d.empty()) {
        row.mark = std::string(g.d);
        row.mark_view_box = std::string(g.view_box);
        row.mark_source = "placeholder";
      }
      // Stops a second charter of the same name, in this folder or a later one, from making
      // another row.
      named.insert(lower);
      rows.push_back(std::move(row));
    }
  }

  std::map<std::string, agentmap::RepositoryRef> refs;
  for (wire::FlowchartRow& row : rows) {
    // Set here for all three passes alike, from the row's folder and name, so repo and agent must
    // be final by now.
    row.id = registry::AgentID(scope_of(row.repo), row.agent);
    auto it = refs.find(row.repo);
    if (it == refs.end()) it = refs.emplace(row.repo, agentmap::RepoRefFor(row.repo)).first;
    row.definition_ref = it->second;
    if (!it->second.id.empty()) {
      row.definition_repository = wire::RepositoryName{it->second.id, it->second.name};
    }
  }
  return rows;
}

std::vector<wire::FlowchartRow> DeclaredChartRows(const std::vector<std::string>& folders, Time now) {
  std::vector<wire::FlowchartRow> rows = scanFlowcharts(folders, "", now, nullptr, nullptr, nullptr);
  // Without a pass or built-ins, the scan yields declared and discovered rows; removing those with
  // a state leaves the declared ones.
  std::erase_if(rows, [](const wire::FlowchartRow& r) { return !r.state.empty(); });
  return rows;
}

uint64_t FlowchartRowsKey(const std::vector<wire::FlowchartRow>& rows) {
  // Works on a copy, so the caller's rows keep their generation times.
  wire::Flowcharts steady{.flowcharts = rows};
  for (wire::FlowchartRow& r : steady.flowcharts) {
    if (r.tier != "extracted" || r.chart.empty()) continue;
    Result<flowchart::Chart> c = flowchart::Parse(r.chart.bytes);
    if (!c) continue;
    // An extracted chart carries the time it was made. Left in, it could change the key on a fresh
    // extraction even though nothing in the chart had changed. Committed charts are hashed with
    // their bytes as they stand.
    c->GeneratedAt.clear();
    Result<std::string> again = json::Encode(*c);
    if (again) r.chart = json::Raw{std::move(*again)};
  }
  Result<std::string> key = steady.SteadyKey();
  return engine::HashOf(std::string("flowcharts:"), key ? *key : std::string());
}

}  // namespace kesh::places
