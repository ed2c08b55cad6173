#include "team/identity.h"

#include <sys/random.h>

#include <cerrno>

#include "base/hash.h"

namespace kesh::team {

std::string buildStampOf(const buildinfo::Stamp& stamp) {
  if (stamp.commit.empty() || stamp.commit == "unknown") return "unknown";
  return stamp.commit;
}

std::string BuildStamp() { return buildStampOf(buildinfo::Current()); }

std::string newIdempotencyKey(const randomSource& source) {
  uint8_t bytes[16];
  if (!source(bytes, sizeof bytes)) return "";
  return HexEncode(std::span<const uint8_t>(bytes, sizeof bytes));
}

std::string newIdempotencyKey() {
  return newIdempotencyKey([](uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::getrandom(out + got, n - got, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      got += static_cast<size_t>(r);
    }
    return true;
  });
}

}  // namespace kesh::team
