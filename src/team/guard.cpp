#include "team/guard.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "team/internal/secret_shapes.h"
#include "work/core/refs.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#include "base/sync/mutex.h"
#endif

namespace kesh::team {
namespace {

// The patterns, exactly as the guard's rules give them (RE2: linear time,
// nothing backtracks on outside text).
constexpr std::string_view kFenced = R"re(```|~~~)re";
constexpr std::string_view kToolish = R"re((^|\s)@@ [-+]|(^|\s)diff --git |^(\+\+\+|---) |(^|\s)[d-][rwxsStTlL-]{9}[.+@]?(\s|$))re";
constexpr std::string_view kPathy = R"re((^|[\s"'`(\[<=,;:])(/[\w.~-]|~[\w.-]*/|[A-Za-z]:[\\/])|\\\\[\w.-]+[\\/])re";
constexpr std::string_view kCostFigure = R"re((?i)(?:[$£€¥₹¢][\s-]*[0-9](?:[0-9,._]*[0-9])?(?:[eE][+-]?[0-9]+)?(?:\s?[kKmMbB]\b)?|[0-9](?:[0-9,._]*[0-9])?(?:[eE][+-]?[0-9]+)?(?:\s?[kKmMbB]\b)?[\s-]*[$£€¥₹¢]|\b(?:tokens?|toks?|ctx|context|usd|eur|gbp|dollars?|cents?|euros?|pounds?)[\s-]*[0-9](?:[0-9,._]*[0-9])?(?:[eE][+-]?[0-9]+)?(?:\s?[kKmMbB]\b)?|[0-9](?:[0-9,._]*[0-9])?(?:[eE][+-]?[0-9]+)?(?:\s?[kKmMbB]\b)?[\s-]*(?:tokens?|toks?|ctx|context|usd|eur|gbp|dollars?|cents?|euros?|pounds?)\b))re";
constexpr std::string_view kCostWordBesideMagnitude = R"re((?i)\b(?:(?:tokens?|toks?|ctx|context|usd|eur|gbp|dollars?|cents?|euros?|pounds?)|budget)\b|[$£€¥₹¢])re";
constexpr std::string_view kCostMagnitude = R"re(\b[0-9]{1,3}(?:,[0-9]{3})+\b|\b[0-9]+(?:\.[0-9]+)?\s?[kKmMbB]\b|\b[0-9]{4,}\b)re";
constexpr std::string_view kUnmistakableMagnitude = R"re(\b[0-9]{1,3}(?:,[0-9]{3})+\b|\b[0-9]+(?:\.[0-9]+)?\s?[kKmMbB]\b|\b[0-9]{5,}\b)re";
constexpr std::string_view kIdentifier = R"re((?i:\b\d{4}-\d{2}-\d{2}(?:[T ]\d{2}:\d{2}(?::\d{2})?(?:Z|[+-]\d{2}:?\d{2})?)?\b)|#\d+\b|\b[A-Za-z]{1,10}-\d+\b|(?i:\b(?:issue|pr|ticket|task|bug)\s*#?\s*\d+\b))re";
constexpr std::string_view kCalendarDate = R"re((?i:\b\d{4}-\d{2}-\d{2}(?:[T ]\d{2}:\d{2}(?::\d{2})?(?:Z|[+-]\d{2}:?\d{2})?)?\b))re";

// The fenced pattern is two literals, looked for as such; the text stays
// here as the rule's statement.
static_assert(kFenced == "```|~~~");

struct patterns {
  RE2 toolish{kToolish};
  RE2 pathy{kPathy};
  RE2 cost_figure{kCostFigure};
  RE2 cost_word{kCostWordBesideMagnitude};
  RE2 cost_magnitude{kCostMagnitude};
  RE2 unmistakable{kUnmistakableMagnitude};
  RE2 identifier{kIdentifier};
  RE2 calendar_date{kCalendarDate};
};

const patterns& pats() {
  static const patterns* p = new patterns();
  return *p;
}

bool found(const RE2& re, std::string_view v) { return RE2::PartialMatch(v, re); }

// Whether any byte of v is one of set: one pass with a table (string_view's
// find_first_of calls memchr once per byte of v).
struct byteSet {
  bool in[256] = {};
  constexpr explicit byteSet(std::string_view set) {
    for (char c : set) in[static_cast<unsigned char>(c)] = true;
  }
  bool any(std::string_view v) const {
    for (char c : v)
      if (in[static_cast<unsigned char>(c)]) return true;
    return false;
  }
  bool has(char c) const { return in[static_cast<unsigned char>(c)]; }
};
constexpr byteSet kDigits("0123456789");
constexpr byteSet kModeChars("rwxsStTlL-");

// What one pass over a text tells the rules, so that each pattern runs only
// on a text holding the bytes it needs: long texts (briefs of 2,000 bytes)
// were read once per rule, a byte at a time.
enum : uint16_t {
  kHasBreak = 1,      // \n \r \v \f
  kHasDigit = 2,
  kHasSlash = 4,      // / or backslash
  kHasSepLead = 8,    // 0xC2 or 0xE2, which begin U+0085, U+2028 and U+2029
  kHasBacktick = 16,
  kHasTilde = 32,
  kHasAt = 64,        // begins a hunk header
  kHasD = 128,        // begins a diff header
};
struct byteClasses {
  uint16_t flags[256] = {};
  uint8_t mode[256] = {};  // a permission string's characters
  constexpr byteClasses() {
    for (char c : std::string_view("\n\r\v\f")) flags[static_cast<unsigned char>(c)] |= kHasBreak;
    for (char c = '0'; c <= '9'; ++c) flags[static_cast<unsigned char>(c)] |= kHasDigit;
    flags[static_cast<unsigned char>('/')] |= kHasSlash;
    flags[static_cast<unsigned char>('\\')] |= kHasSlash;
    flags[0xC2] |= kHasSepLead;
    flags[0xE2] |= kHasSepLead;
    flags[static_cast<unsigned char>('`')] |= kHasBacktick;
    flags[static_cast<unsigned char>('~')] |= kHasTilde;
    flags[static_cast<unsigned char>('@')] |= kHasAt;
    flags[static_cast<unsigned char>('d')] |= kHasD;
    for (char c : std::string_view("rwxsStTlL-")) mode[static_cast<unsigned char>(c)] = 1;
  }
};
constexpr byteClasses kClasses;

struct textFacts {
  uint16_t flags = 0;
  bool mode_run = false;  // nine permission characters in a row somewhere
};

// The bytes from..to of v, a byte at a time; run carries the permission
// characters ending just before from.
void scanBytes(std::string_view v, size_t from, textFacts& f, size_t& run) {
  for (size_t i = from; i < v.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    f.flags |= kClasses.flags[c];
    run = kClasses.mode[c] ? run + 1 : 0;
    if (run >= 9) f.mode_run = true;
  }
}

#if defined(__SSE2__)
// Sixteen bytes a step: each class is a compare, ORed into one accumulator
// a class, and the permission characters come out as a mask whose runs of
// set bits are the runs of such characters.
textFacts factsOf(std::string_view v) {
  textFacts f;
  const char* p = v.data();
  const size_t n = v.size();
  size_t i = 0;
  size_t run = 0;
  const auto eq = [](__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
  // x - lo as an unsigned byte, at most span: lo <= x <= lo + span.
  const auto within = [](__m128i x, char lo, char span) {
    const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8(lo));
    return _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(span)), d);
  };
  __m128i brk = _mm_setzero_si128(), dig = brk, sla = brk, sep = brk, bt = brk, ti = brk, at = brk, dd = brk;
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    brk = _mm_or_si128(brk, within(x, '\n', 3));  // \n \v \f \r
    dig = _mm_or_si128(dig, within(x, '0', 9));
    sla = _mm_or_si128(sla, _mm_or_si128(eq(x, '/'), eq(x, '\\')));
    sep = _mm_or_si128(sep, _mm_or_si128(eq(x, '\xC2'), eq(x, '\xE2')));
    bt = _mm_or_si128(bt, eq(x, '`'));
    ti = _mm_or_si128(ti, eq(x, '~'));
    at = _mm_or_si128(at, eq(x, '@'));
    dd = _mm_or_si128(dd, eq(x, 'd'));
    if (f.mode_run) continue;
    const __m128i mode = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(eq(x, 'r'), eq(x, 'w')), _mm_or_si128(eq(x, 'x'), eq(x, 's'))),
        _mm_or_si128(_mm_or_si128(_mm_or_si128(eq(x, 'S'), eq(x, 't')), _mm_or_si128(eq(x, 'T'), eq(x, 'l'))),
                     _mm_or_si128(eq(x, 'L'), eq(x, '-'))));
    const uint32_t m = static_cast<uint32_t>(_mm_movemask_epi8(mode));  // bit k: byte i + k
    if (m == 0xFFFF) {
      run += 16;
    } else {
      // The run from the last block goes on through this block's low bits.
      if (run + static_cast<size_t>(__builtin_ctz(~m)) >= 9) f.mode_run = true;
      // Bits that begin two, four, eight, then nine set bits in a row.
      uint32_t r = m & (m >> 1);
      r &= r >> 2;
      r &= r >> 4;
      if ((r & (m >> 8)) != 0) f.mode_run = true;
      run = static_cast<size_t>(__builtin_clz(~(m << 16)));  // the high bits' run
    }
    if (run >= 9) f.mode_run = true;
  }
  const auto any = [](__m128i a) { return _mm_movemask_epi8(a) != 0; };
  if (any(brk)) f.flags |= kHasBreak;
  if (any(dig)) f.flags |= kHasDigit;
  if (any(sla)) f.flags |= kHasSlash;
  if (any(sep)) f.flags |= kHasSepLead;
  if (any(bt)) f.flags |= kHasBacktick;
  if (any(ti)) f.flags |= kHasTilde;
  if (any(at)) f.flags |= kHasAt;
  if (any(dd)) f.flags |= kHasD;
  scanBytes(v, i, f, run);
  return f;
}
#else
textFacts factsOf(std::string_view v) {
  textFacts f;
  size_t run = 0;
  scanBytes(v, 0, f, run);
  return f;
}
#endif

