/*
 * Finds which fixed markers a raw rollout line holds and decodes the line into a record of views.
 * The marker pass runs when a Line is constructed, so a caller can drop a line by its bits before
 * paying for a decode. Decode describes the JSON tree to the decoder, innermost objects first, and
 * fills the record kept inside the Line. MetaStep and LimitsOf copy what they keep into owned
 * strings, because the views end with the next Line on the thread; RecordModel returns a view
 * bound by that same lifetime.
 */
#include "codextx/internal/line.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/time.h"

namespace kesh::codextx::internal {
namespace {

namespace j = txread::jsonl;

// The marker that starts at the quote at p, if any.
uint32_t RolloutMarkerAt(const char* p, const char* end) {
  // The caller must already have seen a quote at p and an 's' or 't' after it, both before end,
  // since p[1] is read below without a check.
  const size_t left = static_cast<size_t>(end - p);
  auto at = [&](std::string_view lit) {
    return left >= lit.size() && std::memcmp(p, lit.data(), lit.size()) == 0;
  };
  // The literals include the closing quote, so a longer word that merely begins with a marker does
  // not match.
  if (p[1] == 's') return at("\"session_meta\"") ? uint32_t{kSessionMeta} : 0;
  // p[1] == 't'
  switch (left > 2 ? p[2] : '\0') {
    case 'o': return at("\"token_count\"") ? uint32_t{kTokenCount} : 0;
    case 'u': return at("\"turn_context\"") ? uint32_t{kTurnContext} : 0;
    case 'h': return at("\"thread_settings_applied\"") ? uint32_t{kThreadSettings} : 0;
    default: return 0;
  }
}

}  // namespace

// A bit says only that the bytes occur somewhere, as a key or as some member's value, so callers
// still check the decoded type. A marker quoted inside a JSON string does not match: its closing
// quote is written \" and the backslash breaks the comparison.
uint32_t FindMarkers(std::string_view line) {
  const char* p = line.data();
  const char* const end = p + line.size();
  uint32_t found = 0;
#if defined(__SSE2__)
  // Sixteen positions at a time: a quote followed by 's' or 't'.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i s = _mm_set1_epi8('s'), t = _mm_set1_epi8('t');
  // The two loads cover p[0] to p[15] and p[1] to p[16], so 17 bytes must be left.
  while (end - p >= 17) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i cand = _mm_or_si128(_mm_cmpeq_epi8(next, s), _mm_cmpeq_epi8(next, t));
    // Bit k is set when p[k] is a quote and p[k + 1] is 's' or 't'.
    unsigned bits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, quote), cand)));
    // Takes the candidates from the lowest bit up, clearing one a round: 10100 in binary gives k =
    // 2, then k = 4.
    while (bits != 0) {
      const int k = __builtin_ctz(bits);
      found |= RolloutMarkerAt(p + k, end);
      bits &= bits - 1;
    }
    // The step is 16, not 17, because p[16] was examined only as a following byte. A marker that
    // crosses this edge is still found, since the comparison may read up to the end of the line.
    p += 16;
  }
#endif
  // Handles the last 16 bytes or fewer, or the whole line without SSE2. A lone final byte cannot
  // start a marker.
  for (; end - p >= 2; ++p) {
    if (*p == '"' && (p[1] == 's' || p[1] == 't')) found |= RolloutMarkerAt(p, end);
  }
  return found;
}

Line::Line(std::string_view raw) : MarkedLine(raw, FindMarkers(raw)) {}

