/*
 * Reads agent definitions from folders of Markdown files and merges those that share a name. Scan
 * goes through the roots in order and the home folder last, handing one map and one file counter
 * to ScanFolder, which splits each file into front matter and body with ReadFrontMatter. The order
 * matters: the first file read for a name sets the body that later ones are compared with, and
 * later files fill in a description or model only where it is still empty. The map is keyed by
 * name, which gives the result its order.
 */
#include "defs/defs.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "base/files.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"

namespace kesh::defs {
namespace {

struct FrontMatter {
  std::string name, description, model, body;
};

// Only the key's own line counts: nested and multi-line values are not read.
FrontMatter ReadFrontMatter(std::string_view raw) {
  FrontMatter fm;
  const std::string text = ReplaceAll(raw, "\r\n", "\n");
  if (!HasPrefix(text, "---\n")) return fm;
  std::string_view rest = std::string_view(text).substr(4);
  // The closing dashes must start a line. Without them nothing is filled in, and the empty name
  // makes ScanFolder pass the file over.
  ptrdiff_t end = Index(rest, "\n---");
  if (end < 0) return fm;
  // Trimmed, so blank space around the body causes no conflict between files.
  fm.body = std::string(TrimSpace(rest.substr(static_cast<size_t>(end) + 4)));
  for (const std::string& line : Split(rest.substr(0, static_cast<size_t>(end)), "\n")) {
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    if (HasPrefix(TrimSpace(line), "#") || line[0] == ' ' || line[0] == '\t') continue;
    std::string_view key = TrimSpace(std::string_view(line).substr(0, colon));
    // The value starts after the first colon and may hold more of them. Quotes of both kinds are
    // cut from both ends, so "'both'" becomes both.
    std::string value(Trim(TrimSpace(std::string_view(line).substr(colon + 1)), "\"'"));
    // A key given twice keeps its last value.
    if (key == "name") {
      fm.name = std::move(value);
    } else if (key == "description") {
      fm.description = std::move(value);
    } else if (key == "model") {
      fm.model = std::move(value);
    }
  }
  return fm;
}

struct Merged {
  Definition def;
  std::string body;  // of the first file read for the name
};

void ScanFolder(const std::string& dir, std::string_view scope, std::map<std::string, Merged>& by_name,
                int& files_read) {
  Result<std::vector<fs::DirEntry>> entries = fs::Real().List(dir);
  if (!entries) return;
  // Sorted so that the first file for a name does not depend on listing order.
  std::sort(entries->begin(), entries->end(),
            [](const fs::DirEntry& a, const fs::DirEntry& b) { return a.name < b.name; });
  for (const fs::DirEntry& e : *entries) {
    if (e.dir || !HasSuffix(ToLower(e.name), ".md")) continue;
    const std::string file = path::Join(dir, e.name);
    // A FIFO or device named like a definition must not hang the scan.
    Result<std::string> text = ReadFileBounded(file, kMaxDefinitionBytes);
    if (!text) continue;
    ++files_read;
    FrontMatter fm = ReadFrontMatter(*text);
    if (fm.name.empty()) continue;
    auto [it, first] = by_name.try_emplace(fm.name);
    Definition& d = it->second.def;
    if (first) {
      d.Name = fm.name;
      d.Runtime = "claude_code";
      d.Description = fm.description;
      d.Model = fm.model;
      d.Scope = std::string(scope);
      it->second.body = fm.body;
    } else {
      if (d.Description.empty()) d.Description = fm.description;
      if (d.Model.empty()) d.Model = fm.model;
      if (fm.body != it->second.body) d.Conflicting = true;
      // The scope goes from repo to user and never back.
      if (scope == "user") d.Scope = "user";
    }
    d.FoundIn.push_back(file);
  }
}

}  // namespace

ScanResult Scan(const std::vector<std::string>& roots, const std::string& home) {
  std::map<std::string, Merged> by_name;
  ScanResult out;
  for (const std::string& root : roots) {
    ScanFolder(path::Join(root, ".claude", "agents"), "repo", by_name, out.files_read);
  }
  if (!home.empty()) {
    ScanFolder(path::Join(home, ".claude", "agents"), "user", by_name, out.files_read);
  }
  for (auto& [name, merged] : by_name) {
    // Scan order follows the roots, not the paths, so the list is sorted at the end.
    std::sort(merged.def.FoundIn.begin(), merged.def.FoundIn.end());
    out.definitions.push_back(std::move(merged.def));
  }
  return out;
}

const std::set<std::string, std::less<>>& Builtins() {
  static const std::set<std::string, std::less<>> names = {
      "general-purpose", "Explore", "Task", "statusline-setup", "claude-code-guide",
      "Plan",            "claude",  "fork"};
  return names;
}

}  // namespace kesh::defs
