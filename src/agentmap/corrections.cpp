/*
 * Finds, reads, edits and writes the owner's corrections file of a checkout, and turns its alias
 * rows into aliases tied to agent ids. Loading and saving both start from the same location step,
 * which follows links and gives up when the result leaves the checkout. The editing methods change
 * only the value in memory, so nothing reaches the disk until it is saved. A save reads the file
 * on disk again first, but only to refuse an unreadable or newer one: its rows are not merged, and
 * the given document replaces them.
 */
#include "agentmap/corrections.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "agentmap/folder.h"
#include "agentmap/internal/corrections_save.h"
#include "agentmap/internal/links.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"

namespace kesh::agentmap {

namespace {

constexpr std::string_view kCorrectionsDir = ".kesh";
constexpr std::string_view kCorrectionsName = "map-corrections.json";
// The file is the owner's own text in the checkout: bounded like every
// file outside input names.
constexpr size_t kMaxCorrectionsBytes = 1 << 20;

Error NoCheckoutPath() {
  return Error(Code::kFailedPrecondition, "no checkout path for this repository");
}

// Where the file of a checkout is read and written.
struct Place {
  std::string root;  // the checkout, links resolved
  std::string dir;   // the .kesh folder, links resolved (as joined while missing)
  std::string file;  // dir + the file's name
};

// The file counts only while it, and the folder it is written into, lie
// inside the checkout once links are resolved: a .kesh link pointing out of
// the checkout must not carry the owner's write elsewhere.
std::optional<Place> Locate(const std::string& checkout) {
  const std::string trimmed(TrimSpace(checkout));
  if (trimmed.empty()) return std::nullopt;
  Place p;
  // The root is resolved first so that the later checks compare resolved paths with each other. A
  // checkout that cannot be resolved keeps its trimmed path.
  p.root = internal::ResolveLinks(trimmed).value_or(trimmed);
  const std::string dir = path::Join(p.root, kCorrectionsDir);
  struct stat st;
  // lstat looks at the entry itself. With stat, a link whose target is gone would report ENOENT
  // and pass for a folder that is merely missing.
  if (::lstat(dir.c_str(), &st) == 0) {
    std::optional<std::string> real = internal::ResolveLinks(dir);
    if (!real) return std::nullopt;
    p.dir = *real;
  } else if (errno == ENOENT) {
    p.dir = dir;
  } else {
    // With any other error, such as a denied search permission, it is unknown what lies there, so
    // the checkout counts as having no usable location.
    return std::nullopt;
  }
  if (!internal::Inside(p.root, p.dir)) return std::nullopt;
  p.file = path::Join(p.dir, kCorrectionsName);
  // The file may be a link of its own even when the folder is fine. One that cannot be resolved,
  // as before the first save, is judged by its joined path.
  const std::string own = internal::ResolveLinks(p.file).value_or(p.file);
  if (!internal::Inside(p.root, own)) return std::nullopt;
  return p;
}

Result<std::optional<Corrections>> LoadAt(const Place& place) {
  Result<std::string> bytes = ReadFileBounded(place.file, kMaxCorrectionsBytes);
  if (!bytes) {
    // A missing file is a success without a document; other read errors are passed on, so callers
    // can tell "no corrections" from "could not read them".
    if (bytes.error().code() == Code::kNotFound) return std::optional<Corrections>();
    return Fail(std::move(bytes).error());
  }
  Result<Corrections> doc = json::Decode<Corrections>(*bytes);
  if (!doc) {
    // The message copies the decoder's text before the next line moves that error in as the cause.
    Error err(Code::kCorruption, CorrectionsFile() + " could not be read: " + doc.error().text());
    return Fail(std::move(err).WithCause(std::move(doc).error()));
  }
  return std::optional<Corrections>(std::move(*doc));
}

}  // namespace

const std::string& CorrectionsFile() {
  static const std::string file = path::Join(kCorrectionsDir, kCorrectionsName);
  return file;
}

Status Corrections::TooNewToWrite() const {
  // Only a higher schema is refused: with 1 known, a file of schema 2 is left alone, while lower
  // numbers pass and are stamped with 1 on saving.
  if (schema <= kCorrectionsSchema) return Ok();
  return Fail(MakeRefusal(CorrectionsFile() + " was written by a newer Kesh (schema " +
                          std::to_string(schema) + "; this Kesh knows " +
                          std::to_string(kCorrectionsSchema) +
                          ") — update Kesh to correct this map"));
}

bool Corrections::Empty() const { return templates.empty() && aliases.empty(); }

void Corrections::SetTemplate(std::string path, std::string by, Time at) {
  // The row is built first, which empties the parameters, so the loop must compare with the row's
  // path and not with the argument.
  CorrectionTemplate row{std::move(path), std::move(by), at};
  for (CorrectionTemplate& t : templates) {
    if (t.path == row.path) {
      t = std::move(row);
      return;
    }
  }
  templates.push_back(std::move(row));
}

bool Corrections::ClearTemplate(std::string_view path) {
  // The comparison is exact and nothing is cleaned here: "./a.md" does not clear a row stored as
  // "a.md".
  auto it = std::find_if(templates.begin(), templates.end(),
                         [&](const CorrectionTemplate& t) { return t.path == path; });
  if (it == templates.end()) return false;
  templates.erase(it);
  return true;
}

void Corrections::SetAlias(std::string alias, std::string agent, std::string by, Time at) {
  CorrectionAlias row{std::move(alias), std::move(agent), std::move(by), at};
  for (CorrectionAlias& a : aliases) {
    // The whole row is replaced, so setting "rev" after "Rev" leaves one row, spelled "rev", with
    // the new agent, author and time.
    if (EqualFold(a.alias, row.alias)) {
      a = std::move(row);
      return;
    }
  }
  aliases.push_back(std::move(row));
}

bool Corrections::ClearAlias(std::string_view alias) {
  auto it = std::find_if(aliases.begin(), aliases.end(),
                         [&](const CorrectionAlias& a) { return EqualFold(a.alias, alias); });
  if (it == aliases.end()) return false;
  aliases.erase(it);
  return true;
}

std::vector<FactAlias> Corrections::OwnerAliases(const std::vector<RosterEntry>& roster) const {
  std::vector<FactAlias> out;
  for (const CorrectionAlias& a : aliases) {
    const std::string_view spelling = TrimSpace(a.alias);
    if (spelling.empty()) continue;
    // The agent is looked up at each use, so a row naming an agent that has left the roster is
    // passed over here but stays in the document and works again if the agent returns.
    const RosterEntry* e = ResolveAgent(roster, a.agent);
    if (e == nullptr) continue;
    out.push_back(FactAlias{std::string(spelling), e->ID, {}});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const FactAlias& x, const FactAlias& y) { return x.alias < y.alias; });
  return out;
}

