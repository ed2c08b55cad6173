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
#include <vector>

namespace kesh::builtins {
struct Agent;
}

namespace kesh::cli {

// walkUp looks at the start folder and at most this many folders in all.
inline constexpr int kWalkUpFolders = 24;

// The first folder, from start upwards, for which hit holds; empty when
// none. Stops early where a folder is its own parent ("/", or "." for a
// relative start).
std::string walkUp(const std::string& start, const std::function<bool(const std::string&)>& hit);

// The charter a declaration in repo names (a path relative to repo, or an
// absolute one), resolved through its links: path when it lands inside repo
// (or is missing from a folder inside it), else refusal, one sentence naming
// the charter, the agent and the repository. A committed declaration must
// not make Kesh read (and hand a runtime) a file from elsewhere.
struct CharterPath {
  std::string path;
  std::string refusal;
};
CharterPath declaredCharter(const std::string& repo, std::string_view declared, std::string_view agent);

// Empty when a file written at file (a path under repo) would land inside
// repo: its deepest folder that exists resolves, through links, inside the
// repository; else the sentence refusing the write, naming the folder. A
// committed link (.kesh, .kesh/agents/<name>) must not carry a write out.
std::string writeOutsideRefusal(const std::string& repo, const std::string& file);

// What to do about an agent that file declares without a charter.
std::string charterlessRefusal(const std::string& file, std::string_view name);

// The repository that declares an agent, as found from a folder upward.
struct DeclaredRepo {
  std::string repo;     // the folder holding .kesh/agent.toml; empty when none
  std::string charter;  // repo joined with the declared charter path
  std::string name;     // the name as declared
  std::string refusal;  // a case clash, or why the working folder is unknown
};

// Walks up from start as given: a file that cannot be read or parsed
// declares nothing and the walk goes on; a declaration without a charter
// does not stop it, but when no folder above declares the agent with one,
// repo and name are the first such declaration's, charter is empty and the
// refusal says how to give it one (a verb that needs no charter may go on);
// a case clash stops it (only the refusal is set), and so does a charter
// that leads outside its repository.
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

// Where one agent's flow chart lives and what it is stamped from.
struct chartHome {
  // What stamped source paths are named relative to: the declaring
  // repository, the repository keeping a built-in's here-skill, or the
  // rulebook plugin's source folder; empty means no home.
  std::string root;
  std::string dest;      // the chart file
  std::string rulebook;  // the plugin folder plugin sources are named under; may be empty
  std::string made;      // "declared", or "built-in + " and the here-skill path
  std::string agent;     // the declared spelling, or the built-in's own name
  std::string wrote;     // the sentence that closes put's success message
  // The charter, the skills it mentions, and a here-skill home's here-skill.
  std::vector<std::string> skills;
};

// A home, or none and the one sentence that says why.
struct FoundHome {
  chartHome home;
  std::string why;
};
using chartFinder = std::function<FoundHome(std::string_view agent)>;

// findChartHome from the working folder.
FoundHome chartHomeOf(std::string_view agent);
// A finder that searches from repo instead of the working folder.
chartFinder repoBoundFinder(const std::string& repo);
// Walks up from start: a declaration with a charter wins, then a built-in's
// here-skill home (plain name only), then the rulebook plugin's source
// folder of a checkout. An unreadable or unparsable agent.toml, a case
// clash, a charterless declaration, and a declared name that is not one
// plain folder name each give no home and their sentence.
FoundHome findChartHome(const std::string& start, std::string_view agent);
// A built-in's home in a repository that keeps its here-skill; an empty
// plugin_dir is the installed rulebook's plugin folder.
FoundHome hereChartHome(const std::string& repo, const builtins::Agent& b, const std::string& plugin_dir);
// The built-in's charter in the plugin folder and the plugin skills it loads.
std::vector<std::string> pluginReading(const std::string& plugin_dir, const builtins::Agent& b);
// A repository's skill resolver: the repository skills a charter mentions.
std::function<std::vector<std::string>(std::string_view)> authorReading(const std::string& repo);
// Both non-empty and resolving, links followed, to the same path.
bool sameFolder(const std::string& a, const std::string& b);

// The refusal for a name that cannot be one folder under .kesh/agents, or
// "" when it can; it ends "nothing was " + done + ".".
std::string agentFolderRefusal(std::string_view name, std::string_view done = "written");

// "" when both the icon and the flow chart exist, else the line (two blanks
// first, no line end) saying which is missing and the verb that makes it.
std::string noIconLine(const std::string& repo, std::string_view agent);

}  // namespace kesh::cli
