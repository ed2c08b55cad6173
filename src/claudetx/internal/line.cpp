#include "claudetx/internal/line.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kesh::claudetx::internal {
namespace {

using txread::jsonl::Decoder;

// Whether the bytes from p are `lit` with letters in any case (lit is in
// lower case).
[[gnu::always_inline]] inline bool AtFolded(const char* p, const char* end, std::string_view lit) {
  if (static_cast<size_t>(end - p) < lit.size()) return false;
  for (size_t k = 0; k < lit.size(); ++k) {
    const char c = p[k];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != lit[k]) return false;
  }
  return true;
}

// The markers that may start at a double quote, by the byte after it.
// Inlined into the wide searches: a call there would empty the upper halves
// of the vector registers and spill the search's constants at every quote.
[[gnu::always_inline]] inline uint32_t MarkersAt(const char* p, const char* end) {
  const size_t left = static_cast<size_t>(end - p);
  // The literal's length is a constant here, so the compare is a few loads
  // rather than a call (this runs for most quotes of every line).
  auto at = [&]<size_t N>(const char (&lit)[N]) {
    return left >= N - 1 && std::memcmp(p, lit, N - 1) == 0;
  };
  switch (p[1]) {
    case 'a':
      if (at("\"assistant\"")) return kAssistant;
      if (at("\"away_summary\"")) return kAwaySummary;
      if (at("\"ai-title\"")) return kAITitle;
      if (at("\"agent-setting\"")) return kAgentSetting;
      if (at("\"answers\"")) return kAnswers;
      return AtFolded(p, end, "\"agentid\"") ? uint32_t{kAgentKey} : 0;
    case 'A': return AtFolded(p, end, "\"agentid\"") ? uint32_t{kAgentKey} : 0;
    case 't':
      if (at("\"type\":\"")) {
        if (at("\"type\":\"user\"")) return kTypeUser;
        if (at("\"type\":\"assistant\"")) return kTypeAssistant;
        if (at("\"type\":\"summary\"")) return kTypeSummary;
        return 0;
      }
      if (at("\"timestamp\"")) return kTimestamp;
      if (at("\"toolUseResult\"")) return kToolUseResult;
      if (at("\"tool_result\"")) return kToolResult;
      return 0;
    case 'm': return at("\"mcp__kesh__identify") ? uint32_t{kIdentify} : 0;
    case 'q': return at("\"questions\"") ? uint32_t{kQuestions} : 0;
    case 'i': return at("\"isMeta\":true") ? uint32_t{kIsMetaTrue} : 0;
    default: return 0;
  }
}

bool MayStartMarker(char c) {
  return c == 'a' || c == 't' || c == 'm' || c == 'q' || c == 'i' || c == 'A';
}

// Besides the markers found at quotes, two shapes are looked for at every
// position, by mask alone: a quote, "us", two bytes and a quote (the string
// "user" among others), and a backslash before "u" (an escaped character).
constexpr uint32_t kShapes = kUserValue | kEscapeU;

#if defined(__x86_64__)
// Sixty-four positions at a time, one branch per block: a quote whose next
// byte may begin a marker. Text is mostly free of them, so the block loop
// rarely leaves its straight line. Returns where it stopped (fewer than 69
// bytes left).
__attribute__((target("avx2"))) const char* FindMarkersWide(const char* p, const char* end,
                                                             uint32_t* found) {
  __m256i user = _mm256_setzero_si256(), esc = _mm256_setzero_si256();
  while (end - p >= 69) {
    uint64_t bits = 0;
    for (int h = 0; h < 2; ++h) {
      const char* at = p + 32 * h;
      const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
      const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
      const __m256i quote = _mm256_cmpeq_epi8(here, _mm256_set1_epi8('"'));
      const __m256i nu = _mm256_cmpeq_epi8(next, _mm256_set1_epi8('u'));
      const __m256i cand = _mm256_or_si256(
          _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(next, _mm256_set1_epi8('a')),
                                          _mm256_cmpeq_epi8(next, _mm256_set1_epi8('t'))),
                          _mm256_or_si256(_mm256_cmpeq_epi8(next, _mm256_set1_epi8('m')),
                                          _mm256_cmpeq_epi8(next, _mm256_set1_epi8('q')))),
          _mm256_or_si256(_mm256_cmpeq_epi8(next, _mm256_set1_epi8('i')),
                          _mm256_cmpeq_epi8(next, _mm256_set1_epi8('A'))));
      bits |= static_cast<uint64_t>(static_cast<uint32_t>(
                  _mm256_movemask_epi8(_mm256_and_si256(quote, cand))))
              << (32 * h);
      const __m256i s2 = _mm256_cmpeq_epi8(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 2)), _mm256_set1_epi8('s'));
      const __m256i q5 = _mm256_cmpeq_epi8(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 5)), _mm256_set1_epi8('"'));
      user = _mm256_or_si256(user, _mm256_and_si256(_mm256_and_si256(quote, nu), _mm256_and_si256(s2, q5)));
      esc = _mm256_or_si256(
          esc, _mm256_and_si256(_mm256_cmpeq_epi8(here, _mm256_set1_epi8('\\')), nu));
    }
    while (bits != 0) {
      *found |= MarkersAt(p + __builtin_ctzll(bits), end);
      bits &= bits - 1;
    }
    p += 64;
  }
  if (!_mm256_testz_si256(user, user)) *found |= kUserValue;
  if (!_mm256_testz_si256(esc, esc)) *found |= kEscapeU;
  return p;
}

