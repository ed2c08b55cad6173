#pragma once
// The drawing needs of repositories: which declared agents lack a committed
// icon (.kesh/agents/<name>/icon.svg) and which flow charts
// (.kesh/agents/<name>/flowchart.json) are missing or stale and why; the
// drawing-time estimate; and the glyph to show for one agent. Only reads
// files and holds no state: safe for concurrent use. Nothing here fails:
// what cannot be read counts as absent.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kesh::assets {

// A committed glyph file larger than this is passed over.
inline constexpr size_t kMaxGlyphBytes = 65536;

// One chart to author or re-author.
struct ChartNeed {
  std::string Agent;
  // "no chart yet", "its chart does not parse", or the chart check's
  // staleness sentence with its paths shortened by Reason.
  std::string Reason;
  bool Missing = false;  // no readable, decodable chart
  // The sources key (12 hex digits); a chart stale for its format only has
  // "@format<n>-to-2" after it.
  std::string Key;
  bool operator==(const ChartNeed&) const = default;
};

// The needs of one repository.
struct Repo {
  std::string Path;
  std::vector<std::string> Declared;      // in file order
  std::vector<std::string> MissingIcons;  // in declaration order
  std::vector<ChartNeed> Charts;          // in declaration order
};

// The glyph to draw for one agent. Source is "icon" (a committed file, whose
// whole text is SVG), "bundled" (a built-in agent's shipped glyph),
// "placeholder", or empty when there is no glyph at all.
struct Icon {
  std::string SVG;
  std::string D;
  std::string ViewBox;
  std::string Source;
  bool operator==(const Icon&) const = default;
};

// <repo>/.kesh/agents/<agent>/icon.svg and .../flowchart.json.
std::string IconPath(std::string_view repo, std::string_view agent);
std::string ChartPath(std::string_view repo, std::string_view agent);

// One Repo per distinct absolute path, in input order; empty and relative
// entries are skipped without a word.
std::vector<Repo> Plan(std::span<const std::string> repos);

// The chart need of one declared agent, none when charter_rel (the charter
// its declaration names, relative to repo) is empty or the chart is current.
std::optional<ChartNeed> NeedFor(const std::string& repo, const std::string& agent, const std::string& charter_rel);

// why with each word that holds a "/" shortened: relative to repo when it
// lies inside it, else from ".claude/" or ".kesh/" on, else as written.
std::string Reason(std::string_view why, const std::string& repo);

// A charter's text to the skill paths it mentions.
using SkillResolver = std::function<std::vector<std::string>(std::string_view charter_text)>;

// The charter path, then the skills resolve finds in its text (only the
// charter when it cannot be read).
std::vector<std::string> CharterSkills(const std::string& charter, const SkillResolver& resolve);
// The first entry, then each later one followed by the files its skill
// folder ships (references/ and templates/).
std::vector<std::string> SkillSources(std::span<const std::string> skills);
// The sources a chart is stamped from.
std::vector<std::string> CharterSources(const std::string& charter, const SkillResolver& resolve);

// The drawing-time phrase: "under two minutes" or "about N minutes".
std::string Estimate(int icons, int charts);

// The first glyph that reads: the committed icon in repo (not where the
// daemon keeps out), the bundled glyph file, the placeholder of the name;
// an empty Icon when none does.
Icon LoadIcon(const std::string& repo, std::string_view agent, const std::string& bundled);

// A glyph file of at most kMaxGlyphBytes that passes the glyph contract;
// ok false and empty texts for any failure.
struct GlyphFile {
  std::string svg;
  std::string d;
  std::string viewBox;
  bool ok = false;
};
GlyphFile readGlyph(const std::string& path);

}  // namespace kesh::assets
