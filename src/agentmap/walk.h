#pragma once
// The instruction files behind a repository's agents: the declarations file
// and every charter, and the files they reference, one hop deep, read inside
// the checkout within fixed bounds. Plain functions with no shared state;
// safe for concurrent use.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentmap/corrections.h"
#include "agentmap/records.h"
#include "agentmap/roster.h"
#include "base/error.h"

namespace kesh::agentmap {

inline constexpr std::string_view kDeclarationsFile = ".kesh/agent.toml";
inline constexpr int kMaxWalkFiles = 128;
inline constexpr int kMaxWalkMissing = 128;
inline constexpr int64_t kMaxFileText = 65536;
inline constexpr int64_t kMaxWalkBytes = 4 << 20;

struct walkBounds {
  int maxHop = 1;
  int64_t maxTotalBytes = kMaxWalkBytes;
};

// One file read.
struct File {
  std::string Path;  // relative to the checkout, "/" separators, cleaned
  std::string SHA;   // "sha256:" + hex of Text
  std::string Text;  // a charter's without its contract block; at most 64 KiB
  bool Charter = false;
  int Hop = 0;
  std::vector<std::string> NamedBy;  // sorted; empty for charters and set-aside files
  friend bool operator==(const File&, const File&) = default;
};

struct Facts;   // agentmap/facts.h
struct Inputs;  // agentmap/fingerprint.h

// What one walk read.
struct Closure {
  std::string Root;  // as the caller passed it
  std::vector<File> Files;
  std::vector<std::string> Missing;
  std::string Bounded;
  std::vector<File> SetAside;
  std::optional<agentmap::Corrections> Corrections;
  std::string CorrectionsError;

  int64_t SourcesRead() const { return int64_t(Files.size() + SetAside.size()); }
  std::vector<FactAlias> ownerAliases(const std::vector<RosterEntry>& roster) const;
  // The roster, the facts' hashes and these missing references.
  Inputs inputsOf(const std::vector<RosterEntry>& roster, const Facts& facts) const;
};

// One pending reference.
struct queued {
  std::string token;
  std::vector<std::string> cands;
  int hop = 0;
  std::string dir;
};

// Relative path → stat key of every path the walk looked at; "" for a path
// known to be absent.
using StatKeys = std::map<std::string, std::string>;

struct Collected {
  Closure closure;
  StatKeys keys;
};

// Called with the path about to be opened; tests swap files there.
using beforeOpenFn = std::function<void(const std::string& path)>;

[[nodiscard]] Result<Collected> collect(const std::string& checkout,
                                        const std::vector<RosterEntry>& roster);
[[nodiscard]] Result<Collected> collectTo(const std::string& checkout,
                                          const std::vector<RosterEntry>& roster,
                                          walkBounds bounds, const beforeOpenFn& beforeOpen = {});

// The file references written in text, in order, duplicates kept.
std::vector<std::string> referencesIn(std::string_view text);
// Some "/"-part of the token is three or more dots and nothing else.
bool hasEllipsis(std::string_view token);
// Where a reference written in folder may lie: beside it, in each enclosing
// folder, then from the top.
std::vector<std::string> candidates(std::string_view folder, std::string_view token);
// The joined path when rel lies inside the resolved checkout, links
// resolved; false otherwise.
std::pair<std::string, bool> under(const std::string& root, std::string_view rel);

// A read file: at most limit bytes of it, and the stat key of the open file.
struct readFile {
  std::string bytes;
  std::string key;
};
// Errors: kNotFound when the file or a folder on its way is absent,
// kFailedPrecondition for a folder, kPermissionDenied when it turned out to
// lead outside root (a link as its last part, or found outside once open),
// anything else for what cannot be read (not a regular file, no access).
[[nodiscard]] Result<readFile> read(const std::string& root, const std::string& path,
                                    int64_t limit, const beforeOpenFn& beforeOpen = {});
// Modification time (UTC, RFC 3339, up to nine fractional digits) ":" size.
std::string statKey(const struct stat& st);
// "64 KiB", "4 MiB".
std::string bytesSaid(int64_t n);

}  // namespace kesh::agentmap