std::optional<std::set<std::string>> Corrections::templateSet() const {
  // No rows gives no set, but rows whose paths are all refused give an empty set; callers see two
  // different results.
  if (templates.empty()) return std::nullopt;
  std::set<std::string> out;
  for (const CorrectionTemplate& t : templates) {
    auto [cleaned, ok] = NormalizeCorrectionPath(t.path);
    if (ok) out.insert(std::move(cleaned));
  }
  return out;
}

bool Empty(const Corrections* doc) { return doc == nullptr || doc->Empty(); }

Status TooNewToWrite(const Corrections* doc) {
  if (doc == nullptr) return Ok();
  return doc->TooNewToWrite();
}

Result<std::optional<Corrections>> LoadCorrections(const std::string& checkout) {
  const std::optional<Place> place = Locate(checkout);
  // For reading, an unusable location means there are no corrections; saving to the same place is
  // an error.
  if (!place) return std::optional<Corrections>();
  return LoadAt(*place);
}

Status SaveCorrections(const std::string& checkout, Corrections doc) {
  return internal::SaveCorrectionsWith(checkout, std::move(doc), {});
}

Status internal::SaveCorrectionsWith(const std::string& checkout, Corrections doc,
                                     const std::function<void()>& before_write) {
  const std::optional<Place> place = Locate(checkout);
  if (!place) return Fail(NoCheckoutPath());
  KESH_ASSIGN_OR_RETURN(const std::optional<Corrections> on_disk, LoadAt(*place));
  KESH_TRY(TooNewToWrite(on_disk ? &*on_disk : nullptr));
  doc.schema = kCorrectionsSchema;
  std::stable_sort(doc.templates.begin(), doc.templates.end(),
                   [](const auto& x, const auto& y) { return x.path < y.path; });
  std::stable_sort(doc.aliases.begin(), doc.aliases.end(),
                   [](const auto& x, const auto& y) { return x.alias < y.alias; });
  // Comes after the load and the schema check, so a refused save does not even create the folder.
  KESH_TRY(MkdirAll(place->dir, repositoryFile.dir_mode));
  // The hook runs between creating the folder and checking it again, so whatever it does to the
  // folder is seen by that check.
  if (before_write) before_write();
  // The folder may have been swapped for a link since it was checked.
  const std::optional<std::string> now = ResolveLinks(place->dir);
  if (!now || *now != place->dir || !Inside(place->root, *now)) return Fail(NoCheckoutPath());
  return saveInShape(place->dir, kCorrectionsName, doc, repositoryFile);
}

