#pragma once
// The only writer of rules.json in the state folder. Callers serialise
// their own read-change-save (the daemon's rules mutex); Save itself holds
// no state and is safe for concurrent use.

#include <optional>
#include <string>

#include "base/error.h"
#include "work/asks/rules.h"

namespace kesh::rulesfile {

inline constexpr std::string_view kRulesFile = "rules.json";

// Writes doc as <state_dir>/rules.json: EncodeRules's bytes, the folder
// made (0700, as every state folder) when missing, the file replaced
// atomically with mode 0600. Errors: "no state directory to keep rules in",
// EncodeRules's refusal of a newer document, the folder's and the write's.
[[nodiscard]] Status Save(const std::string& state_dir, const work::Rules& doc);

// Which rules.json a reader saw: the owner edits it by hand while a pass
// reads the store, and a save made from the older read must not win.
// Its bytes, not its times: an edit within one clock tick keeps the mtime.
struct Stamp {
  std::optional<std::string> bytes;  // nullopt: no file (or none readable)
  bool operator==(const Stamp&) const = default;
};

// Taken before the file is read, so a change during the read shows too.
[[nodiscard]] Stamp StampOf(const std::string& state_dir);

inline constexpr Sentinel kErrChanged{"rules.json changed while it was in use; it is read again on the next pass",
                                      Code::kFailedPrecondition};

// Save, unless the file is no longer the one `seen` stamped; then nothing
// is written and the error is kErrChanged.
[[nodiscard]] Status SaveIfUnchanged(const std::string& state_dir, const work::Rules& doc, const Stamp& seen);

}  // namespace kesh::rulesfile
