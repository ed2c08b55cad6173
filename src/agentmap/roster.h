#pragma once
// Who works in a repository, as its agent map sees it: the agents its
// .kesh/agent.toml declares, or else those of its .claude/agents files, with
// the built-in agents joining any roster that is not empty; and how a
// checkout is identified for the map. Plain functions that read files under
// the checkout (and ask git through the process's checkout resolver); no
// state; safe for concurrent use. Nothing here fails: what cannot be read
// gives less.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/topics_flowcharts.h"

namespace kesh::agentmap {

using RepositoryRef = wire::RepositoryRef;

// One agent of a roster.
struct RosterEntry {
  std::string ID;       // AgentID of the repository's scope and the name
  std::string Name;     // as declared, synthesised, or local for a built-in
  std::string Summary;  // one line, the agent's own name stripped from its front
  std::string Charter;  // repository-relative, cleaned; empty when unknown
  bool Synthesised = false;  // made from a file under .claude/agents
  bool BuiltIn = false;
  std::vector<std::string> Aliases;
  friend bool operator==(const RosterEntry&, const RosterEntry&) = default;
};

// A repository as the agent map works from it.
struct RepoInput {
  std::string ID;
  std::string Name;
  std::string Owner;
  std::string Path;  // the checkout the roster was read at
  std::vector<RosterEntry> Roster;
  friend bool operator==(const RepoInput&, const RepoInput&) = default;
};

// The declared roster when checkout/.kesh/agent.toml declares anyone; an
// empty one when that file exists but declares nobody, does not parse or
// cannot be read; else the roster of .claude/agents less the files named
// like a built-in. Built-ins join any roster that is not empty. repo (may be
// absent) gives the scope of the ids.
std::vector<RosterEntry> RosterFor(const std::string& checkout, const RepositoryRef* repo);

// The roster with the built-ins present here appended, each under its own
// name, or "kesh-" + its name when that is taken, and left out when both
// are; an empty roster stays empty.
std::vector<RosterEntry> withBuiltIns(std::vector<RosterEntry> roster, std::string_view scope);
// The synthesised roster without the entries named like a built-in.
std::vector<RosterEntry> yieldToBuiltIns(std::vector<RosterEntry> roster);
// One entry per readable charter file under checkout/.claude/agents, in
// name order; a name whose id is taken already is skipped.
std::vector<RosterEntry> synthesiseRoster(const std::string& checkout, const RepositoryRef* repo);

// The declared charter path trimmed and cleaned lexically; empty when blank.
std::string charterPath(std::string_view declared);

// "path:" + the path with its links resolved, made absolute; the path as
// given when resolving fails, the resolved one when making it absolute does.
std::string UnidentifiedID(const std::string& path);
// The working repository of the checkout, else the unidentified reference
// (UnidentifiedID, the folder's base name, the path as given, no owner).
RepositoryRef RepoRefFor(const std::string& checkout);
// The repository's input read at checkout (ref.path when checkout is empty).
RepoInput RepoInputAt(const RepositoryRef& ref, const std::string& checkout);
// RepoInputAt(RepoRefFor(checkout), "").
RepoInput RepoInputFor(const std::string& checkout);

}  // namespace kesh::agentmap