// A cheap test every text the diff-or-listing pattern matches passes: a
// hunk header, a diff header, a leading "+++ " or "--- ", or ten characters
// shaped like a permission string.
bool mayBeTool(std::string_view v, const textFacts& f) {
  if (((f.flags & kHasAt) && v.find("@@ ") != std::string_view::npos) ||
      ((f.flags & kHasD) && v.find("diff --git ") != std::string_view::npos) || v.starts_with("+++ ") ||
      v.starts_with("--- ")) {
    return true;
  }
  if (!f.mode_run) return false;
  size_t run = 0;  // permission characters ending here
  for (size_t i = 0; i < v.size(); ++i) {
    if (kModeChars.has(v[i])) {
      if (++run >= 9 && i >= 9 && (v[i - 9] == 'd' || v[i - 9] == '-')) return true;
    } else {
      run = 0;
    }
  }
  return false;
}

bool spansLines(std::string_view v, const textFacts& f) {
  if (f.flags & kHasBreak) return true;
  if (!(f.flags & kHasSepLead)) return false;
  return v.find("\xC2\x85") != std::string_view::npos ||
         v.find("\xE2\x80\xA8") != std::string_view::npos ||
         v.find("\xE2\x80\xA9") != std::string_view::npos;
}

// isCostFigure once a pass has found a digit in v.
bool costFigureWithDigits(std::string_view v);

