#pragma once
// What the owner's corrections did to a map: the corrections a map applied
// (recorded in map.json), what an observation knows of a checkout's
// corrections file, and the block the app is shown, saying of each
// correction whether it took effect and what stands against it. Pure
// functions over plain data (correctionsSeenIn looks at the checkout);
// safe for concurrent use.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agentmap/corrections.h"
#include "agentmap/records.h"
#include "agentmap/roster.h"
#include "agentmap/walk.h"
#include "base/fs.h"
#include "wire/topics_maps.h"

namespace kesh::agentmap {

// What an observation knows of a checkout's corrections; not stored.
struct CorrectionsSeen {
  std::optional<agentmap::Corrections> Corrections;
  std::string Error;                  // the error met reading the file; empty when none
  std::set<std::string> SetAside;     // paths set aside by the last collection
  std::set<std::string> PresentUnread;  // template paths present but not set aside
  friend bool operator==(const CorrectionsSeen&, const CorrectionsSeen&) = default;
};

// The document and read error as the closure has them; with templates, the
// set-aside paths and every cleanable template path that was not set aside
// but exists under the closure's root (links resolved, inside the root).
[[nodiscard]] CorrectionsSeen correctionsSeenIn(const Closure& closure,
                                                fs::FileSystem& fsys = fs::Real());
// The templates set aside and the owner's aliases that resolve on the
// roster; none without a document, or when both lists are empty.
[[nodiscard]] std::optional<AppliedCorrections> appliedFrom(
    const Closure& closure, const std::vector<RosterEntry>& roster);
// An applied alias of this spelling, ignoring case, for exactly this id.
bool hasAlias(const AppliedCorrections& applied, std::string_view alias,
              std::string_view agent_id);
// Empty when the spelling is the entry's own name or one of its roster
// aliases; else "read as <name>'s own name" for the first other entry of
// that name (ignoring case) or id, else "read as a name Kesh does not know".
std::string aliasContradiction(std::string_view spelling, const RosterEntry& entry,
                               const std::vector<RosterEntry>& roster);
// The block for the app: none without a read error and without corrections;
// only the error when the file could not be read. stored (may be null) is
// the stored map, whose applied corrections say what is in the map.
[[nodiscard]] std::optional<wire::RepositoryMapCorrections> CorrectionsBlock(
    const CorrectionsSeen& seen, const Map* stored, const std::vector<RosterEntry>& roster);

}  // namespace kesh::agentmap
