/*
 * Walks the text once, line by line, tracking the open fence and the first opening marker, and
 * stops at the first closing marker after it. Span repeats that walk with fences ignored when no
 * opening marker was seen and a fence was still open at the end. Strip cuts at the offsets Span
 * returns.
 */
#include "charterblock/charterblock.h"

#include "base/strings.h"

namespace kesh::charterblock {
namespace {

struct ScanResult {
  Bounds bounds;
  bool open_fence = false;  // the text ended inside a fence
};

ScanResult Scan(std::string_view text, bool honour_fences) {
  ScanResult r;
  char fence = 0;  // '`' or '~' while inside a fence
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t stop = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, stop - start);
    std::string_view trimmed = TrimSpace(line);
    if (fence != 0) {
      // The same character must close the fence, so "```" inside a ~~~ fence is plain content.
      if (HasPrefix(trimmed, std::string(3, fence))) fence = 0;
    } else if (honour_fences && HasPrefix(trimmed, "```")) {
      fence = '`';
    } else if (honour_fences && HasPrefix(trimmed, "~~~")) {
      fence = '~';
    } else if (r.bounds.begin < 0) {
      if (trimmed == kBegin) {
        r.bounds.begin = static_cast<ptrdiff_t>(start) + Index(line, kBegin);
      }
    } else if (trimmed == kEnd) {
      r.bounds.end = static_cast<ptrdiff_t>(start) + Index(line, kEnd) +
                     static_cast<ptrdiff_t>(kEnd.size());
      r.bounds.ok = true;
      return r;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  r.open_fence = fence != 0;
  return r;
}

}  // namespace

Bounds Span(std::string_view text) {
  ScanResult fenced = Scan(text, true);
  // An opening marker already found is kept, even if a later open fence hides its closing marker;
  // Strip then changes nothing.
  if (fenced.bounds.begin < 0 && fenced.open_fence) return Scan(text, false).bounds;
  return fenced.bounds;
}

std::string Strip(std::string_view text) {
  Bounds b = Span(text);
  if (!b.ok) return std::string(text);
  // Drops every newline before the block; the one pushed below replaces them, so an empty head
  // still yields "\n".
  std::string_view head = TrimRight(text.substr(0, static_cast<size_t>(b.begin)), "\n");
  std::string_view rest = text.substr(static_cast<size_t>(b.end));
  if (HasPrefix(rest, "\n")) rest.remove_prefix(1);
  std::string out;
  out.reserve(head.size() + 1 + rest.size());
  out.append(head);
  out.push_back('\n');
  out.append(rest);
  return out;
}

}  // namespace kesh::charterblock
