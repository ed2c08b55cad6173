#pragma once
// Two tests of what an agent ran: whether a tool is a shell tool, and whether
// a shell command makes a git commit. Pure functions, safe for concurrent use.

#include <string_view>

namespace kesh::hooks {

// True exactly when the name is one of the shell tools runtimes record:
// "Bash", "exec", "shell", "local_shell", "run_command", "exec_command",
// "container.exec" (byte for byte; no trimming, case matters).
bool IsShell(std::string_view tool);

// True when the text holds a git commit anywhere: the word git (at the start
// or after a character that is no letter, digit, '_' or '-'), optionally
// "-C <folder>", blanks, the word commit, then a blank, '"' or the end.
bool IsCommit(std::string_view command);

}  // namespace kesh::hooks
