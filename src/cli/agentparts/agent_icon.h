#pragma once
// One agent's glyph drawn by the owner's coding runtime and written as
// .kesh/agents/<name>/icon.svg for the owner to commit: the prompt states
// the glyph contract, the team's style and its committed design guidance;
// the reply's <svg> element must pass the contract, and a refused drawing is
// sent back once with the refusal named. Also the team's style file,
// .kesh/style.toml (three answers asked once and committed), and the verb
// `kesh agent icon <name>`.
//
// Runs on the caller's thread and blocks for the runtime's answers (two at
// most); the files are replaced whole, so a reader sees the old or the new.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "runtimechoice/runtime_choice.h"

namespace kesh::cli {

// The flags of kesh agent icon: its parser's definitions, which the
// verb table lists.
struct AgentIconFlags {
  std::string* runtime;
  std::string* runtime_path;
  std::string* palette;
  std::string* feel;
  std::string* tone;
  std::string* dir;
};
AgentIconFlags DefineAgentIconFlags(FlagSet& flags);

class LineReader;

// The style file's path relative to a repository.
inline constexpr std::string_view kStyleFileRel = ".kesh/style.toml";

// The team's icon style.
struct iconStyle {
  std::string Palette;   // the team's colours, in words
  std::string Feel;      // geometric, organic, rounded, …
  std::string Tone;      // calm, playful, serious, …
  std::string Guidance;  // the record of the guidance it was derived from, or ""
  std::string Source;    // the guidance's name, "defaults", or "" when the owner answered
  bool operator==(const iconStyle&) const = default;
};

// <repo>/.kesh/style.toml
std::string styleFile(const std::string& repo);
// The repository's style; none when the file is absent, unreadable or not
// TOML (or a key of the icons table is not a string).
std::optional<iconStyle> readStyle(const std::string& repo);
// The whole file: two comment lines, "[icons]" and the keys, guidance and
// source only when set. .kesh is made 0755 when missing; the file is
// replaced atomically with mode 0644.
[[nodiscard]] Status writeStyle(const std::string& repo, const iconStyle& style);

// The committed style, else the answers given as flags, else (when can_ask:
// in reads a terminal) the three asked at out. Written for the team only
// when at least one answer is real, never from an input that ended or was
// left blank; a failed write is reported and the answers are used anyway.
iconStyle settleStyle(const std::string& repo, std::string_view palette, std::string_view feel,
                      std::string_view tone, bool can_ask, LineReader& in, std::FILE* out);

// The answer trimmed, or the sentence that asks for one quiet colour.
std::string orUnstated(std::string_view answer);
// The drawing prompt; a blank purpose names the agent alone, blank excerpts
// add no guidance section.
std::string iconPrompt(std::string_view name, std::string_view purpose, const iconStyle& style,
                       std::string_view excerpts);

struct extractedSVG {
  std::string svg;      // from the first "<svg" to the end of the last "</svg>"
  std::string refusal;  // set when there is no such element
};
extractedSVG extractSVG(std::string_view reply);

struct IconOutcome {
  std::string message;  // one line for the owner
  int status = 0;       // 0 the icon was written, 1 not
};
// Draws name's glyph with runner (whose runtime is named runtime) and writes
// it under repo. A name that is not one folder name is refused before any
// run; a run error, or a refusal after the corrective second run, writes
// nothing.
IconOutcome AgentIconIn(const std::string& repo, std::string_view name, std::string_view purpose,
                        std::string_view runtime, const runtimechoice::Runner& runner, const iconStyle& style,
                        std::string_view excerpts);

// The design guidance excerpts of one repository on its own (scanned, chosen
// over itself); "" when it has none.
std::string repoExcerpts(const std::string& repo);

// `kesh agent icon <name> [flags]`: the words after "icon".
int runAgentIcon(const std::vector<std::string>& args);

}  // namespace kesh::cli
