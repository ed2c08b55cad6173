#include "platform/team_machine.h"

#include <arpa/inet.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <span>

#include "base/hash.h"
#include "base/strings.h"
#include "platform/machine_id.h"
#include "platform/words.h"

namespace kesh::platform {

namespace {

bool teamIsIPAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool teamIsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Two or more labels of ASCII letters, digits and hyphens joined by single dots.
bool teamDottedName(std::string_view s) {
  size_t labels = 0;
  size_t run = 0;
  for (char c : s) {
    if (c == '.') {
      if (run == 0) return false;
      ++labels;
      run = 0;
    } else if (teamIsLabelChar(c)) {
      ++run;
    } else {
      return false;
    }
  }
  if (run == 0) return false;
  return labels + 1 >= 2;
}

std::string teamMachineSeed() {
  if (const char* env = std::getenv("KESH_MACHINE_SEED")) {
    std::string seed(TrimSpace(env));
    if (!seed.empty()) return seed;
  }
  if (std::optional<std::string> hw = HardwareIdSource()(); hw && !TrimSpace(*hw).empty()) {
    return ToLower(TrimSpace(*hw));
  }
  Result<std::string> host = OSHostname()();
  if (!host) return {};
  return ToLower(TrimSpace(*host));
}

}  // namespace

std::function<Result<std::string>()>& OSHostname() {
  static std::function<Result<std::string>()> fn = []() -> Result<std::string> {
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0) return std::unexpected(Error("platform: reading the host name"));
    return std::string(host);
  };
  return fn;
}

std::function<std::optional<std::string>()>& HardwareIdSource() {
  static std::function<std::optional<std::string>()> fn = [] { return HardwareId(); };
  return fn;
}

std::string MachineID(const std::string& state_dir) {
  const Sha256Digest d = Sha256(teamMachineSeed() + "|" + state_dir);
  return "m_" + HexEncode(std::span<const uint8_t>(d.data(), 8));
}

std::string TrimNetworkSuffixes(std::string_view host) {
  std::string s(host);
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (teamIsIPAddress(s)) return s;
  if (s.size() >= 6 && s.ends_with(".local")) s.resize(s.size() - 6);
  if (s.size() >= 12 && s.ends_with(".localdomain")) s.resize(s.size() - 12);
  if (teamDottedName(s)) return s.substr(0, s.find('.'));
  return s;
}

std::string MachineName() {
  Result<std::string> host = OSHostname()();
  if (!host) return std::string(kWords.this_machine);
  std::string name = TrimNetworkSuffixes(TrimSpace(*host));
  if (name.empty()) return std::string(kWords.this_machine);
  return name;
}

}  // namespace kesh::platform
