#pragma once
// The five agents that exist in every repository without being declared
// there: one static table and the lookups every component uses to ask
// whether a name, a declaration file or a charter path is a built-in, under
// which name a repository knows it, and where its files lie in the rulebook
// plugin. The table never changes after start; every operation is a pure
// function of its arguments (HasHereSkill also asks the file system) and is
// safe for concurrent use.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesh::builtins {

// The built-in project manager's bare name.
inline constexpr std::string_view kProjectManager = "mirel";

// One built-in; every field is fixed at build time.
struct Agent {
  std::string_view Name;     // bare name, lower case
  std::string_view Purpose;  // the role, an em dash, what it does
  std::string_view Kind;     // "conversational" for all five
  std::string_view Charter;  // relative to the rulebook plugin folder
  std::string_view Glyph;    // relative to the plugin folder
  std::string_view Chart;    // relative to the plugin folder
  std::string_view Instead;  // a short verb phrase, used in refusals
  std::string_view Teach;    // when to point an owner at this built-in
  bool HereTakesTasks = false;
  bool TakesPlan = false;

  // pluginDir joined with Charter (an empty folder gives Charter itself).
  std::string CharterIn(std::string_view plugin_dir) const;
  // pluginDir joined with Glyph / Chart; empty when the folder is empty.
  std::string GlyphIn(std::string_view plugin_dir) const;
  std::string ChartIn(std::string_view plugin_dir) const;
  // "kesh-" + Name: the name it takes where a repository already uses Name.
  std::string Renamed() const;
  // Name + "-here".
  std::string HereSkill() const;
  // .claude/skills/<HereSkill()>/SKILL.md
  std::string HereSkillRel() const;
  std::string HereSkillIn(std::string_view repo) const;
  // Whether HereSkillIn(repo) exists and is not a folder; a failed look
  // counts as absent.
  bool HasHereSkill(std::string_view repo) const;
};

// A built-in as one repository names it.
struct Local {
  const Agent* agent = nullptr;  // points into the static table
  std::string Name;              // the name it bears there

  bool IsRenamed() const;
  // "<Name> <Instead>; it takes no task step."
  std::string NoTaskStep() const;
  // "<Name> is built into Kesh for every repository; it cannot be retired or untracked."
  std::string NotRetirable() const;
};

// The five rows in table order.
std::span<const Agent> Agents();

// The row whose Name equals the trimmed, lower-cased name; nullptr if none.
const Agent* Named(std::string_view name);
// Named(name), else Named of what follows a leading "kesh-".
const Agent* Of(std::string_view name);
// Whether Named finds a row (the prefixed form does not count).
bool IsName(std::string_view name);
// The five bare names in table order.
std::vector<std::string> Names();
// Of(name), carrying the name as passed, trimmed and lower-cased.
std::optional<Local> LocalOf(std::string_view name);
// The built-ins as one repository names them; has(name) says whether the
// repository already holds an agent of that name.
std::vector<Local> Here(const std::function<bool(std::string_view)>& has);

// The first row whose charter tail ("/kesh-protocol/" + Charter) the path
// ends with; nullptr for an empty path or no match.
const Agent* OfCharter(std::string_view declared_in);
bool IsCharter(std::string_view declared_in);
// The built-in a registry agent or declaration descends from: the declared-in
// path decides when it names a built-in charter or any repository file; only
// an agent with a blank declared-in falls back to its charter reference.
const Agent* LineageOf(std::string_view declared_in, std::string_view charter_ref);
// (empty, true) for a built-in charter; (the file's folder, false) for any
// other non-blank path; (empty, false) otherwise.
std::pair<std::string, bool> DeclaringDir(std::string_view declared_in);

// skills/<name>/SKILL.md, relative to the plugin folder.
std::string PluginSkill(std::string_view name);

// The five Teach sentences in table order.
std::vector<std::string> Teachings();

}  // namespace kesh::builtins
