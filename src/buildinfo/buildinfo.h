#pragma once
// The build stamp (tag, commit, build date, platform) shown by the version
// verb, the health topic, the tool server, the team service and traces; and
// the warning for a build that runs translated on another processor.
// Everything here is safe for concurrent use.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kesh::buildinfo {

struct Stamp {
  std::string tag;
  std::string commit;
  std::string date;
  std::string platform;  // "linux/<arch>"
};

// Version-control facts recorded in an executable. `modified` is the text
// as recorded; only the word "true" means the tree had changes.
struct RecordedFacts {
  std::string revision;
  std::string time;
  std::string modified;
};

// Gives the executable's recorded facts, or nullopt when none were recorded.
using FactsReader = std::function<std::optional<RecordedFacts>()>;

// Resolves the stamp from the build-time tag, commit and date, consulting
// the reader (when given) for a missing commit or date. A commit or date that
// stays empty reads "unknown"; the platform is this build's.
Stamp Resolve(std::string_view tag, std::string_view commit, std::string_view date,
              const FactsReader& reader);

// This binary's stamp: the tag stamped at build time (KESH_VERSION), and the
// checkout's revision and commit time as the build recorded them ("unknown"
// for a build made outside a checkout).
Stamp Current();

// The machine's processor architecture, worked out once per process. On
// Linux a binary runs natively, so this is the build's architecture.
std::string_view HostArch();

// The translation warning for a build of `build` architecture running on a
// `host` machine; empty when they agree.
std::string ArchWarningFor(std::string_view build, std::string_view host);

// ArchWarningFor(this build, HostArch()): always empty on Linux.
std::string ArchWarning();

}  // namespace kesh::buildinfo
