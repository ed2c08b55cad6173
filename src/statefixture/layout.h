#pragma once
// The folders of a synthetic state folder (a fixture), all derived from its
// root. Pure: nothing is touched on disk. Depends on src/base only, so a
// program that needs the paths alone takes this header.

#include <string>

namespace kesh::statefixture {

struct Layout {
  std::string Root;            // the fixture; its marker kesh-fixture.json
  std::string StateDir;        // state: the daemon's state directory
  std::string ClaudeProjects;  // claude/projects: the Claude Code transcript tree
  std::string CodexSessions;   // codex/sessions: the Codex rollout tree
  std::string CodexIndex;      // codex/session_index.jsonl
  std::string ClaudeJSON;      // home/.claude.json
  std::string Home;            // home: the home folder a daemon child gets
  std::string Repos;           // repos: one folder per synthetic repository
};

// The paths under root, joined and cleaned.
Layout Of(const std::string& root);

}  // namespace kesh::statefixture
