#pragma once
// Charters and the skills they load, as the rest of the system reads them:
// an agent's name and description from its charter, a repository's charter
// files, and the skill files a charter mentions in a repository or in the
// rulebook plugin, with the further files each skill ships. Reads files and
// folders only; safe for concurrent use.

#include <string>
#include <string_view>
#include <vector>

namespace kesh::flowchart {

// The agent name of a charter: the last non-empty "name:" line of its front
// matter, taken as written, else the file's base name without ".md". An
// unreadable file is named by its base name.
std::string CharterName(const std::string& charter_path);
std::string CharterNameIn(std::string_view text, const std::string& charter_path);

// <repo>/.claude/agents/*.md in byte order; empty when there are none.
std::vector<std::string> CharterFiles(const std::string& repo);

// Whether a base name is a charter's: ends in ".md", does not begin with
// "_", and is not README.md in any letter case.
bool IsCharterFile(std::string_view base);

// The value of the first line anywhere in the text that begins
// "description:", trimmed; empty when there is none or the file is unreadable.
std::string CharterDescription(const std::string& charter_path);
std::string CharterDescriptionIn(std::string_view text);

// The repository skills (.claude/skills/<s>/SKILL.md or
// plugins/<p>/skills/<s>/SKILL.md) the text mentions, joined under repo, in
// order of first mention.
std::vector<std::string> SkillPaths(std::string_view text, const std::string& repo);

// The rulebook plugin's skills a built-in charter loads: those it mentions
// as "kesh-protocol:<skill>" in order, with the core run-protocol skill
// (first unless mentioned later) and right after it every policy-* skill
// folder of the plugin not already mentioned, in name order.
std::vector<std::string> PluginSkillPaths(std::string_view text, const std::string& plugin_dir);

// The skill file, then the regular files of its references and templates
// folders (one level, in path order; hidden files and "~" backups left out).
std::vector<std::string> SkillFiles(const std::string& skill_path);

}  // namespace kesh::flowchart
