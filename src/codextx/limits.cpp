/*
 * Walks the newest rollouts until one yields a rate-limit block that can be dated. Within a file
 * each populated block overwrites the one before, so the last wins; across files the first usable
 * one ends the search.
 */
#include "codextx/limits.h"

#include <algorithm>

#include "base/path.h"
#include "codextx/internal/line.h"
#include "codextx/internal/read.h"
#include "codextx/rollout.h"
#include "txread/safefile.h"

namespace kesh::codextx {
namespace {

bool HasDollars(const std::optional<Limit>& l) {
  return l && (l->LimitDollars.has_value() || l->UsedDollars.has_value());
}

// The last populated block of one rollout and the time text of its record.
struct LastBlock {
  RateLimits limits;
  std::string timestamp;
};

std::optional<LastBlock> LastLimitsIn(const txread::Roots& roots, const std::string& p) {
  Result<txread::OpenFile> f = roots.Open(p);
  if (!f) return std::nullopt;
  std::optional<LastBlock> last;
  const Status read = internal::EachLine(f->fd(), p, [&](std::string_view raw) {
    internal::Line ln(raw);
    if (!ln.Has(internal::kTokenCount)) return;
    const internal::Rec* r = ln.Decode(internal::kRecord);
    // The marker bytes can stand elsewhere in the line, so the decoded type decides.
    if (r == nullptr || r->p_type != "token_count" || !r->has_limits) return;
    RateLimits block = internal::LimitsOf(*r);
    if (!block.Populated()) return;
    // The timestamp is copied because its view ends with the next Line.
    last = LastBlock{std::move(block), std::string(r->timestamp)};
  });
  if (!read) return std::nullopt;  // a file that cannot be read is passed over
  return last;
}

}  // namespace

bool RateLimits::PublishesDollars() const { return HasDollars(Primary) || HasDollars(Secondary); }

LimitsResult NewestLimits(const std::string& root, int64_t count, fs::FileSystem* fsys) {
  LimitsResult out;
  Listing list = Files(root, fsys);
  out.Files = static_cast<int64_t>(list.Paths.size());
  if (list.Paths.empty()) {
    if (list.Err) out.Err = std::move(list.Err);
    return out;
  }
  const txread::Roots roots({root});
  // A negative count reads nothing, and a large one stops at the end of the list.
  const int64_t n = std::min<int64_t>(out.Files, std::max<int64_t>(count, 0));
  for (int64_t i = 0; i < n; ++i) {
    const std::string& p = list.Paths[static_cast<size_t>(i)];
    std::optional<LastBlock> block = LastLimitsIn(roots, p);
    if (!block) continue;
    const Result<Time> at = ParseRFC3339(block->timestamp);
    // The whole file is passed over, even if an earlier block in it had a readable time.
    if (!at) continue;
    // i + 1 also counts the files passed over: a block found at index 1 gives Scanned 2.
    out.Found = Observation{std::move(block->limits), *at, path::Base(p), i + 1};
    return out;
  }
  return out;
}

}  // namespace kesh::codextx
