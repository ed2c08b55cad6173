#pragma once
// A chart's stamp: which source files it was drawn from, each with a
// fingerprint and the rules version of the skill that governs it, and the
// verdict on whether the chart is still current against those files. Every
// problem with a source becomes a stale verdict with its phrase; nothing here
// fails. Reads files only; safe for concurrent use.

#include <span>
#include <string>
#include <string_view>

#include "base/time.h"
#include "flowchart/chart.h"

namespace kesh::flowchart {

// The prefix of a source stamped inside the rulebook plugin.
inline constexpr std::string_view kRulebookPrefix = "kesh-protocol:";

// Where stamped names resolve: the repository root and the installed
// rulebook plugin folder; either may be empty.
struct Roots {
  std::string Repo;
  std::string Rulebook;
};

// The verdict of CheckIn.
struct Freshness {
  bool Stale = false;
  std::string Why;         // one phrase; empty when current
  bool OldFormat = false;  // stale only because of the chart's format
  bool Legacy = false;     // stamped under an older convention, sources unchanged

  // A source changed, not merely the format.
  bool SourceStale() const { return Stale && !OldFormat; }
};

// Stamps the chart at now (UTC, whole seconds) in the current format, one
// Source per path in order; an unreadable file gets an empty fingerprint and
// version. GeneratedBy is left as it is.
void StampIn(Chart& chart, const Roots& roots, std::span<const std::string> paths, Time now);
void Stamp(Chart& chart, const std::string& repo, std::span<const std::string> paths, Time now);

// The name a file is stamped under: "kesh-protocol:" and its path in the
// rulebook when it lies there and not closer in the repository, else its
// path relative to the repository, else the path as given.
std::string SourceName(const Roots& roots, const std::string& path);

Freshness CheckIn(const Chart& chart, const Roots& roots);
Freshness Check(const Chart& chart, const std::string& repo);
struct StaleVerdict {
  bool stale = false;
  std::string why;
};
StaleVerdict StaleIn(const Chart& chart, const Roots& roots);

// Brings legacy entries (absolute paths inside the repository, whole-file
// hashes, missing versions) up to today's convention in place; true when
// anything changed. Callers restamp only a chart whose sources are not
// stale, whose stamp is legacy and whose file is in canonical form.
bool Restamp(Chart& chart, const std::string& repo);

// A 12-hex-digit key over the base names and versions (else fingerprints)
// of the files, so that moving a checkout keeps it.
std::string SourcesKey(std::span<const std::string> paths);

}  // namespace kesh::flowchart
