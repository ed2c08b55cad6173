#include "config/otlp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"

namespace kesh::config {

namespace {

// A line this long or longer counts as no line at all.
constexpr size_t kMaxEndpointLine = 64 * 1024;
// The key file holds a few headers; anything far larger is not one.
constexpr size_t kMaxKeyFile = 1 << 20;

// Reads up to max bytes from fd; false on a read error.
bool ReadUpTo(int fd, std::string& out, size_t max) {
  out.clear();
  char buf[8192];
  while (out.size() < max) {
    size_t want = std::min(sizeof(buf), max - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Opens path for reading when it is a regular file (a FIFO never blocks the
// open); -1 otherwise. *st receives the open file's status.
int OpenRegular(const std::string& path, struct stat* st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::string> FirstLine(const std::string& path) {
  struct stat st {};
  int fd = OpenRegular(path, &st);
  if (fd < 0) return std::nullopt;
  std::string head;
  bool ok = ReadUpTo(fd, head, kMaxEndpointLine);
  ::close(fd);
  if (!ok) return std::nullopt;
  size_t nl = head.find('\n');
  if (nl == std::string::npos) {
    // No newline within the limit: the whole text is the line only when the
    // file ended before the limit.
    if (head.size() >= kMaxEndpointLine) return std::nullopt;
    nl = head.size();
  }
  std::string line = head.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::string OTLPEndpointSetting(const platform::EnvLookup& env, const std::string& state_dir) {
  if (env) {
    std::string v(TrimSpace(env("KESH_OTLP_ENDPOINT").value_or("")));
    if (!v.empty()) return v;
  }
  if (state_dir.empty()) return {};
  std::optional<std::string> line = FirstLine(path::Join(state_dir, "otlp-endpoint"));
  if (!line) return {};
  return std::string(TrimSpace(*line));
}

bool OTLPOff(std::string_view value) { return EqualFold(TrimSpace(value), "off"); }

Result<std::optional<OTLPHeaderMap>> OTLPHeaders(const std::string& state_dir) {
  if (state_dir.empty()) return std::optional<OTLPHeaderMap>();
  const std::string path = path::Join(state_dir, "otlp-headers");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<OTLPHeaderMap>();
    return Fail(ErrOTLPHeadersUnreadable);
  }
  if ((st.st_mode & 077) != 0) return Fail(ErrOTLPHeadersExposed);
  // The file read is the one checked: a file swapped in between the look-up
  // and the open is checked again on the open descriptor.
  struct stat open_st {};
  int fd = OpenRegular(path, &open_st);
  if (fd < 0) return Fail(ErrOTLPHeadersUnreadable);
  if ((open_st.st_mode & 077) != 0) {
    ::close(fd);
    return Fail(ErrOTLPHeadersExposed);
  }
  if (open_st.st_uid != ::geteuid()) {
    ::close(fd);
    return Fail(ErrOTLPHeadersUnreadable);
  }
  std::string text;
  bool ok = ReadUpTo(fd, text, kMaxKeyFile + 1);
  ::close(fd);
  if (!ok || text.size() > kMaxKeyFile) return Fail(ErrOTLPHeadersUnreadable);
  Result<OTLPHeaderMap> headers = ParseOTLPHeaders(TrimSpace(text));
  if (!headers) return Fail(ErrOTLPHeadersUnreadable);
  return std::optional<OTLPHeaderMap>(std::move(*headers));
}

Result<OTLPHeaderMap> ParseOTLPHeaders(std::string_view text) {
  OTLPHeaderMap out;
  if (text.empty()) return out;
  std::vector<std::string> pieces = Split(text, ",");
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string number = std::to_string(i + 1);
    std::string_view piece = TrimSpace(pieces[i]);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view name = eq == std::string_view::npos ? std::string_view()
                                                          : TrimSpace(piece.substr(0, eq));
    if (name.empty())
      return Fail(Code::kInvalidArgument, "header pair " + number + " is not name=value");
    std::optional<std::string> value = PathUnescape(TrimSpace(piece.substr(eq + 1)));
    if (!value)
      return Fail(Code::kInvalidArgument,
                  "header pair " + number + " has a value that is not URL-encoded");
    out.insert_or_assign(std::string(name), Secret(std::move(*value)));
  }
  return out;
}

}  // namespace kesh::config
