#pragma once
// The deterministic facts of a repository's agent map: each charter's
// opening block and every line of the instructions read that names an agent
// of the roster, with its neighbours and table headers, as stored in
// facts.json and rendered for the model steps, which cite them by path and
// line. Pure functions; a built matchers value is only read and may be
// shared by concurrent callers.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentmap/records.h"
#include "agentmap/roster.h"
#include "agentmap/walk.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"

namespace re2 {
class RE2;
}

namespace kesh::agentmap {

inline constexpr int64_t kFactsSchema = 1;
inline constexpr size_t kMaxHeaderBytes = 2048;
inline constexpr int kMaxHeaderLines = 10;
inline constexpr size_t kMaxFactBytes = 262144;

struct Attribution;

struct FactAgent {
  std::string id;
  std::string name;
  std::string summary;
  std::string charter;
  bool built_in = false;
  friend bool operator==(const FactAgent&, const FactAgent&) = default;
};
KESH_JSON_RECORD(FactAgent,
    KESH_F(id, "id"),
    KESH_F(name, "name"),
    KESH_F(summary, "summary", json::kOmitEmpty),
    KESH_F(charter, "charter", json::kOmitEmpty),
    KESH_F(built_in, "built_in", json::kOmitEmpty));

struct FactFile {
  std::string path;
  std::string sha256;
  int64_t hop = 0;
  std::vector<std::string> named_by;
  int64_t facts = 0;
  friend bool operator==(const FactFile&, const FactFile&) = default;
};
KESH_JSON_RECORD(FactFile,
    KESH_F(path, "path"),
    KESH_F(sha256, "sha256"),
    KESH_F(hop, "hop"),
    KESH_F(named_by, "named_by", json::kOmitEmpty),
    KESH_F(facts, "facts"));

// A charter's opening block.
struct FactHeader {
  std::string agent;
  std::string path;
  int64_t start_line = 0;
  int64_t end_line = 0;
  std::string text;  // kept lines joined by line feeds

  std::string render(const Attribution& attr) const;
  std::string renderNumbered(const Attribution& attr) const;
  friend bool operator==(const FactHeader&, const FactHeader&) = default;
};
KESH_JSON_RECORD(FactHeader,
    KESH_F(agent, "agent"),
    KESH_F(path, "path"),
    KESH_F(start_line, "start_line"),
    KESH_F(end_line, "end_line"),
    KESH_F(text, "text"));

struct FactWhere {
  std::string path;
  int64_t line = 0;
  friend bool operator==(const FactWhere&, const FactWhere&) = default;
};
KESH_JSON_RECORD(FactWhere,
    KESH_F(path, "path"),
    KESH_F(line, "line"));

struct FactLine {
  std::string path;
  int64_t line = 0;  // 1-based
  std::string text;  // as in the file, without its line feed
  std::vector<std::string> names;
  std::vector<std::string> via_alias;
  std::vector<FactWhere> also_at;

  std::string render(const Attribution& attr) const;
  friend bool operator==(const FactLine&, const FactLine&) = default;
};
KESH_JSON_RECORD(FactLine,
    KESH_F(path, "path"),
    KESH_F(line, "line"),
    KESH_F(text, "text"),
    KESH_F(names, "names", json::kOmitEmpty),
    KESH_F(via_alias, "via_alias", json::kOmitEmpty),
    KESH_F(also_at, "also_at", json::kOmitEmpty));

// Who a file belongs to, for the excerpts' captions.
struct Attribution {
  std::map<std::string, std::string> charterOf;               // charter path → agent name
  std::map<std::string, std::vector<std::string>> namedBy;    // file → naming agents' names