const Rec* Line::Decode(Shape shape) {
  const bool ok = DecodedAs(shape, [this](j::Decoder& dec, std::string_view raw) {
    Rec& r = rec_;
    // The last argument of a field names the shapes that read it; a member marked kRecord alone
    // plays no part in the meta shape.
    constexpr uint32_t kBoth = kRecord | kMeta;
    auto usage = [](TokenUsage& u) {
      return std::array{
          j::Int("input_tokens", &u.input, kRecord),
          j::Int("cached_input_tokens", &u.cached, kRecord),
          j::Int("cache_write_input_tokens", &u.cache_write, kRecord),
          j::Int("output_tokens", &u.output, kRecord),
          j::Int("total_tokens", &u.total, kRecord),
      };
    };
    auto window = [](Limit& l) {
      return std::array{
          j::Float("used_percent", &l.UsedPercent, kRecord),
          j::Int("window_minutes", &l.WindowMinutes, kRecord),
          j::Int("resets_at", &l.ResetsAt, kRecord),
          j::OptFloat("limit_dollars", &l.LimitDollars, kRecord),
          j::OptFloat("used_dollars", &l.UsedDollars, kRecord),
      };
    };
    const auto total = usage(r.total);
    const auto last = usage(r.last);
    const auto primary = window(r.primary);
    const auto secondary = window(r.secondary);
    const std::array info{
        j::Obj("total_token_usage", &r.total.present, total, kRecord),
        j::Obj("last_token_usage", &r.last.present, last, kRecord),
    };
    // A Limit has no presence flag of its own, so has_primary and has_secondary tell a missing
    // window from one full of zeros.
    const std::array limits{
        j::Str("limit_id", &r.limit_id, kRecord),
        j::Str("plan_type", &r.plan_type, kRecord),
        j::Obj("primary", &r.has_primary, primary, kRecord),
        j::Obj("secondary", &r.has_secondary, secondary, kRecord),
    };
    const std::array settings{j::Str("model", &r.settings_model, kRecord)};
    // The source is taken as raw JSON; MetaStep decodes it in a second pass.
    const std::array payload{
        j::Str("type", &r.p_type, kBoth),
        j::Str("model", &r.model, kRecord),
        j::Str("session_id", &r.session_id, kBoth),
        j::Str("id", &r.id, kBoth),
        j::Str("cwd", &r.cwd, kBoth),
        j::Raw("source", &r.source, kBoth),
        j::Int("subagent_history_start_ordinal", &r.start_ordinal, kBoth),
        j::Obj("thread_settings", &r.has_settings, settings, kRecord),
        j::Obj("info", &r.has_info, info, kRecord),
        j::Obj("rate_limits", &r.has_limits, limits, kRecord),
    };
    const std::array fields{
        j::Str("timestamp", &r.timestamp, kBoth),
        j::Str("type", &r.type, kBoth),
        j::Obj("payload", &r.has_payload, payload, kBoth),
    };
    return dec.Object(raw, fields);
  });
  return ok ? &rec_ : nullptr;
}

void MetaStep(txindex::FileState& st, Line& line) {
  const Rec* r = line.Decode(kMeta);
  if (r == nullptr) return;
  if (!r->p_type.empty() && r->type != "session_meta") return;
  const std::string_view id = r->session_id.empty() ? r->id : r->session_id;
  if (!id.empty()) st.SessionID = std::string(id);

  // A sub-agent's rollout names the thread that spawned it.
  std::string_view parent, agent_path, agent_role;
  bool has_subagent = false, has_spawn = false;
  const std::array spawn{j::Str("parent_thread_id", &parent), j::Str("agent_path", &agent_path),
                         j::Str("agent_role", &agent_role)};
  const std::array subagent{j::Obj("thread_spawn", &has_spawn, spawn)};
  const std::array source{j::Obj("subagent", &has_subagent, subagent)};
  // A source that does not decode leaves the thread fields alone but does not reject the line.
  // With id "b" and parent "a", SessionID becomes "a", replacing the value set above, and ThreadID
  // becomes "b". A record naming itself as parent is not treated as a sub-agent.
  if (!r->source.empty() && line.decoder().Object(r->source, source).Ok() && !r->id.empty() &&
      !parent.empty() && parent != r->id) {
    st.SessionID = std::string(parent);
    st.ThreadID = std::string(r->id);
    st.ThreadType = std::string(agent_role);
    st.ThreadPath = std::string(agent_path);
    st.ThreadStartOrdinal = r->start_ordinal;
  }
  if (!r->cwd.empty()) st.Cwd = std::string(r->cwd);
  // The first timestamp that parses is kept; one that does not parse leaves the field zero for a
  // later line to fill.
  if (IsZero(st.FirstAt)) {
    if (Result<Time> t = ParseRFC3339(r->timestamp)) st.FirstAt = *t;
  }
}

std::string_view RecordModel(const Rec& r) {
  return r.model.empty() ? r.settings_model : r.model;
}

RateLimits LimitsOf(const Rec& r) {
  RateLimits out;
  out.LimitID = std::string(r.limit_id);
  out.PlanType = std::string(r.plan_type);
  // An absent window stays empty, so it cannot be taken for one with 0 percent used.
  if (r.has_primary) out.Primary = r.primary;
  if (r.has_secondary) out.Secondary = r.secondary;
  return out;
}

}  // namespace kesh::codextx::internal
