#pragma once
// The only writer of rules.json in the state folder. Callers serialise
// their own read-change-save (the daemon's rules mutex); Save itself holds
// no state and is safe for concurrent use.

#include <string>

#include "base/error.h"
#include "work/rules.h"

namespace kesh::rulesfile {

inline constexpr std::string_view kRulesFile = "rules.json";

// Writes doc as <state_dir>/rules.json: EncodeRules's bytes, the folder
// made (0700, as every state folder) when missing, the file replaced
// atomically with mode 0600. Errors: "no state directory to keep rules in",
// EncodeRules's refusal of a newer document, the folder's and the write's.
[[nodiscard]] Status Save(const std::string& state_dir, const work::Rules& doc);

}  // namespace kesh::rulesfile