constexpr std::string_view kWhySpansLines = "spans lines, so it is transcript text rather than a title";
constexpr std::string_view kWhyFenced = "carries a fenced block, which is tool output";
constexpr std::string_view kWhyToolish = "carries a diff or a directory listing, which is tool output";
constexpr std::string_view kWhyCost =
    "names a token count or a cost, and nothing about cost leaves a machine";
constexpr std::string_view kWhySecret =
    "holds a word shaped like a key, token or password, and no secret leaves a machine";
constexpr std::string_view kWhyPath =
    "names a path on this machine, and only repo-relative paths leave it";

// The memo: answers by text and limit, emptied whole at its bound.
constexpr size_t kMemoBound = 8192;
constexpr size_t kMemoTextBytes = 1024;

// The table is open addressing over twice the bound of slots, each holding
// a text's hash beside its entry, so a look-up reads one slot line and
// compares the text only when the hashes agree (the node table it replaces
// chased a pointer per probe and spent a tenth of a board's arrival there).
constexpr size_t kMemoSlots = 2 * kMemoBound;
static_assert((kMemoSlots & (kMemoSlots - 1)) == 0, "slots index by mask");

uint64_t memoHashOf(std::string_view v, textLimit limit) {
  const uint64_t h = std::hash<std::string_view>()(v);
  // The limit mixed in so one text under two limits takes two slots.
  return h ^ ((static_cast<uint64_t>(limit.n) * 2 + limit.bytes) * 0x9E3779B97F4A7C15ULL);
}

