/*
 * Finds agent names, descriptions and skill paths in charter text, and lists charter and skill
 * files on disk. The functions that take text do the parsing; their counterparts that take a path
 * read the file first and fall back to the base name or an empty string when that fails. Skill
 * mentions pass through one helper that removes repeats and turns each into a path. Folder
 * listings are sorted by name, so results do not depend on the order the file system returns.
 */
#include "flowchart/charter.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>
#include <set>

#include <re2/re2.h>

#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "builtins/builtins.h"
#include "flowchart/internal/common.h"
#include "flowchart/skill.h"

namespace kesh::flowchart {
namespace {

constexpr std::string_view kCoreSkill = "run-protocol";

// Has no capturing group, so the whole match is the mention. Folder names are limited to
// lower-case letters, digits and hyphens: ".claude/skills/Bad/SKILL.md" does not match.
const re2::RE2& SkillRef() {
  static const re2::RE2 re(R"((?:\.claude|plugins/[a-z0-9-]+)/skills/[a-z0-9-]+/SKILL\.md)");
  return re;
}

// The single group holds the bare skill name, so "kesh-protocol:other," yields "other".
const re2::RE2& PluginSkillRef() {
  static const re2::RE2 re(re2::RE2::QuoteMeta("kesh-protocol:") + "([a-z0-9-]+)");
  return re;
}

// The distinct mentions of re in text (its last group, or the whole match),
// resolved, in order of first mention; duplicates are judged on the mention.
std::vector<std::string> FirstMentions(const re2::RE2& re, std::string_view text,
                                       const std::function<std::string(std::string_view)>& resolve) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const internal::Hit& h : internal::AllHits(re, text)) {
    // Group counts from 1, so the group count itself is the index of the last group.
    std::string_view mention =
        h.groups.empty() ? text.substr(h.start, h.end - h.start) : h.Group(h.groups.size());
    if (seen.insert(std::string(mention)).second) out.push_back(resolve(mention));
  }
  return out;
}

std::string NameFromFile(const std::string& charter_path) {
  return std::string(TrimSuffix(path::Base(charter_path), ".md"));
}

std::vector<fs::DirEntry> SortedEntries(const std::string& dir) {
  Result<std::vector<fs::DirEntry>> entries = fs::Real().List(dir);
  // A folder that is missing or cannot be listed counts as empty, so callers need no existence
  // check.
  if (!entries) return {};
  std::sort(entries->begin(), entries->end(),
            [](const fs::DirEntry& a, const fs::DirEntry& b) { return a.name < b.name; });
  return std::move(*entries);
}

bool IsRegularEntry(const std::string& file) {
  struct stat st{};
  // lstat looks at the entry itself, so a symbolic link is turned down even when it points to a
  // regular file.
  return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string CharterNameIn(std::string_view text, const std::string& charter_path) {
  std::string name = NameFromFile(charter_path);
  // The loop runs to the end so that a later name replaces an earlier one. Lines are trimmed
  // first, so an indented "name:" counts too, and a blank value leaves the name found so far.
  for (const std::string& line : FrontMatter(text)) {
    std::string_view trimmed = TrimSpace(line);
    if (!HasPrefix(trimmed, "name:")) continue;
    std::string_view value = TrimSpace(trimmed.substr(5));
    if (!value.empty()) name = std::string(value);
  }
  return name;
}

std::string CharterName(const std::string& charter_path) {
  Result<std::string> text = ReadTextFile(charter_path);
  if (!text) return NameFromFile(charter_path);
  return CharterNameIn(*text, charter_path);
}

std::vector<std::string> CharterFiles(const std::string& repo) {
  std::string dir = path::Join(repo, ".claude", "agents");
  std::vector<std::string> out;
  for (const fs::DirEntry& e : SortedEntries(dir)) {
    // Tests the suffix alone, with letter case. Names such as "_draft.md" are listed here although
    // IsCharterFile turns them down.
    if (HasSuffix(e.name, ".md")) out.push_back(path::Join(dir, e.name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool IsCharterFile(std::string_view base) {
  return HasSuffix(base, ".md") && !HasPrefix(base, "_") && !EqualFold(base, "README.md");
}

std::string CharterDescriptionIn(std::string_view text) {
  std::string value;
  if (!re2::RE2::PartialMatch(text, internal::DescriptionRe(), &value)) return {};
  // Trimming also removes the "\r" that the pattern captures from a line ending in "\r\n".
  return std::string(TrimSpace(value));
}

std::string CharterDescription(const std::string& charter_path) {
  Result<std::string> text = ReadTextFile(charter_path);
  if (!text) return {};
  return CharterDescriptionIn(*text);
}

std::vector<std::string> SkillPaths(std::string_view text, const std::string& repo) {
  return FirstMentions(SkillRef(), text,
                       [&](std::string_view mention) { return path::Join(repo, mention); });
}

std::vector<std::string> PluginSkillPaths(std::string_view text, const std::string& plugin_dir) {
  auto skill = [&](std::string_view name) {
    return path::Join(plugin_dir, builtins::PluginSkill(name));
  };
  std::vector<std::string> out = FirstMentions(PluginSkillRef(), text, skill);
  // Built by the same function as the mentioned paths, so the search below can compare whole
  // paths.
  const std::string core = skill(kCoreSkill);
  auto at = std::find(out.begin(), out.end(), core);
  if (at == out.end()) at = out.insert(out.begin(), core);
  const size_t core_index = static_cast<size_t>(at - out.begin());
  std::vector<std::string> policies;
  for (const fs::DirEntry& e : SortedEntries(path::Join(plugin_dir, "skills"))) {
    // Only the folder entry is checked; a policy folder without a SKILL.md still gives a path.
    if (!e.dir || !HasPrefix(e.name, "policy-")) continue;
    std::string p = skill(e.name);
    if (std::find(out.begin(), out.end(), p) == out.end()) policies.push_back(std::move(p));
  }
  // With mentions policy-b, run-protocol and folders policy-a, policy-b, policy-c, the core is at
  // index 1 and the result is policy-b, run-protocol, policy-a, policy-c.
  out.insert(out.begin() + static_cast<ptrdiff_t>(core_index) + 1, policies.begin(),
             policies.end());
  return out;
}

std::vector<std::string> SkillFiles(const std::string& skill_path) {
  // The skill path goes in without a check that the file exists.
  std::vector<std::string> out{skill_path};
  const std::string home = path::Dir(skill_path);
  for (std::string_view shipped : internal::kShippedDirs) {
    std::string dir = path::Join(home, shipped);
    std::vector<std::string> files;
    for (const fs::DirEntry& e : SortedEntries(dir)) {
      if (HasPrefix(e.name, ".") || HasSuffix(e.name, "~")) continue;
      std::string file = path::Join(dir, e.name);
      if (IsRegularEntry(file)) files.push_back(std::move(file));
    }
    std::sort(files.begin(), files.end());
    // Sorting happens per folder and the groups are appended in kShippedDirs order, so files of
    // two folders never mix.
    out.insert(out.end(), files.begin(), files.end());
  }
  return out;
}

}  // namespace kesh::flowchart