// The two bytes after a quote sorted into classes by nibble tables: a bit
// for each first letter a marker may begin with (a or A, t, m, q, i), set
// in the first byte's class exactly and in the second byte's class for
// every letter that may follow it there (a few more bytes share those
// bits; the full test sorts them out). A quote is looked at only when the
// two classes share a bit, which keeps it off most quotes before "t" and "i".
alignas(64) constexpr uint8_t kFirstLo[64] = {
    0, 0x09, 0, 0, 0x02, 0, 0, 0, 0, 0x10, 0, 0, 0, 0x04, 0, 0,
    0, 0x09, 0, 0, 0x02, 0, 0, 0, 0, 0x10, 0, 0, 0, 0x04, 0, 0,
    0, 0x09, 0, 0, 0x02, 0, 0, 0, 0, 0x10, 0, 0, 0, 0x04, 0, 0,
    0, 0x09, 0, 0, 0x02, 0, 0, 0, 0, 0x10, 0, 0, 0, 0x04, 0, 0};
alignas(64) constexpr uint8_t kFirstHi[64] = {
    0, 0, 0, 0, 0x01, 0, 0x15, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0x01, 0, 0x15, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0x01, 0, 0x15, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0x01, 0, 0x15, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0};
alignas(64) constexpr uint8_t kSecondLo[64] = {
    0, 0, 0, 0x15, 0, 0x08, 0, 0x01, 0, 0x03, 0, 0, 0, 0, 0x01, 0x02,
    0, 0, 0, 0x15, 0, 0x08, 0, 0x01, 0, 0x03, 0, 0, 0, 0, 0x01, 0x02,
    0, 0, 0, 0x15, 0, 0x08, 0, 0x01, 0, 0x03, 0, 0, 0, 0, 0x01, 0x02,
    0, 0, 0, 0x15, 0, 0x08, 0, 0x01, 0, 0x03, 0, 0, 0, 0, 0x01, 0x02};
alignas(64) constexpr uint8_t kSecondHi[64] = {
    0, 0, 0, 0, 0x01, 0, 0x07, 0x1B, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0x01, 0, 0x07, 0x1B, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0x01, 0, 0x07, 0x1B, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0x01, 0, 0x07, 0x1B, 0, 0, 0, 0, 0, 0, 0, 0};

__attribute__((target("avx512f,avx512bw"))) inline __m512i Classes512(__m512i v, const uint8_t* lo,
                                                                     const uint8_t* hi) {
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  const __m512i l = _mm512_shuffle_epi8(_mm512_load_si512(lo), _mm512_and_si512(v, nibble));
  const __m512i h = _mm512_shuffle_epi8(_mm512_load_si512(hi),
                                        _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble));
  return _mm512_and_si512(l, h);
}

// The same with 64-byte registers and their compare masks.
__attribute__((target("avx512f,avx512bw"))) const char* FindMarkers512(const char* p,
                                                                        const char* end,
                                                                        uint32_t* found) {
  uint64_t user = 0, esc = 0;
  while (end - p >= 69) {
    const __m512i here = _mm512_loadu_si512(p);
    const __m512i next = _mm512_loadu_si512(p + 1);
    const __m512i after = _mm512_loadu_si512(p + 2);
    const uint64_t quote = _mm512_cmpeq_epi8_mask(here, _mm512_set1_epi8('"'));
    const uint64_t nu = _mm512_cmpeq_epi8_mask(next, _mm512_set1_epi8('u'));
    const uint64_t cand = _mm512_test_epi8_mask(Classes512(next, kFirstLo, kFirstHi),
                                                Classes512(after, kSecondLo, kSecondHi));
    user |= quote & nu & _mm512_cmpeq_epi8_mask(after, _mm512_set1_epi8('s')) &
            _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p + 5), _mm512_set1_epi8('"'));
    esc |= nu & _mm512_cmpeq_epi8_mask(here, _mm512_set1_epi8('\\'));
    for (uint64_t bits = quote & cand; bits != 0; bits &= bits - 1) {
      *found |= MarkersAt(p + __builtin_ctzll(bits), end);
    }
    p += 64;
  }
  if (user != 0) *found |= kUserValue;
  if (esc != 0) *found |= kEscapeU;
  return p;
}

// The widest search the processor allows: 2 with AVX-512, 1 with AVX2.
int Widest() {
  static const int widest = __builtin_cpu_supports("avx512bw") ? 2
                            : __builtin_cpu_supports("avx2")   ? 1
                                                                 : 0;
  return widest;
}
#endif

}  // namespace

uint32_t FindMarkers(std::string_view line) { return FindMarkersUpTo(line, 2); }