struct inspectMemo {
  struct entry {
    std::string v;
    textLimit limit;
    inspectAnswer answer;
  };
  struct slot {
    uint64_t hash = 0;
    uint32_t entry = 0;  // index in entries plus one; 0 for an empty slot
  };
  kesh::Mutex mu;
  // Guarded by mu.
  std::vector<slot> slots KESH_GUARDED_BY(mu) = std::vector<slot>(kMemoSlots);
  std::vector<entry> entries KESH_GUARDED_BY(mu);

  // The answer kept for the text, or nullptr. Caller holds mu.
  const inspectAnswer* find(std::string_view v, textLimit limit, uint64_t hash) const KESH_REQUIRES(mu) {
    for (size_t i = hash & (kMemoSlots - 1);; i = (i + 1) & (kMemoSlots - 1)) {
      const slot& s = slots[i];
      if (s.entry == 0) return nullptr;
      if (s.hash != hash) continue;
      const entry& e = entries[s.entry - 1];
      if (e.limit == limit && e.v == v) return &e.answer;
    }
  }
  // Keeps the answer, emptying the table whole at its bound. Caller holds mu.
  void keep(std::string_view v, textLimit limit, uint64_t hash, const inspectAnswer& answer) KESH_REQUIRES(mu) {
    if (entries.size() >= kMemoBound) {
      entries.clear();
      std::fill(slots.begin(), slots.end(), slot{});
    }
    for (size_t i = hash & (kMemoSlots - 1);; i = (i + 1) & (kMemoSlots - 1)) {
      slot& s = slots[i];
      if (s.entry == 0) {
        entries.push_back({std::string(v), limit, answer});
        s = {hash, static_cast<uint32_t>(entries.size())};
        return;
      }
      if (s.hash != hash) continue;
      entry& e = entries[s.entry - 1];
      if (e.limit == limit && e.v == v) {
        e.answer = answer;  // answered twice at once by two threads
        return;
      }
    }
  }
};
inspectMemo& memo() {
  static inspectMemo* m = new inspectMemo();
  return *m;
}

