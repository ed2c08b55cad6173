#pragma once
// What the agent verbs, the run verb and the drawing verbs share about an
// agent's home: the bounded walk up from a folder, the repository above it
// that declares an agent with a charter, one answered line at a prompt, and
// the line that says an agent still has no icon or flow chart.
//
// The functions read the file system afresh on every call and are safe for
// concurrent use; a LineReader belongs to one caller.

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kesh::cli {

// walkUp looks at the start folder and at most this many folders in all.
inline constexpr int kWalkUpFolders = 24;

// The first folder, from start upwards, for which hit holds; empty when
// none. Stops early where a folder is its own parent ("/", or "." for a
// relative start).
std::string walkUp(const std::string& start, const std::function<bool(const std::string&)>& hit);

// The repository that declares an agent, as found from a folder upward.
struct DeclaredRepo {
  std::string repo;     // the folder holding .kesh/agent.toml; empty when none
  std::string charter;  // repo joined with the declared charter path
  std::string name;     // the name as declared
  std::string refusal;  // a case clash, or why the working folder is unknown
};

// Walks up from start as given: a file that cannot be read or parsed
// declares nothing and the walk goes on; a declaration without a charter
// does not stop it; a case clash does (only the refusal is set).
DeclaredRepo declaredRepoFrom(const std::string& start, std::string_view agent);
// declaredRepoFrom the working folder.
DeclaredRepo declaredRepoOf(std::string_view agent);

// One buffered reader (4096 bytes at a time) over a file descriptor it does
// not own, so that piped lines answer successive questions in order.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line end; a last line without one still
  // counts. None once the input has ended with nothing read.
  std::optional<std::string> ReadLine();
  // Forgets what was read ahead and not yet taken.
  void Drop() { buf_.clear(); }

 private:
  int fd_;
  std::string buf_;
  bool ended_ = false;
};

// Writes the question without a line end and reads one line, trimmed; an
// ended input gives "". With a terminal (terminal_fd >= 0) what was typed
// ahead is dropped first. ended, when given, says whether the input had
// ended with nothing read.
std::string askLine(int terminal_fd, LineReader& in, std::FILE* out, std::string_view question,
                    bool* ended = nullptr);

// "" when both the icon and the flow chart exist, else the line (two blanks
// first, no line end) saying which is missing and the verb that makes it.
std::string noIconLine(const std::string& repo, std::string_view agent);

}  // namespace kesh::cli
