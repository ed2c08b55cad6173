#include "assets/assets.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "agenticon/glyph.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "flowchart/chart.h"
#include "flowchart/charter.h"
#include "flowchart/skill.h"
#include "flowchart/stamp.h"
#include "hooks/declarations.h"
#include "repos/keep_out.h"

namespace kesh::assets {

namespace {

bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::string AgentFile(std::string_view repo, std::string_view agent, std::string_view file) {
  return path::Join(repo, ".kesh", "agents", agent, file);
}

}  // namespace

std::string IconPath(std::string_view repo, std::string_view agent) { return AgentFile(repo, agent, "icon.svg"); }

std::string ChartPath(std::string_view repo, std::string_view agent) {
  return AgentFile(repo, agent, "flowchart.json");
}

std::vector<Repo> Plan(std::span<const std::string> repos) {
  std::vector<Repo> out;
  std::set<std::string> taken;
  for (const std::string& repo : repos) {
    if (repo.empty() || repo[0] != '/' || !taken.insert(repo).second) continue;
    Repo r{repo, {}, {}, {}};
    Result<std::vector<hooks::NamedCharter>> decls = hooks::NamedCharters(path::Join(repo, ".kesh", "agent.toml"));
    if (decls) {
      for (const hooks::NamedCharter& d : *decls) {
        const std::string name(TrimSpace(d.Name));
        if (name.empty()) continue;
        r.Declared.push_back(name);
        if (!Exists(IconPath(repo, name))) r.MissingIcons.push_back(name);
        if (std::optional<ChartNeed> need = NeedFor(repo, name, d.Charter)) r.Charts.push_back(std::move(*need));
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<ChartNeed> NeedFor(const std::string& repo, const std::string& agent, const std::string& charter_rel) {
  if (charter_rel.empty()) return std::nullopt;
  const std::vector<std::string> sources = CharterSources(
      path::Join(repo, charter_rel), [&repo](std::string_view text) { return flowchart::SkillPaths(text, repo); });
  ChartNeed need{agent, "", false, flowchart::SourcesKey(sources)};
  Result<std::string> bytes = flowchart::ReadTextFile(ChartPath(repo, agent));
  if (!bytes) {
    // The Agent map may show one extracted from the charter meanwhile.
    need.Reason = "no committed chart yet";
    need.Missing = true;
    return need;
  }
  Result<flowchart::Chart> chart = flowchart::Parse(*bytes);
  if (!chart) {
    need.Reason = "its chart does not parse";
    need.Missing = true;
    return need;
  }
  const flowchart::Freshness f = flowchart::Check(*chart, repo);
  if (!f.Stale) return std::nullopt;
  need.Reason = Reason(f.Why, repo);
  if (f.OldFormat) {
    need.Key += "@format" + std::to_string(flowchart::EffectiveFormat(*chart)) + "-to-" +
                std::to_string(flowchart::CurrentFormat);
  }
  return need;
}

std::string Reason(std::string_view why, const std::string& repo) {
  std::string out(why);
  std::set<std::string> done;
  for (const std::string& word : Fields(why)) {
    if (word.find('/') == std::string::npos || !done.insert(word).second) continue;
    std::string with = word;
    Result<std::string> rel = path::Rel(repo, word);
    if (rel && !HasPrefix(*rel, "..")) {
      with = *rel;
    } else if (size_t at = word.find("/.claude/"); at != std::string::npos) {
      with = word.substr(at + 1);
    } else if (size_t at2 = word.find("/.kesh/"); at2 != std::string::npos) {
      with = word.substr(at2 + 1);
    }
    if (with != word) out = ReplaceAll(out, word, with);
  }
  return out;
}

std::vector<std::string> CharterSkills(const std::string& charter, const SkillResolver& resolve) {
  std::vector<std::string> out = {charter};
  if (Result<std::string> text = flowchart::ReadTextFile(charter); text && resolve) {
    for (std::string& s : resolve(*text)) out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> SkillSources(std::span<const std::string> skills) {
  std::vector<std::string> out;
  if (skills.empty()) return out;
  out.push_back(skills.front());
  for (const std::string& skill : skills.subspan(1)) {
    for (std::string& f : flowchart::SkillFiles(skill)) out.push_back(std::move(f));
  }
  return out;
}

std::vector<std::string> CharterSources(const std::string& charter, const SkillResolver& resolve) {
  return SkillSources(CharterSkills(charter, resolve));
}

std::string Estimate(int icons, int charts) {
  const int seconds = icons * 30 + charts * 45;
  if (seconds < 120) return "under two minutes";
  return "about " + std::to_string((seconds + 30) / 60) + " minutes";
}

GlyphFile readGlyph(const std::string& path) {
  Result<std::string> text = ReadFileBounded(path, kMaxGlyphBytes);
  if (!text || !agenticon::Validate(*text).empty()) return {};
  agenticon::GlyphPath p = agenticon::Path(*text);
  if (!p.ok) return {};
  return {std::move(*text), std::move(p.d), std::move(p.view_box), true};
}

Icon LoadIcon(const std::string& repo, std::string_view agent, const std::string& bundled) {
  if (!repo.empty()) {
    const std::string file = IconPath(repo, agent);
    if (!outputs::KeepOut(file)) {
      if (GlyphFile g = readGlyph(file); g.ok) return {std::move(g.svg), std::move(g.d), std::move(g.viewBox), "icon"};
    }
  }
  if (!bundled.empty()) {
    if (GlyphFile g = readGlyph(bundled); g.ok) return {"", std::move(g.d), std::move(g.viewBox), "bundled"};
  }
  const agenticon::PlaceholderGlyph p = agenticon::Placeholder(agent);
  if (!p.d.empty()) return {"", std::string(p.d), std::string(p.view_box), "placeholder"};
  return {};
}

}  // namespace kesh::assets