uint32_t FindMarkersUpTo(std::string_view line, int widest) {
  const char* p = line.data();
  const char* const end = p + line.size();
  uint32_t found = 0;
#if defined(__x86_64__)
  if (end - p >= 69) {
    const int use = std::min(widest, Widest());
    if (use == 2) p = FindMarkers512(p, end, &found);
    if (use == 1) p = FindMarkersWide(p, end, &found);
  }
#endif
#if defined(__SSE2__)
  // Sixteen positions at a time: a quote whose next byte may begin a marker.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i a = _mm_set1_epi8('a'), t = _mm_set1_epi8('t'), m = _mm_set1_epi8('m'),
                q = _mm_set1_epi8('q'), i = _mm_set1_epi8('i'), big_a = _mm_set1_epi8('A'),
                u = _mm_set1_epi8('u'), s = _mm_set1_epi8('s'), backslash = _mm_set1_epi8('\\');
  __m128i user = _mm_setzero_si128(), esc = _mm_setzero_si128();
  while (end - p >= 21) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i at_quote = _mm_cmpeq_epi8(here, quote);
    const __m128i nu = _mm_cmpeq_epi8(next, u);
    const __m128i cand = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(next, a), _mm_cmpeq_epi8(next, t)),
                     _mm_or_si128(_mm_cmpeq_epi8(next, m), _mm_cmpeq_epi8(next, q))),
        _mm_or_si128(_mm_cmpeq_epi8(next, i), _mm_cmpeq_epi8(next, big_a)));
    const __m128i s2 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2)), s);
    const __m128i q5 =
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 5)), quote);
    user = _mm_or_si128(user, _mm_and_si128(_mm_and_si128(at_quote, nu), _mm_and_si128(s2, q5)));
    esc = _mm_or_si128(esc, _mm_and_si128(_mm_cmpeq_epi8(here, backslash), nu));
    unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(at_quote, cand)));
    while (bits != 0) {
      const int k = __builtin_ctz(bits);
      found |= MarkersAt(p + k, end);
      bits &= bits - 1;
    }
    p += 16;
  }
  if (_mm_movemask_epi8(user) != 0) found |= kUserValue;
  if (_mm_movemask_epi8(esc) != 0) found |= kEscapeU;
#endif
  for (; end - p >= 2; ++p) {
    if (*p == '"' && MayStartMarker(p[1])) found |= MarkersAt(p, end);
    if (p[1] == 'u') {
      if (*p == '\\') found |= kEscapeU;
      if (*p == '"' && end - p >= 6 && p[2] == 's' && p[5] == '"') found |= kUserValue;
    }
  }
  return found;
}

Line::Line(std::string_view raw) : Line(raw, FindMarkers(raw)) {}

const Rec* Line::Decode(Shape shape) {
  namespace j = txread::jsonl;
  const bool ok = DecodedAs(shape, [this](Decoder& dec, std::string_view raw) {
    Rec& r = rec_;
    constexpr uint32_t kAll = kTx | kRecap | kConv | kUser;
    const std::array usage{
        j::Int("input_tokens", &r.input, kTx),
        j::Int("output_tokens", &r.output, kTx),
        j::Int("cache_creation_input_tokens", &r.cache_creation, kTx),
        j::Int("cache_read_input_tokens", &r.cache_read, kTx),
    };
    const std::array message{
        j::Str("id", &r.msg_id, kTx),
        j::Str("model", &r.msg_model, kTx),
        j::Raw("content", &r.msg_content, kTx | kUser),
        j::Obj("usage", &r.has_usage, usage, kTx),
    };
    const std::array origin{j::Str("kind", &r.origin_kind, kUser)};
    const std::array fields{
        j::Str("type", &r.type, kAll),
        j::Str("timestamp", &r.timestamp, kAll),
        j::Str("sessionId", &r.session_id, kTx | kRecap | kUser),
        j::Bool("isSidechain", &r.is_sidechain, kTx | kRecap | kUser),
        j::Str("cwd", &r.cwd, kTx | kUser),
        j::Obj("message", &r.has_message, message, kTx | kUser),
        j::Str("summary", &r.summary, kTx),
        j::Str("agentId", &r.agent_id, kTx),
        j::Raw("error", &r.error, kTx),
        j::Bool("isApiErrorMessage", &r.is_api_error, kTx),
        j::Str("subtype", &r.subtype, kRecap),
        j::Raw("content", &r.content, kRecap),
        j::Str("aiTitle", &r.ai_title, kRecap),
        j::Str("uuid", &r.uuid, kUser),
        j::Str("gitBranch", &r.git_branch, kUser),
        j::Bool("isMeta", &r.is_meta, kUser),
        j::Bool("isCompactSummary", &r.is_compact_summary, kUser),
        j::Str("promptSource", &r.prompt_source, kUser),
        j::Str("entrypoint", &r.entrypoint, kUser),
        j::Str("turnOrigin", &r.turn_origin, kUser),
        j::Obj("origin", &r.has_origin, origin, kUser),
        j::Raw("toolUseResult", &r.tool_use_result, kUser),
    };
    return dec.Object(raw, fields);
  });
  return ok ? &rec_ : nullptr;
}

}  // namespace kesh::claudetx::internal
