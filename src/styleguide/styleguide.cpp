/*
 * Finds design guidance in repository folders, settles which repository's guidance each one
 * follows, and renders a source as prompt text or as a one-line record. A scan walks the tree by
 * file name, adds charters recognised by their text, then sorts and caps the whole list. Choose
 * works on finished scans and compares repositories by their strongest kind of evidence. Reopen
 * goes the other way, from a record: it finds the folder by name, scans it anew and keeps the
 * listed paths, so the excerpts show the files as they are now.
 */
#include "styleguide/styleguide.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <map>
#include <optional>

#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"

namespace kesh::styleguide {

namespace {

constexpr std::string_view kTruncated = "\n…(truncated)";
// A guidance file larger than this is passed over: its excerpt is a few
// kilobytes, and a reader must not pull a huge or endless file in.
constexpr size_t kReadBytes = 8u << 20;

constexpr std::array<std::string_view, 10> kSkipDirs = {
    "node_modules", "build", "dist", ".build", ".next", "worktrees", "vendor", "out", "target", "coverage"};

// Dot folders are skipped, among them the two that charters reads by itself, so the walk does not
// find those files a second time. Names match in exact case: "build" is skipped, "Build" is
// entered.
bool SkipDir(std::string_view name) {
  return name.starts_with('.') || std::find(kSkipDirs.begin(), kSkipDirs.end(), name) != kSkipDirs.end();
}

// The limit counts the bytes kept from text; the marker comes on top of it. A text of exactly
// limit bytes is returned whole.
std::string Cut(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string out(text.substr(0, limit));
  out += kTruncated;
  return out;
}

int KindOrder(std::string_view kind) {
  if (kind == "guidelines") return 0;
  if (kind == "tokens") return 1;
  if (kind == "logo") return 2;
  return 3;
}

// How much a kind counts when repositories are compared, which is not the listing order of
// KindOrder: guidelines are listed first but weigh less than a logo or tokens. Choose lets a
// repository keep its own guidance from weight 2 up, so moving a kind across that line changes
// whose guidance is followed.
int Weight(std::string_view kind) {
  if (kind == "logo" || kind == "tokens") return 3;
  if (kind == "guidelines") return 2;
  if (kind == "charter") return 1;
  return 0;
}

// The best single kind decides, not the sum: three charters give 1, one logo gives 3, no evidence
// gives 0.
int Strength(const std::vector<Evidence>& ev) {
  int best = 0;
  for (const Evidence& e : ev) best = std::max(best, Weight(e.Kind));
  return best;
}

// An empty result means the path could not be resolved; ReadInside relies on that.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// The text of a file found in the repository: a regular file of bounded
// size whose real path stays inside the repository, so a link cannot hand
// the prompt a file from elsewhere.
std::optional<std::string> ReadInside(const std::string& file, const std::string& real_root) {
  // Both the containment check and the read use this resolved path. When the root itself could not
  // be resolved, every file is refused.
  const std::string real = RealPath(file);
  if (real.empty() || real_root.empty() || !path::IsWithin(real, real_root)) return std::nullopt;
  Result<std::string> text = fs::Real().Read(real, kReadBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string ExcerptOf(std::string_view text, std::string_view kind) {
  // A logo is reduced to its drawing data, so an SVG with neither a view box nor path data ends up
  // empty and is left out by the walk.
  if (kind == "logo") return PathData(text);
  return Cut(TrimSpace(text), kExcerptBytes);
}

struct Walker {
  std::string real_root;
  std::vector<Evidence>* out;

  void Walk(const std::string& dir, const std::string& rel, int depth) {
    Result<std::vector<fs::DirEntry>> entries = fs::Real().List(dir);
    if (!entries) return;
    std::sort(entries->begin(), entries->end(),
              [](const fs::DirEntry& a, const fs::DirEntry& b) { return a.name < b.name; });
    for (const fs::DirEntry& e : *entries) {
      const std::string child_rel = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.dir) {
        // The root is depth 0, so with a limit of 3 the files in a/b/c are seen and the folder
        // a/b/c/d is not entered.
        if (depth < kScanDepth && !SkipDir(e.name)) Walk(dir + "/" + e.name, child_rel, depth + 1);
        continue;
      }
      const std::string kind = internal::kindOf(e.name);
      if (kind.empty()) continue;
      std::optional<std::string> text = ReadInside(dir + "/" + e.name, real_root);
      if (!text) continue;
      std::string excerpt = ExcerptOf(*text, kind);
      if (!excerpt.empty()) out->push_back({child_rel, kind, std::move(excerpt)});
    }
  }
};

}  // namespace

namespace internal {

// Case is ignored and the extension has to fit as well: "Brand-Notes.md" is guidelines,
// "design-tokens.json" is tokens, "Logo.svg" is a logo, but "logo.png" is nothing. The stem is a
// view into lower, so lower has to outlive it.
std::string kindOf(std::string_view name) {
  const std::string lower = ToLower(name);
  const std::string ext = path::Ext(lower);
  const std::string_view stem = std::string_view(lower).substr(0, lower.size() - ext.size());
  auto has = [&](std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return Contains(stem, p); });
  };
  if (lower == "design_guidelines.md" || lower == "design-guidelines.md") return "guidelines";
  if (ext == ".md" && has({"style-guide", "style_guide", "styleguide"})) return "guidelines";
  if (ext == ".md" && has({"brand"})) return "guidelines";
  if (ext == ".md" && has({"guideline", "design-system", "design_system"})) return "guidelines";
  if (lower == "theme.json" || lower == "theme.ts" || lower == "theme.tsx") return "tokens";
  if (ext == ".json" && has({"tokens"})) return "tokens";
  if (lower.starts_with("tailwind.config.")) return "tokens";
  if (ext == ".svg" && has({"logo"})) return "logo";
  return "";
}

std::string attr(std::string_view svg, std::string_view name) {
  const std::string key = std::string(name) + "=\"";
  const size_t at = svg.find(key);
  if (at == std::string_view::npos) return "";
  const size_t from = at + key.size();
  const size_t end = svg.find('"', from);
  if (end == std::string_view::npos) return "";
  return std::string(TrimSpace(svg.substr(from, end - from)));
}

std::vector<Evidence> charters(const std::string& root) {
  std::vector<Evidence> out;
  const std::string real_root = RealPath(root);
  for (std::string_view sub : {".claude/agents", ".kesh"}) {
    const std::string dir = root + "/" + std::string(sub);
    Result<std::vector<fs::DirEntry>> entries = fs::Real().List(dir);
    if (!entries) continue;
    std::sort(entries->begin(), entries->end(),
              [](const fs::DirEntry& a, const fs::DirEntry& b) { return a.name < b.name; });
    for (const fs::DirEntry& e : *entries) {
      if (e.dir || !ToLower(e.name).ends_with(".md")) continue;
      std::optional<std::string> text = ReadInside(dir + "/" + e.name, real_root);
      if (!text) continue;
      // The lowered copy serves the search only; the excerpt is cut from the text as written.
      const std::string lower = ToLower(*text);
      if (!Contains(lower, "design system") && !Contains(lower, "brand guideline")) continue;
      std::string excerpt = Cut(TrimSpace(*text), kExcerptBytes);
      if (excerpt.empty()) continue;
      out.push_back({std::string(sub) + "/" + e.name, "charter", std::move(excerpt)});
    }
  }
  return out;
}

}  // namespace internal

