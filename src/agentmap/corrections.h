#pragma once
// The owner's corrections of a repository's map, kept in the checkout as
// .kesh/map-corrections.json: files to set aside as templates and other
// spellings of agents' names; the rules for changing them, the agent a
// correction names, and the owner's aliases with their merge over the
// model's. No lock guards the file: every save is one atomic write, so a
// reader sees the old file or the new. The functions are safe for
// concurrent use; a Corrections value is plain data.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentmap/records.h"
#include "agentmap/roster.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"

namespace kesh::agentmap {

// The schema this build writes; a newer file is read but never rewritten.
inline constexpr int64_t kCorrectionsSchema = 1;

// The corrections file, relative to the checkout's top folder. Made once,
// on first use.
const std::string& CorrectionsFile();

struct CorrectionTemplate {
  std::string path;  // cleaned with NormalizeCorrectionPath by the caller
  std::string by;
  Time at{};
  friend bool operator==(const CorrectionTemplate&, const CorrectionTemplate&) = default;
};
KESH_JSON_RECORD(CorrectionTemplate,
    KESH_F(path, "path"),
    KESH_F(by, "by", json::kOmitEmpty),
    KESH_F(at, "at", json::kTimeNano));

struct CorrectionAlias {
  std::string alias;  // the spelling as the owner gave it
  std::string agent;  // a roster name or id, resolved only when used
  std::string by;
  Time at{};
  friend bool operator==(const CorrectionAlias&, const CorrectionAlias&) = default;
};
KESH_JSON_RECORD(CorrectionAlias,
    KESH_F(alias, "alias"),
    KESH_F(agent, "agent"),
    KESH_F(by, "by", json::kOmitEmpty),
    KESH_F(at, "at", json::kTimeNano));

// The document of the corrections file.
struct Corrections {
  int64_t schema = kCorrectionsSchema;
  std::vector<CorrectionTemplate> templates;
  std::vector<CorrectionAlias> aliases;

  // The refusal "<file> was written by a newer Kesh (schema N; this Kesh
  // knows 1) — update Kesh to correct this map" for schema 2 or more.
  [[nodiscard]] Status TooNewToWrite() const;
  // No templates and no aliases.
  bool Empty() const;
  // Replaces the template of exactly this path, else appends one.
  void SetTemplate(std::string path, std::string by, Time at);
  // Removes the first template of exactly this path.
  bool ClearTemplate(std::string_view path);
  // Replaces the first alias of this spelling under Unicode case folding
  // (its spelling too), else appends one.
  void SetAlias(std::string alias, std::string agent, std::string by, Time at);
  // Removes the first alias of this spelling under case folding.
  bool ClearAlias(std::string_view alias);
  // One alias per correction whose trimmed spelling is not empty and whose
  // agent resolves on the roster, with that agent's id; sorted by spelling.
  std::vector<FactAlias> OwnerAliases(const std::vector<RosterEntry>& roster) const;
  // The template paths, cleaned; none when there are no templates.
  std::optional<std::set<std::string>> templateSet() const;

  friend bool operator==(const Corrections&, const Corrections&) = default;
};
KESH_JSON_RECORD(Corrections,
    KESH_F(schema, "schema"),
    KESH_F(templates, "templates", json::kOmitEmpty),
    KESH_F(aliases, "aliases", json::kOmitEmpty));

// The same for a document that may be absent (nullptr): absent is empty
// and never too new.
bool Empty(const Corrections* doc);
[[nodiscard]] Status TooNewToWrite(const Corrections* doc);

// The document of the checkout; none when the checkout is blank, the file
// would lie outside the checkout once links are resolved, or there is no
// file. Errors: the read's own (the file must be a regular file of bounded
// size), or ".kesh/map-corrections.json could not be read: <reason>".
[[nodiscard]] Result<std::optional<Corrections>> LoadCorrections(const std::string& checkout);
// Writes doc as the checkout's file (schema 1, both lists sorted), after
// reading the file on disk again: its load error or TooNewToWrite refusal
// is returned and nothing written. Without a usable location (also when
// .kesh resolves outside the checkout, checked again just before writing)
// it fails with "no checkout path for this repository".
[[nodiscard]] Status SaveCorrections(const std::string& checkout, Corrections doc);

// The path trimmed and cleaned with "/"; refused (false) when blank, ".",
// "..", or when it begins with "../", "/" or "~".
std::pair<std::string, bool> NormalizeCorrectionPath(std::string_view path);

// The roster entry the text names: the first of that exact name, else of
// that exact id, else of that name ignoring case; none for blank text.
const RosterEntry* ResolveAgent(const std::vector<RosterEntry>& roster, std::string_view text);

// The spelling trimmed, without spaces, "-" and "_", lower-cased.
std::string aliasSpellingKey(std::string_view spelling);
// The owner's aliases, then each model alias whose spelling key no owner
// alias has.
std::vector<FactAlias> AliasesUnder(const std::vector<FactAlias>& owner,
                                    const std::vector<FactAlias>& model);

}  // namespace kesh::agentmap
