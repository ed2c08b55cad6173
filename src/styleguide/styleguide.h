#pragma once
// The design guidance a team has committed in a repository, for the
// runtime that draws an agent's glyph: Scan finds the files (style guides,
// brand and design-system notes, design tokens, a logo, charters that speak
// of the design system), Choose decides whose guidance each of several
// repositories follows, Excerpts renders a source as a prompt block, Record
// writes the one line a style file keeps and Reopen finds those files again
// from it. Only reads the file system and keeps no state; safe for
// concurrent use.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kesh::styleguide {

// One guidance file found.
struct Evidence {
  std::string Path;     // relative to the repository root, "/" between folders
  std::string Kind;     // "guidelines", "tokens", "logo" or "charter"
  std::string Excerpt;  // what stands for the file in a prompt; never empty
  bool operator==(const Evidence&) const = default;
};

// The guidance one repository follows; an empty Repo or no evidence is no
// guidance.
struct Source {
  std::string Repo;  // the folder whose files are used
  std::string Name;  // the last element of that folder's cleaned path
  std::vector<styleguide::Evidence> Evidence;
  bool Found() const { return !Repo.empty() && !Evidence.empty(); }
};

// Each excerpt is cut to this many bytes, a logo's path data to
// kPathBytes in at most kLogoParts parts, the whole prompt block to
// kBlockBytes.
inline constexpr size_t kExcerptBytes = 4096;
inline constexpr size_t kPathBytes = 1024;
inline constexpr size_t kLogoParts = 32;
inline constexpr size_t kBlockBytes = 24576;
// Folders the walk enters below the root at most.
inline constexpr int kScanDepth = 3;

// The guidance files of the repository at folder: at most three of each
// kind, guidelines first, then tokens, logos and charters, shallower paths
// before deeper ones. A blank folder, or one that cannot be read, gives none.
std::vector<Evidence> Scan(std::string_view folder);

struct Choice {
  // The source each repository follows; those that need the owner's
  // choice are absent. A source that is not Found means no guidance.
  std::map<std::string, Source> follows;
  std::vector<std::string> ambiguous;  // sorted
  std::vector<Source> choices;         // empty when nobody needs to choose
};
// Whose guidance each repository (folder → its Scan) follows: its own when
// strong (a logo, tokens or guidelines), else the single strongest one's,
// else its own when it ties for strongest, else the owner must choose
// between the strongest.
Choice Choose(const std::map<std::string, std::vector<Evidence>>& scans);

// The prompt block of a source, within kBlockBytes; "" for no guidance.
std::string Excerpts(const Source& s);
// "<name>: <path>, <path>…"; "" for no guidance.
std::string Record(const Source& s);

struct Reopened {
  Source source;     // not Found when nothing of the record is left
  std::string note;  // for the owner; may be empty
};
// The source a record names, scanned afresh among repos (the first whose
// cleaned path ends in the recorded name), keeping only the recorded paths
// still found there, in the record's order.
Reopened Reopen(std::string_view record, std::span<const std::string> repos);

// The source of a repository with its evidence (a Scan); none without
// evidence.
Source sourceOf(const std::string& repo, std::vector<Evidence> evidence);

// A logo's excerpt: its view box and the d values of its paths, one a
// line; "" when there is neither.
std::string PathData(std::string_view svg);

namespace internal {
// The kind of a file by its name, "" when it is not guidance.
std::string kindOf(std::string_view name);
// The value of the first `name="…"` in svg (exact case), trimmed; "" when absent.
std::string attr(std::string_view svg, std::string_view name);
// The charters of root's .claude/agents and .kesh that speak of the design
// system or a brand guideline.
std::vector<Evidence> charters(const std::string& root);
}  // namespace internal

}  // namespace kesh::styleguide