  // " — the charter of X", " — named by X's charter", " — named by the
  // charters of X, Y", or "".
  std::string suffix(const std::string& path) const;
  // " (X's charter)", " (named by X, Y)", or "".
  std::string parenthetical(const std::string& path) const;
};

// One entry of the facts' hashed view, as the input fingerprint takes it.
struct FactHash {
  std::string Path;
  int64_t Line = 0;  // 0 for an opening block
  std::string Text;  // empty for a further place of a repeated line
  friend bool operator==(const FactHash&, const FactHash&) = default;
};

// facts.json.
struct Facts {
  int64_t schema = kFactsSchema;
  std::string repository_id;
  std::string input_revision;
  Time collected_at{};
  bool roster_synthesised = false;
  std::vector<FactAgent> roster;
  std::vector<FactFile> files;
  std::vector<FactHeader> headers;
  std::vector<FactLine> lines;
  std::vector<FactAlias> aliases;
  std::string bounded;

  // Drops the lines from the first whose render takes the total (opening
  // blocks first) past 256 KiB, and says so in bounded.
  void bound();
  Attribution attribution() const;
  void renderExcerpts(std::string& out) const;
  int64_t headerBytes() const;
  int64_t PromptBytes() const;
  // Each opening block (line 0), then each line followed by one entry with
  // no text per further place it was seen at.
  std::vector<FactHash> hashes() const;
  friend bool operator==(const Facts&, const Facts&) = default;
};
KESH_JSON_RECORD(Facts,
    KESH_F(schema, "schema"),
    KESH_F(repository_id, "repository_id"),
    KESH_F(input_revision, "input_revision", json::kOmitEmpty),
    KESH_F(collected_at, "collected_at", json::kTimeNano),
    KESH_F(roster_synthesised, "roster_synthesised"),
    KESH_F(roster, "roster"),
    KESH_F(files, "files"),
    KESH_F(headers, "headers"),
    KESH_F(lines, "lines"),
    KESH_F(aliases, "aliases", json::kOmitEmpty),
    KESH_F(bounded, "bounded", json::kOmitEmpty));

// Spellings compiled two ways; see facts.cpp.
struct spelled;

// One agent's compiled spellings.
struct matcher {
  std::string id;
  std::shared_ptr<const spelled> re;
  std::shared_ptr<const spelled> alias;  // may be absent
};

struct spellingSet;

struct matchers {
  std::vector<matcher> each;
  std::shared_ptr<const re2::RE2> union_;  // a sieve for any spelling of any agent
  // Every matcher's spellings in one automaton, loosely bounded: which
  // matchers a line may hold.
  std::shared_ptr<const spellingSet> set_;

  // The ids the line names (own removed), and those named only through an
  // alias.
  std::pair<std::vector<std::string>, std::vector<std::string>> namesOn(
      std::string_view line, std::string_view own) const;
  // False only when the text names no agent; a line it passes may still name none.
  bool anyOn(std::string_view text) const;
};

// One match of a spelling on a line.
struct span {
  size_t start = 0;
  size_t end = 0;
  std::string id;
  bool alias = false;
};

[[nodiscard]] Facts FactsFor(const std::vector<RosterEntry>& roster, const Closure& closure,
                             const std::vector<FactAlias>& aliases);
[[nodiscard]] Facts factsWith(const matchers& m, const std::vector<RosterEntry>& roster,
                              const Closure& closure);
[[nodiscard]] matchers matchersFor(const std::vector<RosterEntry>& roster,
                                   const std::vector<FactAlias>& aliases);
// The words of the spelling, escaped, joined by "[-_ ]?"; empty without words.
std::string namePattern(std::string_view spelling);
// The opening block of a charter (agent and path empty; empty text when none).
FactHeader headerOf(std::string_view text);
// The table's header and separator rows above row, when it has them.
std::optional<std::pair<size_t, size_t>> tableHeader(const std::vector<std::string_view>& lines,
                                                     size_t row);

// facts.json in the map folder of the facts' repository.
[[nodiscard]] Status SaveFacts(std::string_view state_dir, const Facts& facts);

}  // namespace kesh::agentmap
