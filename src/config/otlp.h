#pragma once
// The program's own trace-collector settings in the state folder and the
// environment: the address setting ("KESH_OTLP_ENDPOINT", else the first
// line of "otlp-endpoint") and the key file "otlp-headers" with the
// collector's request headers. Nothing here writes a file. Header values are
// Secrets from the moment they are read, and no error names one. Pure
// functions over the file system, safe for concurrent use.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text/secret.h"
#include "platform/env.h"

namespace kesh::config {

// Request headers for a collector: name (case kept) -> value.
using OTLPHeaderMap = std::map<std::string, Secret>;

inline constexpr Sentinel ErrOTLPHeadersExposed{"kesh's key file can be read by other accounts",
                                                Code::kPermissionDenied};
inline constexpr Sentinel ErrOTLPHeadersUnreadable{"kesh's key file could not be read",
                                                   Code::kIoError};

// KESH_OTLP_ENDPOINT trimmed when anything is left; else, with a state
// folder, the first line of its "otlp-endpoint" file trimmed (a carriage
// return before the newline dropped; a line of 64 KiB or more counts as
// none); else empty. A file that cannot be opened gives empty.
std::string OTLPEndpointSetting(const platform::EnvLookup& env, const std::string& state_dir);

// The trimmed value equals "off" without regard to case.
bool OTLPOff(std::string_view value);

// The key file's headers (possibly none). Nothing and no error for an empty
// state folder or a missing file. Errors: ErrOTLPHeadersExposed when the
// file's mode gives group or others anything (its contents are then not
// read); ErrOTLPHeadersUnreadable for any other failure to look it up or
// read it, for a file another account owns, and for contents that do not
// parse (the detail is dropped).
[[nodiscard]] Result<std::optional<OTLPHeaderMap>> OTLPHeaders(const std::string& state_dir);

// "name=value,name2=value2": pieces numbered from 1 (empty ones counted,
// and skipped once trimmed), names and values trimmed, values
// percent-decoded as a URL path segment ("+" stays "+"); a later name
// replaces an earlier one. Errors (kInvalidArgument): "header pair %d is not
// name=value", "header pair %d has a value that is not URL-encoded".
[[nodiscard]] Result<OTLPHeaderMap> ParseOTLPHeaders(std::string_view text);

}  // namespace kesh::config
