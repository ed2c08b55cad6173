/*
 * Turns the owner's corrections into two accounts: the list a map took on, and rows telling the
 * app what took effect and what stands against each. One walk's closure feeds both
 * correctionsSeenIn, which also looks at the disk, and appliedFrom, whose result is kept on the
 * stored map. CorrectionsBlock later joins the two: the seen side gives the rows and their
 * contradictions, while the stored side only decides in_map. Template paths are looked up in their
 * cleaned form.
 */
#include "agentmap/corrections_block.h"

#include <algorithm>

#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"

namespace kesh::agentmap {
namespace {

// A zero time becomes no value, so a correction written without a date shows none.
std::optional<Time> shownAt(Time at) {
  if (IsZero(at)) return std::nullopt;
  return at;
}

}  // namespace

CorrectionsSeen correctionsSeenIn(const Closure& closure, fs::FileSystem& fsys) {
  CorrectionsSeen seen;
  seen.Corrections = closure.Corrections;
  seen.Error = closure.CorrectionsError;
  if (!seen.Corrections || seen.Corrections->templates.empty()) return seen;
  // Filled before the template loop, which consults it so that no path lands in both sets.
  for (const File& f : closure.SetAside) seen.SetAside.insert(f.Path);
  for (const CorrectionTemplate& t : seen.Corrections->templates) {
    auto [cleaned, ok] = NormalizeCorrectionPath(t.path);
    if (!ok || seen.SetAside.contains(cleaned)) continue;
    auto [joined, inside] = under(closure.Root, cleaned);
    if (!inside) continue;
    if (fsys.Stat(joined)) seen.PresentUnread.insert(cleaned);
  }
  return seen;
}

std::optional<AppliedCorrections> appliedFrom(const Closure& closure,
                                              const std::vector<RosterEntry>& roster) {
  if (Empty(closure.Corrections ? &*closure.Corrections : nullptr)) return std::nullopt;
  AppliedCorrections out;
  for (const File& f : closure.SetAside) out.templates.push_back(f.Path);
  for (const FactAlias& a : closure.ownerAliases(roster)) {
    out.aliases.push_back(AppliedAlias{a.alias, a.agent});
  }
  if (out.templates.empty() && out.aliases.empty()) return std::nullopt;
  return out;
}

bool hasAlias(const AppliedCorrections& applied, std::string_view alias,
              std::string_view agent_id) {
  return std::any_of(applied.aliases.begin(), applied.aliases.end(), [&](const AppliedAlias& a) {
    return a.agent == agent_id && EqualFold(a.alias, alias);
  });
}

std::string aliasContradiction(std::string_view spelling, const RosterEntry& entry,
                               const std::vector<RosterEntry>& roster) {
  if (EqualFold(spelling, entry.Name)) return "";
  for (const std::string& a : entry.Aliases) {
    if (EqualFold(spelling, a)) return "";
  }
  for (const RosterEntry& other : roster) {
    // Compared by address, so entry has to be an element of roster, as the pointer from
    // ResolveAgent is; a copy would not be skipped.
    if (&other == &entry) continue;
    if (EqualFold(other.Name, spelling) || other.ID == spelling) {
      return "read as " + other.Name + "'s own name";
    }
  }
  return "read as a name Kesh does not know";
}

std::optional<wire::RepositoryMapCorrections> CorrectionsBlock(
    const CorrectionsSeen& seen, const Map* stored, const std::vector<RosterEntry>& roster) {
  const Corrections* doc = seen.Corrections ? &*seen.Corrections : nullptr;
  if (seen.Error.empty() && Empty(doc)) return std::nullopt;
  wire::RepositoryMapCorrections block;
  block.error = seen.Error;
  if (doc == nullptr) return block;
  const AppliedCorrections* applied =
      stored != nullptr && stored->corrections ? &*stored->corrections : nullptr;

  std::set<std::string> keys;
  for (const CorrectionTemplate& t : doc->templates) {
    auto [cleaned, ok] = NormalizeCorrectionPath(t.path);
    if (!ok) cleaned.clear();
    // A path that cannot be cleaned keeps its trimmed text as key, so "../outside.md" still gets a
    // row. For repeats the first wins: " ./docs//template.md " cleans to "docs/template.md" and is
    // dropped when that key is already in.
    const std::string key = ok ? cleaned : std::string(TrimSpace(t.path));
    if (!keys.insert(key).second) continue;
    wire::RepositoryMapCorrectionTemplate row;
    row.path = key;
    row.by = t.by;
    row.at = shownAt(t.at);
    row.in_map = ok && applied != nullptr &&
                 std::find(applied->templates.begin(), applied->templates.end(), cleaned) !=
                     applied->templates.end();
    // This asks the latest walk, not the stored map, so a template set aside since that map was
    // made shows in_map false and no contradiction.
    if (!ok || !seen.SetAside.contains(cleaned)) {
      row.contradicts = ok && seen.PresentUnread.contains(cleaned)
                            ? "Kesh does not read this file"
                            : "this file is no longer here";
    }
    block.templates.push_back(std::move(row));
  }

  std::set<std::string> spellings;
  for (const CorrectionAlias& a : doc->aliases) {
    const std::string spelling(TrimSpace(a.alias));
    // Keyed in lower case, so after " Planner " a later "planner" gets no row, even for another
    // agent. Blank spellings share one key and so one row.
    if (!spellings.insert(ToLower(spelling)).second) continue;
    wire::RepositoryMapCorrectionAlias row;
    row.alias = spelling;
    row.agent = a.agent;
    row.by = a.by;
    row.at = shownAt(a.at);
    if (spelling.empty()) {
      row.contradicts = "this correction names no spelling";
    } else if (const RosterEntry* e = ResolveAgent(roster, a.agent)) {
      row.agent_id = e->ID;
      row.in_map = applied != nullptr && hasAlias(*applied, spelling, e->ID);
      row.contradicts = aliasContradiction(spelling, *e, roster);
    } else {
      row.contradicts = "no agent by that name is declared here";
    }
    block.aliases.push_back(std::move(row));
  }
  return block;
}

}  // namespace kesh::agentmap
