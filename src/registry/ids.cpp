#include "registry/ids.h"

#include <unistd.h>

#include <climits>
#include <cstdio>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "platform/machine_id.h"

namespace kesh::registry {

namespace {

// The machine-id file holds a few bytes; anything much larger is not one.
constexpr size_t kMaxMachineIDBytes = 4096;

// The slug character of c, or 0 when c is dropped.
char SlugChar(unsigned char c, bool slash_is_dash) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return static_cast<char>(c);
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  if (c == ' ' || c == '-' || c == '.' || c == '_') return '-';
  if (c == '/' && slash_is_dash) return '-';
  return 0;
}

std::string_view TrimDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string SessionID(std::string_view machine, std::string_view runtime, std::string_view native) {
  // The hash of "machine|runtime|native", taken piece by piece: scans make
  // one for every transcript file several times over.
  uint64_t h = Fnv1a64Update(kFnv64Offset, machine);
  h = Fnv1a64Update(h, "|");
  h = Fnv1a64Update(h, runtime);
  h = Fnv1a64Update(h, "|");
  h = Fnv1a64Update(h, native);
  // Written in place: the prefix and the digits make one string of 16
  // bytes, one allocation, with no pieces made and joined.
  constexpr size_t kDigits = 12;
  std::string id(kSessionPrefix.size() + kDigits, '\0');
  kSessionPrefix.copy(id.data(), kSessionPrefix.size());
  HashDigitsInto(h, kDigits, id.data() + kSessionPrefix.size());
  return id;
}

std::string AgentName(std::string_view name) {
  return std::string(TrimSpace(TrimPrefix(TrimSpace(name), kAgentPrefix)));
}

std::string Slugify(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    char m = SlugChar(c, true);
    if (m == 0) continue;
    if (m == '-' && !out.empty() && out.back() == '-') continue;
    out.push_back(m);
  }
  return std::string(TrimDashes(out));
}

std::string AgentID(std::string_view scope, std::string_view name) {
  name = TrimPrefix(name, kAgentPrefix);
  std::string slug;
  slug.reserve(name.size());
  for (unsigned char c : name) {
    if (char m = SlugChar(c, false)) slug.push_back(m);
  }
  std::string id(kAgentPrefix);
  std::string_view trimmed = TrimDashes(slug);
  id += trimmed.empty() ? ShortHash(name, 8) : std::string(trimmed);
  if (std::string sc = Slugify(scope); !sc.empty()) id += "@" + sc;
  return id;
}

std::pair<std::string, std::string> SplitAgentID(std::string_view id) {
  id = TrimPrefix(id, kAgentPrefix);
  size_t at = id.rfind('@');
  if (at == std::string_view::npos) return {std::string(id), ""};
  return {std::string(id.substr(0, at)), std::string(id.substr(at + 1))};
}

std::string AgentScopeOf(std::string_view id, std::string_view name, std::string_view owner) {
  std::string_view n = TrimSpace(name);
  if (!n.empty() && HasPrefix(id, "remote:")) {
    std::string joined(TrimSpace(owner));
    joined += "-";
    joined += n;
    return Slugify(joined);
  }
  if (!id.empty()) return ShortHash(id, 8);
  return "";
}

std::string HardwareUUID() {
  if (std::optional<std::string> id = platform::HardwareId()) return *id;
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::string out = host;
  out += "|";
  out += std::to_string(UnixNano(Now()));
  return out;
}

std::string MachineID(const std::string& state_dir, bool read_only,
                      const std::function<std::string()>& hardware) {
  // Without a state folder the file would land in the working folder.
  if (state_dir.empty()) return std::string(kMachinePrefix) + ShortHash(hardware(), 6);
  const std::string file = path::Join(state_dir, kMachineIDFile);
  if (Result<std::string> held = ReadFileBoundedNoFollow(file, kMaxMachineIDBytes); held) {
    std::string_view id = TrimSpace(*held);
    if (!id.empty()) return std::string(id);
  }
  std::string id = std::string(kMachinePrefix) + ShortHash(hardware(), 6);
  if (!read_only && MkdirAll(state_dir, 0700)) {
    // A failed write leaves the id to be derived again next time.
    (void)atomicfile::Write(file, id, 0600);
  }
  return id;
}

}  // namespace kesh::registry