std::pair<std::string, bool> NormalizeCorrectionPath(std::string_view p) {
  const std::string_view trimmed = TrimSpace(p);
  if (trimmed.empty()) return {"", false};
  // Cleaning has to come before the tests: "a/../../b" looks harmless at its start but becomes
  // "../b" and is refused. A name that merely begins with "~", such as "~notes.md", is refused
  // too.
  std::string cleaned = path::Clean(trimmed);
  const bool refused = cleaned == "." || cleaned == ".." || HasPrefix(cleaned, "../") ||
                       HasPrefix(cleaned, "/") || HasPrefix(cleaned, "~");
  if (refused) return {"", false};
  return {std::move(cleaned), true};
}

const RosterEntry* ResolveAgent(const std::vector<RosterEntry>& roster, std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (t.empty()) return nullptr;
  // Each rule goes through the whole roster before the next is tried, so an exact name on a later
  // entry beats an equal id on an earlier one. The pointer returned points into the roster and is
  // good only while that vector is unchanged.
  for (const RosterEntry& e : roster) {
    if (e.Name == t) return &e;
  }
  for (const RosterEntry& e : roster) {
    if (e.ID == t) return &e;
  }
  for (const RosterEntry& e : roster) {
    if (EqualFold(e.Name, t)) return &e;
  }
  return nullptr;
}

std::string aliasSpellingKey(std::string_view spelling) {
  std::string kept;
  for (char c : TrimSpace(spelling)) {
    // "Rev-Bot", "rev bot" and "rev_bot" all become "revbot". Other characters, a tab in the
    // middle included, are kept.
    if (c != ' ' && c != '-' && c != '_') kept += c;
  }
  return ToLower(kept);
}

std::vector<FactAlias> AliasesUnder(const std::vector<FactAlias>& owner,
                                    const std::vector<FactAlias>& model) {
  std::vector<FactAlias> out = owner;
  std::set<std::string> keys;
  for (const FactAlias& a : owner) keys.insert(aliasSpellingKey(a.alias));
  for (const FactAlias& a : model) {
    // The key set holds only the owner's spellings, so two model aliases with the same key both
    // stay, and every owner row is kept as it is.
    if (!keys.contains(aliasSpellingKey(a.alias))) out.push_back(a);
  }
  return out;
}

}  // namespace kesh::agentmap
