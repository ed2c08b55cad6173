/*
 * Builds the list of agents that work in one checkout and the record that carries it. RepoInputAt
 * settles the path and scope, then RosterFor picks a source: the names in .kesh/agent.toml, or the
 * charter files when that file is absent. Both lists go through withBuiltIns last, so local agents
 * have first claim on a name. Duplicates are judged by registry::AgentID and not by spelling, so
 * the steps that build one roster must be given the same scope.
 */
#include "agentmap/roster.h"

#include <map>
#include <set>
#include <utility>

#include "agentmap/internal/links.h"
#include "base/path.h"
#include "base/strings.h"
#include "builtins/builtins.h"
#include "flowchart/chart.h"
#include "flowchart/charter.h"
#include "flowchart/skill.h"
#include "hooks/declarations.h"
#include "registry/ids.h"
#include "repos/checkout_resolver.h"

namespace kesh::agentmap {

namespace {

// The declarations tables are keyed by the name as written; the roster
// knows names trimmed. The first spelling of a name wins.
std::map<std::string, std::string> ByTrimmedName(
    const std::optional<std::map<std::string, std::string>>& table) {
  std::map<std::string, std::string> out;
  if (!table) return out;
  // emplace keeps the value already there, and the source map runs in key order, so the first
  // spelling is the one that sorts first: of " zed" and "zed", the one with the leading space.
  for (const auto& [name, value] : *table) out.emplace(std::string(TrimSpace(name)), value);
  return out;
}

std::string Lookup(const std::map<std::string, std::string>& table, const std::string& key) {
  auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}

// A declared charter's description, read only when the file lies inside
// the checkout once links are resolved: the path comes from the repository's
// own text and could name any file on the machine.
std::string DeclaredCharterDescription(const std::string& checkout, const std::string& charter) {
  // The checkout is resolved too, because it may itself be reached through a link and would then
  // not match the resolved file.
  const std::optional<std::string> root = internal::ResolveLinks(checkout);
  const std::optional<std::string> file = internal::ResolveLinks(path::Join(checkout, charter));
  if (!root || !file || !internal::Inside(*root, *file)) return "";
  return flowchart::CharterDescription(*file);
}

std::vector<RosterEntry> DeclaredRoster(const std::string& checkout,
                                        const std::vector<std::string>& names,
                                        const std::string& scope) {
  const auto purposes = ByTrimmedName(hooks::DeclaredPurposes(checkout));
  const auto charters = ByTrimmedName(hooks::DeclaredCharters(checkout));
  std::vector<RosterEntry> out;
  std::set<std::string> taken;
  for (const std::string& name : names) {
    RosterEntry e;
    e.ID = registry::AgentID(scope, name);
    // The first declaration of an id keeps its place; a later one is dropped together with its
    // purpose and charter.
    if (!taken.insert(e.ID).second) continue;
    e.Name = name;
    e.Summary = flowchart::StripAgentPrefix(name, Lookup(purposes, name));
    e.Charter = charterPath(Lookup(charters, name));
    // A declared purpose comes before the charter's description. The test is on the stripped text,
    // so a purpose that strips to nothing also falls back to the charter.
    if (!e.Charter.empty() && e.Summary.empty()) {
      e.Summary = flowchart::StripAgentPrefix(name, DeclaredCharterDescription(checkout, e.Charter));
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::vector<RosterEntry> RosterFor(const std::string& checkout, const RepositoryRef* repo) {
  const std::string scope = registry::AgentScope(repo);
  Result<std::vector<std::string>> names =
      hooks::DeclaredNames(path::Join(checkout, ".kesh", "agent.toml"));
  if (names && !names->empty()) return withBuiltIns(DeclaredRoster(checkout, *names, scope), scope);
  // A file that exists, whatever it holds, speaks for the repository: only
  // its absence lets .claude/agents speak instead.
  if (names || names.error().code() != Code::kNotFound) return {};
  // Yielding has to come first: run after withBuiltIns it would erase the built-ins as well. A
  // charter file named like a built-in therefore gives way, while a declared agent of that name
  // stays and the built-in takes its prefixed name.
  return withBuiltIns(yieldToBuiltIns(synthesiseRoster(checkout, repo)), scope);
}

std::vector<RosterEntry> withBuiltIns(std::vector<RosterEntry> roster, std::string_view scope) {
  if (roster.empty()) return roster;
  auto has = [&](std::string_view name) {
    const std::string id = registry::AgentID(scope, name);
    for (const RosterEntry& e : roster) {
      if (e.ID == id) return true;
    }
    return false;
  };
  // Asked before the loop appends anything, so the predicate answers for local agents alone.
  std::vector<builtins::Local> here = builtins::Here(has);
  for (const builtins::Local& b : here) {
    RosterEntry e;
    e.ID = registry::AgentID(scope, b.Name);
    e.Name = b.Name;
    e.Summary = std::string(b.agent->Purpose);
    e.BuiltIn = true;
    roster.push_back(std::move(e));
  }
  return roster;
}

std::vector<RosterEntry> yieldToBuiltIns(std::vector<RosterEntry> roster) {
  std::erase_if(roster, [](const RosterEntry& e) { return builtins::Named(e.Name) != nullptr; });
  return roster;
}

std::vector<RosterEntry> synthesiseRoster(const std::string& checkout, const RepositoryRef* repo) {
  const std::string scope = registry::AgentScope(repo);
  std::vector<RosterEntry> out;
  std::set<std::string> taken;
  for (const std::string& file : flowchart::CharterFiles(checkout)) {
    const std::string base = path::Base(file);
    if (!flowchart::IsCharterFile(base)) continue;
    Result<std::string> text = flowchart::ReadTextFile(file);
    if (!text) continue;
    // Drops the three characters of ".md", which relies on the IsCharterFile test above.
    const std::string stem = base.substr(0, base.size() - 3);
    RosterEntry e;
    e.Name = flowchart::CharterNameIn(*text, file);
    e.ID = registry::AgentID(scope, e.Name);
    // The order of CharterFiles decides which file keeps a shared id.
    if (!taken.insert(e.ID).second) continue;
    e.Charter = charterPath(path::Join(".claude", "agents", base));
    e.Summary = flowchart::StripAgentPrefix(e.Name, flowchart::CharterDescriptionIn(*text));
    e.Synthesised = true;
    // The file's stem is kept as a second name when it differs by more than case: code-reviewer.md
    // naming itself "Code Reviewer" gets the alias "code-reviewer".
    if (!EqualFold(stem, e.Name)) e.Aliases.push_back(stem);
    out.push_back(std::move(e));
  }
  return out;
}

std::string charterPath(std::string_view declared) {
  const std::string_view trimmed = TrimSpace(declared);
  if (trimmed.empty()) return "";
  // A leading ".." survives cleaning, so the result can point outside the checkout;
  // DeclaredCharterDescription checks for that before it reads.
  return path::Clean(trimmed);
}

std::string UnidentifiedID(const std::string& path) {
  std::string resolved = internal::ResolveLinks(path).value_or(path);
  Result<std::string> abs = path::Abs(resolved);
  return "path:" + (abs ? *abs : resolved);
}

RepositoryRef RepoRefFor(const std::string& checkout) {
  if (std::optional<RepositoryRef> ref = outputs::ResolveWorkingRepository(checkout)) return *ref;
  // The id is built from the resolved path but the name from the path as given, so a folder
  // reached through a link is named after the link.
  return RepositoryRef{UnidentifiedID(checkout), path::Base(checkout), "", checkout};
}

RepoInput RepoInputAt(const RepositoryRef& ref, const std::string& checkout) {
  RepoInput in{ref.id, ref.name, ref.owner, checkout.empty() ? ref.path : checkout, {}};
  // The scope comes from the repository found at the path being read, not from ref, which the
  // caller may have taken from elsewhere.
  const std::optional<RepositoryRef> here = outputs::ResolveWorkingRepository(in.Path);
  in.Roster = RosterFor(in.Path, here ? &*here : nullptr);
  return in;
}

RepoInput RepoInputFor(const std::string& checkout) { return RepoInputAt(RepoRefFor(checkout), ""); }

}  // namespace kesh::agentmap