// Replaces every match of re in text by one space.
std::string blankMatches(std::string_view text, const RE2& re,
                         bool (*keep)(std::string_view match) = nullptr) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  re2::StringPiece found_at;
  while (pos <= text.size() &&
         re.Match(text, pos, text.size(), RE2::UNANCHORED, &found_at, 1)) {
    const std::string_view m(found_at.data(), found_at.size());
    const size_t start = static_cast<size_t>(m.data() - text.data());
    out.append(text.substr(pos, start - pos));
    if (keep != nullptr && keep(m)) {
      out.append(m);
    } else {
      out.push_back(' ');
    }
    if (m.empty()) {
      if (start < text.size()) out.push_back(text[start]);
      pos = start + 1;
    } else {
      pos = start + m.size();
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

bool keepIdentifier(std::string_view match) {
  return found(pats().cost_word, match) || found(pats().unmistakable, match);
}

const NotSentReason* bySentence(textFault f, const sentenceReasons& r) {
  switch (f) {
    case textFault::kNone:
      return nullptr;
    case textFault::kTranscript:
    case textFault::kDescription:
      return r.transcript;
    case textFault::kCost:
      return r.cost;
    case textFault::kPath:
      return r.path;
    case textFault::kSecret:
      return r.secret;
  }
  return nullptr;
}

int stateRank(std::string_view state) {
  if (state == "active") return 0;
  if (state == "waiting_for_human") return 1;
  if (state == "blocked") return 2;
  if (state == "ready") return 3;
  return 4;
}

}  // namespace

bool isLink(std::string_view v) { return v.starts_with("https://") || v.starts_with("http://"); }

bool isCostFigure(std::string_view v) {
  // Every cost pattern needs a digit: a text without one is no cost figure.
  if (!kDigits.any(v)) return false;
  return costFigureWithDigits(v);
}

namespace {
bool costFigureWithDigits(std::string_view v) {
  const patterns& p = pats();
  const std::string undated = blankMatches(v, p.calendar_date);
  if (found(p.cost_figure, undated)) return true;
  const std::string bare = blankMatches(undated, p.identifier, keepIdentifier);
  return found(p.cost_word, bare) && found(p.cost_magnitude, bare);
}
}  // namespace

inspectAnswer inspectRules(std::string_view v, textLimit limit) {
  if (v.empty()) return {};
  const textFacts f = factsOf(v);
  if (spansLines(v, f)) return {textFault::kTranscript, std::string(kWhySpansLines)};
  const patterns& p = pats();
  if (((f.flags & kHasBacktick) && v.find("```") != std::string_view::npos) ||
      ((f.flags & kHasTilde) && v.find("~~~") != std::string_view::npos)) {
    return {textFault::kTranscript, std::string(kWhyFenced)};
  }
  if (mayBeTool(v, f) && found(p.toolish, v)) {
    return {textFault::kTranscript, std::string(kWhyToolish)};
  }
  // A text of no more bytes than the limit has no more characters either.
  const int64_t n = !limit.bytes && static_cast<int64_t>(v.size()) > limit.n
                        ? static_cast<int64_t>(RuneCount(v))
                        : static_cast<int64_t>(v.size());
  if (n > limit.n) {
    return {textFault::kDescription,
            fmt::format("is {} {}, which is a description rather than a title (the limit is {})",
                        n, limit.bytes ? "bytes" : "characters", limit.n)};
  }
  // The shapes are looked for with format characters dropped; the text
  // held back is the text as it came.
  if (!internal::SecretShapeIn(v).empty()) return {textFault::kSecret, std::string(kWhySecret)};
  if ((f.flags & kHasDigit) && costFigureWithDigits(v)) return {textFault::kCost, std::string(kWhyCost)};
  // Every path pattern needs a slash or a backslash.
  if ((f.flags & kHasSlash) && found(p.pathy, v)) {
    return {textFault::kPath, std::string(kWhyPath)};
  }
  return {};
}

namespace {

// inspectAt's memo, giving the whole answer or, for callers that need only
// the verdict, the fault alone (no copy of the sentence).
template <bool kWhole>
std::conditional_t<kWhole, inspectAnswer, textFault> inspectMemoised(std::string_view v, textLimit limit) {
  const auto give = [](const inspectAnswer& a) {
    if constexpr (kWhole) {
      return a;
    } else {
      return a.fault;
    }
  };
  // The empty text has no fault; a long one is never kept.
  if (v.empty()) return give(inspectAnswer{});
  if (v.size() > kMemoTextBytes) return give(inspectRules(v, limit));
  inspectMemo& m = memo();
  const uint64_t hash = memoHashOf(v, limit);
  {
    kesh::MutexLock lock(m.mu);
    if (const inspectAnswer* kept = m.find(v, limit, hash)) return give(*kept);
  }
  inspectAnswer answer = inspectRules(v, limit);
  kesh::MutexLock lock(m.mu);
  m.keep(v, limit, hash, answer);
  return give(answer);
}

// Each thread's recent verdicts in front of the shared memo, so that the
// texts a board repeats thousands of times (step keys, paths) cost no lock:
// direct-mapped by the memo's hash, a slot simply replaced on a collision.
// Verdicts are pure, so a slot is never wrong, only absent.
constexpr size_t kFrontSlots = 2048;
static_assert((kFrontSlots & (kFrontSlots - 1)) == 0, "slots index by mask");

struct frontSlot {
  uint64_t hash = 0;
  textLimit limit;
  textFault fault = textFault::kNone;
  bool set = false;
  std::string v;
};

textFault faultAt(std::string_view v, textLimit limit) {
  if (v.empty() || v.size() > kMemoTextBytes) return inspectMemoised<false>(v, limit);
  // Allocated on a thread's first inspection: threads that never inspect
  // carry only the pointer.
  thread_local std::unique_ptr<frontSlot[]> front;
  if (!front) front = std::make_unique<frontSlot[]>(kFrontSlots);
  const uint64_t hash = memoHashOf(v, limit);
  frontSlot& f = front[hash & (kFrontSlots - 1)];
  if (f.set && f.hash == hash && f.limit == limit && f.v == v) return f.fault;
  const textFault fault = inspectMemoised<false>(v, limit);
  f.hash = hash;
  f.limit = limit;
  f.fault = fault;
  f.v.assign(v);
  f.set = true;
  return fault;
}

}  // namespace

inspectAnswer inspectAt(std::string_view v, textLimit limit) { return inspectMemoised<true>(v, limit); }

bool allowsFreeText(std::string_view v) { return faultAt(v, kTitleLimit) == textFault::kNone; }

bool admitSentence(std::string& field, textLimit limit, int64_t& not_shown) {
  if (field.empty() || faultAt(field, limit) == textFault::kNone) return false;
  field.clear();
  ++not_shown;
  return true;
}

const sentenceReasons& summarySentence() {
  static const sentenceReasons r{&NotSentSummaryCost, &NotSentSummaryTranscript,
                                 &NotSentSummaryPath, &NotSentSummarySecret};
  return r;
}
const sentenceReasons& lastTaskSentence() {
  static const sentenceReasons r{&NotSentLastTaskCost, &NotSentLastTaskTranscript,
                                 &NotSentLastTaskPath, &NotSentLastTaskSecret};
  return r;
}
const sentenceReasons& questionSentence() {
  static const sentenceReasons r{&NotSentQuestionCost, &NotSentQuestionTranscript,
                                 &NotSentQuestionPath, &NotSentQuestionSecret};
  return r;
}
const sentenceReasons& completedSentence() {
  static const sentenceReasons r{&NotSentCompletedCost, &NotSentCompletedTranscript,
                                 &NotSentCompletedPath, &NotSentCompletedSecret};
  return r;
}
const sentenceReasons& deliverableSentence() {
  static const sentenceReasons r{&NotSentDeliverableCost, &NotSentDeliverableTranscript,
                                 &NotSentDeliverablePath, &NotSentDeliverableSecret};
  return r;
}
const sentenceReasons& overviewSentence() {
  static const sentenceReasons r{&NotSentOverviewCost, &NotSentOverviewTranscript,
                                 &NotSentOverviewPath, &NotSentOverviewSecret};
  return r;
}
const sentenceReasons& planSentence() {
  static const sentenceReasons r{&NotSentPlanCost, &NotSentPlanTranscript, &NotSentPlanPath,
                                 &NotSentPlanSecret};
  return r;
}

const NotSentReason* sentenceReason(std::string_view v, textLimit limit,
                                    const sentenceReasons& reasons) {
  if (v.empty()) return nullptr;
  return bySentence(faultAt(v, limit), reasons);
}

const NotSentReason* reason(std::initializer_list<std::string_view> values,
                            const sentenceReasons& reasons) {
  for (std::string_view v : values)
    if (const NotSentReason* r = sentenceReason(v, kTitleLimit, reasons)) return r;
  return nullptr;
}

const NotSentReason* taskReason(std::string_view v) {
  switch (faultAt(v, kTitleLimit)) {
    case textFault::kNone:
      return nullptr;
    case textFault::kTranscript:
      return &NotSentTaskTranscript;
    case textFault::kDescription:
      return &NotSentTaskDescription;
    case textFault::kCost:
      return &NotSentTaskCost;
    case textFault::kPath:
      return &NotSentTaskPath;
    case textFault::kSecret:
      return &NotSentTaskSecret;
  }
  return nullptr;
}

const NotSentReason* pathFault(std::string_view p) {
  if (!work::CheckRepoRelative(p)) return &NotSentTaskPath;
  return taskReason(p);
}

const NotSentReason* taskFault(const SummaryTask& t) {
  for (std::string_view v : {std::string_view(t.id), std::string_view(t.title),
                             std::string_view(t.agent), std::string_view(t.state),
                             std::string_view(t.repo)}) {
    if (const NotSentReason* r = taskReason(v)) return r;
  }
  for (const Ref& ref : t.refs) {
    for (std::string_view v : {std::string_view(ref.kind), std::string_view(ref.repo),
                               std::string_view(ref.id), std::string_view(ref.source)}) {
      if (const NotSentReason* r = taskReason(v)) return r;
    }
  }
  if (t.paths.size() > kMaxTaskPaths || t.touched.size() > kMaxTaskPaths || t.paths_more < 0) return &NotSentTaskPath;
  for (const std::string& p : t.paths)
    if (const NotSentReason* r = pathFault(p)) return r;
  for (const SummaryPath& p : t.touched) {
    if (const NotSentReason* r = pathFault(p.path)) return r;
    if (const NotSentReason* r = taskReason(p.source)) return r;
  }
  return nullptr;
}

const NotSentReason* agentFault(const SummaryAgent& a) {
  for (std::string_view v : {std::string_view(a.name), std::string_view(a.repo),
                             std::string_view(a.goal), std::string_view(a.state),
                             std::string_view(a.capacity)}) {
    switch (faultAt(v, kTitleLimit)) {
      case textFault::kNone:
        break;
      case textFault::kTranscript:
        return &NotSentAgentTranscript;
      case textFault::kDescription:
        return &NotSentAgentDescription;
      case textFault::kCost:
        return &NotSentAgentCost;
      case textFault::kPath:
        return &NotSentAgentPath;
      case textFault::kSecret:
        return &NotSentAgentSecret;
    }
  }
  return nullptr;
}

const NotSentReason* completedFault(const SummaryCompleted& c) {
  if (const NotSentReason* r = reason({c.id, c.title, c.agent, c.repo}, completedSentence()))
    return r;
  for (const std::string& url : c.urls) {
    if (!isLink(url)) return &NotSentCompletedPath;
    if (const NotSentReason* r = reason({url}, completedSentence())) return r;
  }
  return nullptr;
}

const NotSentReason* deliverableFault(const SummaryDeliverable& d) {
  if (const NotSentReason* r =
          reason({d.kind, d.title, d.agent, d.addressee, d.repo}, deliverableSentence()))
    return r;
  if (!isLink(d.ref) && !work::CheckRepoRelative(d.ref)) return &NotSentDeliverablePath;
  return reason({d.ref}, deliverableSentence());
}

std::vector<size_t> displayOrder(const std::vector<SummaryTask>& tasks) {
  std::vector<size_t> order(tasks.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const SummaryTask& x = tasks[a];
    const SummaryTask& y = tasks[b];
    const int rx = stateRank(x.state), ry = stateRank(y.state);
    if (rx != ry) return rx < ry;
    if (rx == 4 && x.state != y.state) return x.state < y.state;
    return x.since > y.since;
  });
  return order;
}

