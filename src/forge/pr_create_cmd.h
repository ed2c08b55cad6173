#pragma once
// Whether a shell command line really runs `gh pr create`, how many times,
// and whether the create's output reaches the call's output unaltered. A
// conservative reader: expansions, substitutions, braces, control
// structures, functions and eval make it refuse the line, and a refused line
// mints no pull request. Nothing is run. Pure functions, safe from any
// thread; linear in the line for each of at most 8 nested shells.

#include <string_view>

namespace kesh::outputs {

// Deepest nesting of `sh -c`-like scripts the analysis follows.
inline constexpr int kMaxPRShellDepth = 8;

struct PRShellAnalysis {
  int count = 0;             // `gh pr create` runs the line executes
  bool understood = false;   // false: the line was refused (and all else is zero)
  bool returns_url = false;  // the create's output reaches the call's output unaltered
  bool help = false;         // a counted create asks for --help, -h or a dry run
  friend bool operator==(const PRShellAnalysis&, const PRShellAnalysis&) = default;
};

// The analysis of a command line at a nesting depth (callers start at 0).
PRShellAnalysis AnalyzePRShellFlags(std::string_view command, int depth);

struct PRCreates {
  int count = 0;
  bool understood = false;
};
PRCreates ExecutablePRCreates(std::string_view command);

// True when the line is understood and its creates' output is returned.
bool PRCreateReturnsURL(std::string_view command);

struct ScriptIntent {
  int count = 0;
  bool help = false;
};
// The creates inside a script written by `cat > /abs/path <<DELIM` and run
// by `bash`/`sh` and that path on the same line; zero when there is none.
ScriptIntent ScriptCreateIntent(std::string_view command, int depth);

}  // namespace kesh::outputs