Source sourceOf(const std::string& repo, std::vector<Evidence> evidence) {
  if (evidence.empty()) return {};
  Source s;
  s.Repo = repo;
  // Reopen compares against the same cleaned last element, so the two have to be computed alike or
  // records stop finding their folder.
  s.Name = path::Base(path::Clean(repo));
  s.Evidence = std::move(evidence);
  return s;
}

std::string PathData(std::string_view svg) {
  std::vector<std::string> parts;
  if (std::string vb = internal::attr(svg, "viewBox"); !vb.empty()) {
    parts.push_back("viewBox=\"" + vb + "\"");
  }
  // The leading space keeps the end of an attribute such as id=" from being taken for path data.
  constexpr std::string_view kD = " d=\"";
  size_t from = 0;
  // The view box counts as a part, so with one present at most 31 path values follow.
  while (parts.size() < kLogoParts) {
    const size_t at = svg.find(kD, from);
    if (at == std::string_view::npos) break;
    const size_t start = at + kD.size();
    const size_t end = svg.find('"', start);
    if (end == std::string_view::npos) break;
    // Moved on before the empty check, as the continue below would otherwise find the same value
    // for ever.
    from = end + 1;
    const std::string_view value = TrimSpace(svg.substr(start, end - start));
    if (value.empty()) continue;
    parts.push_back("d=\"" + Cut(value, kPathBytes) + "\"");
  }
  if (parts.empty()) return "";
  // A second cut is needed because the parts add up: four values of 1024 bytes already pass 4096
  // with their wrapping.
  return Cut(Join(parts, "\n"), kExcerptBytes);
}

