/*
 * Records which files a chart was drawn from and later judges whether they have changed. Stamping
 * and checking take the same route: a name is resolved against the roots, the file is read once
 * for its hashes, and the version of its governing skill is looked up. When a version was stamped,
 * it alone decides; otherwise the fingerprint does. Stamps in older conventions still count as
 * current but are flagged as legacy, which restamping can then bring up to date.
 */
#include "flowchart/stamp.h"

#include <array>

#include <fmt/format.h>

#include "base/files.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/strings.h"
#include "charterblock/charterblock.h"
#include "flowchart/internal/common.h"
#include "flowchart/skill.h"

namespace kesh::flowchart {
namespace {

struct Print {
  std::string fingerprint;  // empty: unreadable
  std::string version;
  std::string whole;
};

// The skill whose version governs path: a SKILL.md itself, or the SKILL.md
// above a references or templates folder; empty for any other file.
std::string GoverningSkill(const std::string& file) {
  if (path::Base(file) == "SKILL.md") return file;
  std::string dir = path::Dir(file);
  std::string folder = path::Base(dir);
  for (std::string_view shipped : internal::kShippedDirs) {
    if (folder != shipped) continue;
    // For review/references/checklist.md this gives review/SKILL.md; only the file's direct parent
    // folder is looked at.
    std::string skill = path::Join(path::Dir(dir), "SKILL.md");
    Result<fs::FileInfo> info = fs::Real().Stat(skill);
    if (info && info->regular) return skill;
  }
  return {};
}

Print FingerprintAndWhole(const std::string& file) {
  Print p;
  if (file.empty()) return p;
  Result<std::string> text = ReadTextFile(file);
  if (!text) return p;
  // The contract block is left out, so a new text of that block does not make a chart stale. The
  // hash of the complete text is kept for stamps made that way.
  p.fingerprint = Sha256Hex(charterblock::Strip(*text));
  p.whole = Sha256Hex(*text);
  std::string skill = GoverningSkill(file);
  // A SKILL.md is its own governing skill, so the text already read is used again.
  p.version = skill == file ? SkillVersion(*text) : SkillVersionOf(skill);
  return p;
}

// Returns the file unchanged when it is not below root, and callers compare the result with their
// input to tell. The slash in "../" matters: a folder called "..x" lies inside the root.
std::string RelTo(const std::string& root, const std::string& file) {
  if (root.empty() || !HasPrefix(file, "/")) return file;
  Result<std::string> rel = path::Rel(root, file);
  if (!rel || *rel == "." || *rel == ".." || HasPrefix(*rel, "../")) return file;
  return *rel;
}

struct Resolved {
  // The name the source would be stamped under today; a difference from the stamped one marks a
  // legacy entry.
  std::string named;
  std::string path;  // empty: nowhere to read it
};

Resolved ResolveSourceIn(const Roots& roots, const std::string& name) {
  if (HasPrefix(name, kRulebookPrefix)) {
    if (roots.Rulebook.empty()) return {name, ""};
    return {name, path::Join(roots.Rulebook, name.substr(kRulebookPrefix.size()))};
  }
  if (HasPrefix(name, "/")) return {SourceName(roots, name), name};
  return {name, path::Join(roots.Repo, name)};
}

}  // namespace

void StampIn(Chart& chart, const Roots& roots, std::span<const std::string> paths, Time now) {
  chart.GeneratedAt = FormatRFC3339(now);
  chart.Format = CurrentFormat;
  chart.Sources.clear();
  for (const std::string& file : paths) {
    Print p = FingerprintAndWhole(file);
    chart.Sources.push_back({SourceName(roots, file), p.fingerprint, p.version});
  }
}

void Stamp(Chart& chart, const std::string& repo, std::span<const std::string> paths, Time now) {
  StampIn(chart, Roots{repo, ""}, paths, now);
}

std::string SourceName(const Roots& roots, const std::string& file) {
  std::string repo = RelTo(roots.Repo, file);
  std::string book = RelTo(roots.Rulebook, file);
  // The shorter relative path belongs to the nearer root. With the repository at /r and the
  // rulebook at /r/plugins/kesh-protocol, skills/x/SKILL.md beats
  // plugins/kesh-protocol/skills/x/SKILL.md. On a tie the repository name wins.
  if (book != file && (repo == file || book.size() < repo.size())) {
    return std::string(kRulebookPrefix) + book;
  }
  return repo;
}

// Sources are judged in stamped order and the first problem gives the verdict.
Freshness CheckIn(const Chart& chart, const Roots& roots) {
  bool legacy = false;
  auto stale = [](std::string why) { return Freshness{true, std::move(why), false, false}; };
  for (const Source& src : chart.Sources) {
    Resolved r = ResolveSourceIn(roots, src.Path);
    if (r.named != src.Path) legacy = true;
    if (r.path.empty()) {
      return stale(fmt::format(
          "its source {} cannot be read: no Kesh rulebook folder was given to read it under",
          r.named));
    }
    Print p = FingerprintAndWhole(r.path);
    // Must come before the version tests, because an unreadable file has no version either and
    // would be reported as having lost it.
    if (p.fingerprint.empty()) {
      return stale(fmt::format("its source {} is no longer readable", r.named));
    }
    if (!src.Version.empty()) {
      if (p.version.empty()) {
        return stale(fmt::format("{} no longer names a rules version; this chart was made at {}",
                                 r.named, src.Version));
      }
      if (p.version != src.Version) {
        return stale(fmt::format("{} moved from rules version {} to {} after this chart was made",
                                 r.named, src.Version, p.version));
      }
      continue;
    }
    if (src.SHA256 == p.fingerprint) {
      if (!p.version.empty()) legacy = true;
    } else if (src.SHA256 == p.whole) {
      legacy = true;
    } else {
      return stale(fmt::format("{} changed after this chart was made", r.named));
    }
  }
  // Reached only when no source is stale, so an old format never hides a changed source. A chart
  // without sources is not judged by its format.
  if (!chart.Sources.empty() && EffectiveFormat(chart) < CurrentFormat) {
    return Freshness{true, "written in an older chart format", true, legacy};
  }
  return Freshness{false, "", false, legacy};
}

Freshness Check(const Chart& chart, const std::string& repo) {
  return CheckIn(chart, Roots{repo, ""});
}

StaleVerdict StaleIn(const Chart& chart, const Roots& roots) {
  Freshness f = CheckIn(chart, roots);
  return {f.Stale, std::move(f.Why)};
}

// Rulebook entries resolve to an empty path here and are skipped.
bool Restamp(Chart& chart, const std::string& repo) {
  const Roots roots{repo, ""};
  bool moved = false;
  for (Source& src : chart.Sources) {
    Resolved r = ResolveSourceIn(roots, src.Path);
    Print p = FingerprintAndWhole(r.path);
    if (p.fingerprint.empty()) continue;
    if (r.named != src.Path) {
      src.Path = r.named;
      moved = true;
    }
    // Takes over the present fingerprint whatever the old hash was, which is why a stale chart
    // must not get here: its change would be recorded as current.
    if (p.version.empty() && p.fingerprint != src.SHA256) {
      src.SHA256 = p.fingerprint;
      moved = true;
    } else if (!p.version.empty() && src.Version.empty()) {
      src.Version = p.version;
      moved = true;
    }
  }
  return moved;
}

// The order of the paths counts, and an unreadable file adds its name with nothing after the
// colon.
std::string SourcesKey(std::span<const std::string> paths) {
  Sha256Hasher h;
  for (const std::string& file : paths) {
    Print p = FingerprintAndWhole(file);
    h.Update(path::Base(file)).Update(":");
    h.Update(p.version.empty() ? p.fingerprint : p.version).Update("\n");
  }
  return h.FinalHex().substr(0, 12);
}

}  // namespace kesh::flowchart
