#include "buildinfo/buildinfo.h"

#include "base/strings.h"
#include "platform/arch.h"
#include "platform/words.h"

#ifndef KESH_VERSION
#define KESH_VERSION ""
#endif

namespace kesh::buildinfo {

namespace internal {
// Written by the build from the checkout's version control (vcs_facts.cpp);
// empty when the build had none.
extern const char kVcsRevision[];
extern const char kVcsTime[];
extern const char kVcsModified[];
}  // namespace internal

Stamp Resolve(std::string_view tag, std::string_view commit, std::string_view date,
              const FactsReader& reader) {
  Stamp s;
  s.tag = std::string(TrimSpace(tag));
  s.commit = std::string(commit);
  s.date = std::string(date);
  if ((s.commit.empty() || s.date.empty()) && reader) {
    if (std::optional<RecordedFacts> facts = reader()) {
      if (s.commit.empty() && !facts->revision.empty()) {
        s.commit = facts->revision;
        if (s.commit.size() > 12 && IsLowerHex(s.commit)) s.commit.resize(12);
        if (facts->modified == "true") s.commit += "+dirty";
      }
      if (s.date.empty() && !facts->time.empty()) s.date = facts->time;
    }
  }
  if (s.commit.empty()) s.commit = "unknown";
  if (s.date.empty()) s.date = "unknown";
  s.platform = std::string(platform::BuildPlatform());
  return s;
}

Stamp Current() {
  return Resolve(KESH_VERSION, "", "", []() -> std::optional<RecordedFacts> {
    if (internal::kVcsRevision[0] == '\0') return std::nullopt;
    return RecordedFacts{internal::kVcsRevision, internal::kVcsTime, internal::kVcsModified};
  });
}

std::string_view HostArch() {
  // Linux runs no translation layer kesh can be told about, so the host is
  // taken to be what the binary was built for.
  return platform::BuildArch();
}

std::string ArchWarningFor(std::string_view build, std::string_view host) {
  if (host.empty() || host == build) return {};
  return "this kesh is a " + std::string(build) + " build on a " + std::string(host) +
         " machine, so it runs under " + std::string(platform::kWords.translation) +
         ": scans are several times slower. Build it native with: cmake -S . -B build -G Ninja "
         "&& cmake --build build && install -m 0755 build/src/kesh/kesh ~/bin/kesh";
}

std::string ArchWarning() { return ArchWarningFor(platform::BuildArch(), HostArch()); }

}  // namespace kesh::buildinfo
