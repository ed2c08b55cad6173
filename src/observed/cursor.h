#pragma once
// A run's transcript read incrementally: each Fold reads only what was
// appended since the last one and folds it into the run's Evidence (the
// folder its shell commands last moved to, its last test and verdict, and
// whether a sub-agent handed its work back). Also the rules that tell a test
// command and judge a test's output.
//
// A Cursor is used by one caller at a time and takes no lock; the free
// functions hold no state and are safe for concurrent use.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "wire/run_records.h"

namespace kesh::txread {
class Roots;
}

namespace kesh::observed {

inline constexpr int64_t readBudget = int64_t{64} << 20;
inline constexpr size_t kReadBuffer = 256 << 10;
inline constexpr size_t testCommandRunes = 160;

// What a run's transcript showed so far.
struct Evidence {
  std::string Folder;
  Time FolderAt{};  // the time of the record that set Folder
  std::optional<wire::ObservedTest> Test;
  bool HandedBack = false;
  friend bool operator==(const Evidence&, const Evidence&) = default;
};

// A test command whose result has not been seen yet.
struct pendingTest {
  std::string Command;  // the call's whole command
  int Index = 0;        // the test command's position among the call's commands
  int Count = 0;        // the call's number of commands
};

class Cursor {
 public:
  std::string Path;
  std::string Runtime;  // "codex" reads a Codex rollout, anything else Claude Code
  bool SkipSidechain = false;
  int64_t Offset = 0;  // always at the end of a complete line
  Evidence Ev;
  // Where transcripts may be opened from (links resolved, regular files
  // only, so a FIFO cannot hang a fold). Borrowed; must outlive the cursor.
  const txread::Roots* Roots = nullptr;
  // Most bytes one fold reads; tests shorten it.
  int64_t Budget = readBudget;

  // Folds what was appended since the last fold; starts over when the file
  // became shorter than Offset. A last piece without a newline waits for a
  // later fold, but a line longer than Budget is stepped over (unfolded) so
  // the cursor never stalls on it. Errors: the file cannot be opened, looked
  // at or read; the cursor is then unchanged.
  [[nodiscard]] Status Fold();
  // Folds complete lines already in memory as if read at Offset.
  void FoldBytes(std::string_view bytes);
  // Nothing folded yet: the state of a cursor just made.
  bool Fresh() const { return Offset == 0 && skipFrom_ == 0 && pending_.empty() && Ev == Evidence{}; }

 private:
  void line(std::string_view l);
  void claudeLine(std::string_view l);
  void codexLine(std::string_view l);
  void shellCall(std::string_view call_id, std::span<const std::string> commands,
                 std::string_view workdir, Time at);
  void reset();

  std::map<std::string, pendingTest, std::less<>> pending_;
  // While a line longer than Budget is being stepped over: the file offset
  // up to which it is known to hold no newline. 0 when none.
  int64_t skipFrom_ = 0;
};

bool IsTestCommand(std::string_view command);
// "passed", "failed" or "ran" for a Claude Code tool result.
std::string Classify(std::string_view output, bool is_error);
// The same for Codex output and the exit codes found in it.
std::string ClassifyCodex(std::string_view output, std::span<const int64_t> exit_codes);
// Trimmed; a many-line command shows its first line and " …"; at most 160
// characters (code points), the last of them "…" when cut.
std::string ClipCommand(std::string_view command);

// Inner steps, exposed for their tests.
// The text a tool result's content gives: a JSON text, each object's "text"
// and a newline for a list, else the raw JSON.
std::string resultText(std::string_view content);
struct CodexCalls {
  std::vector<std::string> commands;
  std::vector<std::string> folders;  // beside each command; "" for none
};
CodexCalls codexCommands(std::string_view name, std::string_view input,
                         std::string_view arguments);
struct CodexChunk {
  std::string text;
  std::optional<int64_t> exit_code;
};
std::vector<CodexChunk> codexChunks(std::string_view output);
// s between double quotes, decoded with backslash escapes; s itself when
// that fails.
std::string unquoteJS(std::string_view s);

}  // namespace kesh::observed