std::vector<Evidence> Scan(std::string_view folder) {
  if (TrimSpace(folder).empty()) return {};
  const std::string root = path::Clean(folder);
  std::vector<Evidence> found;
  Walker w{RealPath(root), &found};
  w.Walk(root, "", 0);
  std::vector<Evidence> ch = internal::charters(root);
  found.insert(found.end(), std::make_move_iterator(ch.begin()), std::make_move_iterator(ch.end()));
  // Sorted before the cap below, so the three kept of a kind are the shallowest. For example
  // "logo.svg" comes before "assets/logo.svg", and equal depths go by path.
  std::stable_sort(found.begin(), found.end(), [](const Evidence& a, const Evidence& b) {
    const int ka = KindOrder(a.Kind), kb = KindOrder(b.Kind);
    if (ka != kb) return ka < kb;
    const size_t da = Count(a.Path, "/"), db = Count(b.Path, "/");
    if (da != db) return da < db;
    return a.Path < b.Path;
  });
  std::vector<Evidence> kept;
  std::map<std::string, int> per_kind;
  for (Evidence& e : found) {
    if (++per_kind[e.Kind] <= 3) kept.push_back(std::move(e));
  }
  return kept;
}

// Say A has a logo, B a charter and C nothing: B and C both follow A. If D has a logo too, A and D
// keep their own, B and C become ambiguous, and A and D are the choices. If A and B have just
// charters and C nothing, A and B keep their own and C is ambiguous.
Choice Choose(const std::map<std::string, std::vector<Evidence>>& scans) {
  int best = 0;
  for (const auto& [repo, ev] : scans) best = std::max(best, Strength(ev));
  std::vector<std::string> strongest;
  if (best >= 1) {
    for (const auto& [repo, ev] : scans) {
      if (Strength(ev) == best) strongest.push_back(repo);
    }
  }
  Choice c;
  for (const auto& [repo, ev] : scans) {
    const int s = Strength(ev);
    if (s >= 2) {
      c.follows[repo] = sourceOf(repo, ev);
    } else if (best == 0) {
      // An entry without guidance is stored all the same, which tells this repository apart from
      // one that waits for a choice.
      c.follows[repo] = Source{};
    } else if (strongest.size() == 1) {
      c.follows[repo] = sourceOf(strongest[0], scans.at(strongest[0]));
    } else if (s == best) {
      c.follows[repo] = sourceOf(repo, ev);
    } else {
      // The map is walked in key order, which is what keeps this list sorted.
      c.ambiguous.push_back(repo);
    }
  }
  if (!c.ambiguous.empty()) {
    for (const std::string& repo : strongest) c.choices.push_back(sourceOf(repo, scans.at(repo)));
  }
  return c;
}

std::string Excerpts(const Source& s) {
  if (!s.Found()) return "";
  std::string out = "The team's committed design guidance, from " + s.Name + ":\n";
  for (const Evidence& e : s.Evidence) {
    const std::string block = "\n--- " + e.Path + " (" + e.Kind + ") ---\n" + e.Excerpt + "\n";
    // A block that does not fit is dropped whole and the loop goes on, so a later, shorter one may
    // still get in. Six excerpts of 4096 bytes fill 24576 by themselves, so with the headings at
    // most five of that size fit.
    if (out.size() + block.size() <= kBlockBytes) out += block;
  }
  return out;
}

std::string Record(const Source& s) {
  if (!s.Found()) return "";
  std::vector<std::string> paths;
  for (const Evidence& e : s.Evidence) paths.push_back(e.Path);
  return s.Name + ": " + Join(paths, ", ");
}

Reopened Reopen(std::string_view record, std::span<const std::string> repos) {
  // For "acme: docs/brand.md, logo.svg" the name is "acme" and the rest is split at the commas. A
  // record without the separator or with a blank name gives no source and no note.
  const size_t sep = record.find(": ");
  if (sep == std::string_view::npos) return {};
  const std::string name(record.substr(0, sep));
  if (TrimSpace(name).empty()) return {};
  const auto repo = std::find_if(repos.begin(), repos.end(),
                                 [&](const std::string& r) { return path::Base(path::Clean(r)) == name; });
  if (repo == repos.end()) {
    return {{}, "the recorded guidance is in " + name +
                    ", which is not on this machine — the answers already committed are used"};
  }
  const std::vector<Evidence> fresh = Scan(*repo);
  std::vector<Evidence> taken;
  std::vector<std::string> missing;
  for (const std::string& part : Split(record.substr(sep + 2), ",")) {
    const std::string_view p = TrimSpace(part);
    if (p.empty()) continue;
    // Paths are matched against the sorted and capped scan, so the exact spelling Record wrote is
    // needed.
    const auto hit = std::find_if(fresh.begin(), fresh.end(), [&](const Evidence& e) { return e.Path == p; });
    if (hit != fresh.end()) {
      taken.push_back(*hit);
    } else {
      missing.emplace_back(p);
    }
  }
  // Note and source are filled independently: if one of two files is left, the source holds it and
  // the note names the other.
  Reopened r;
  if (!missing.empty()) {
    r.note = "the recorded guidance names " + Join(missing, ", ") + " in " + name + ", which is not there any more";
  }
  if (!taken.empty()) {
    r.source.Repo = *repo;
    r.source.Name = name;
    r.source.Evidence = std::move(taken);
  }
  return r;
}

}  // namespace kesh::styleguide