int64_t budgetSentences(Summary& s) {
  int64_t left = kSentenceBudget;
  bool full = false;
  // Room for one text: spent when it fits, else the budget closes for good.
  auto spend = [&](std::string_view text) {
    const auto n = static_cast<int64_t>(text.size());
    if (full || left < n) {
      full = true;
      return false;
    }
    left -= n;
    return true;
  };
  std::stable_sort(s.questions.begin(), s.questions.end(),
                   [](const SummaryQuestion& a, const SummaryQuestion& b) {
                     if (a.asked_at != b.asked_at) return a.asked_at < b.asked_at;
                     if (a.task != b.task) return a.task < b.task;
                     return a.repo < b.repo;
                   });
  int64_t dropped = 0;
  std::vector<SummaryQuestion> kept;
  kept.reserve(s.questions.size());
  for (SummaryQuestion& q : s.questions) {
    if (spend(q.text)) {
      kept.push_back(std::move(q));
    } else {
      ++dropped;
    }
  }
  s.questions = std::move(kept);
  auto fit = [&](std::string& summary) {
    if (summary.empty()) return;
    if (spend(summary)) {
      ++s.local.summaries;
    } else {
      summary.clear();
    }
  };
  for (size_t i : displayOrder(s.root_tasks)) fit(s.root_tasks[i].summary);
  for (SummaryCompleted& c : s.completed) fit(c.summary);
  return dropped;
}

}  // namespace kesh::team
