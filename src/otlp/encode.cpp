/*
 * Writes spans as a protobuf trace request by hand and reads back the few response fields that
 * matter. Protobuf puts a nested message's length ahead of its content, so for spans and
 * attributes the Size functions work out the length and the matching Put functions append straight
 * to the output; each pair must agree to the byte. The resource and scope levels are built in
 * temporary strings instead. Decoding runs one Reader over the body and another over the nested
 * message, stepping over other fields.
 */
#include "otlp/encode.h"

#include <cstring>

namespace kesh::otlp {
namespace {

// Wire types.
constexpr uint32_t kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5;

// Seven bits a byte, lowest first, with the high bit saying that more follow: 300 becomes 0xac
// 0x02. Zero still takes one byte.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
// Field 9 with kLen gives 74, one byte. The size functions count one byte for a tag, which holds
// up to field 15; field 16 would give 128 and need two.
void PutTag(std::string& out, uint32_t field, uint32_t wire) { PutVarint(out, (field << 3) | wire); }
void PutBytes(std::string& out, uint32_t field, std::string_view bytes) {
  PutTag(out, field, kLen);
  PutVarint(out, bytes.size());
  out.append(bytes);
}
void PutFixed64(std::string& out, uint32_t field, uint64_t v) {
  PutTag(out, field, kFixed64);
  // Lowest byte first, as protobuf lays out fixed64, whatever the machine's own byte order.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Must follow PutVarint's loop exactly: 127 needs one byte, 128 two.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
// A length-delimited field of one-byte tag holding n bytes.
size_t LenFieldSize(size_t n) { return 1 + VarintSize(n) + n; }
void PutLenHeader(std::string& out, uint32_t field, size_t n) {
  PutTag(out, field, kLen);
  PutVarint(out, n);
}

// AnyValue { string_value = 1; int_value = 3 }.
size_t ValueSize(const Attribute& a) {
  if (const auto* s = std::get_if<std::string>(&a.value)) return LenFieldSize(s->size());
  // A negative number becomes a huge unsigned one and takes ten bytes, so -5 gives 11 with its
  // tag.
  return 1 + VarintSize(static_cast<uint64_t>(std::get<int64_t>(a.value)));
}
// KeyValue { key = 1; AnyValue value = 2 }.
size_t KeyValueSize(const Attribute& a) { return LenFieldSize(a.key.size()) + LenFieldSize(ValueSize(a)); }

// For the key "k" and the integer 1, ValueSize is 2 and KeyValueSize is 3 + 4 = 7, just what
// follows the first header.
void PutAttribute(std::string& out, uint32_t field, const Attribute& a) {
  PutLenHeader(out, field, KeyValueSize(a));
  PutBytes(out, 1, a.key);
  PutLenHeader(out, 2, ValueSize(a));
  if (const auto* s = std::get_if<std::string>(&a.value)) {
    PutBytes(out, 1, *s);
  } else {
    PutTag(out, 3, kVarint);
    PutVarint(out, static_cast<uint64_t>(std::get<int64_t>(a.value)));
  }
}

uint64_t Nanos(Time t) { return static_cast<uint64_t>(UnixNano(t)); }

std::string_view View(const auto& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Span: trace_id 1, span_id 2, name 5, kind 6, start 7, end 8, attributes 9,
// dropped_attributes_count 10.
size_t SpanSize(const SpanData& s) {
  // 2 * 9 is the two timestamps, a tag and eight bytes each. What PutSpan writes must be counted
  // here under the same conditions, or a decoder would look for the span's end in the wrong place.
  size_t n = LenFieldSize(s.trace_id.size()) + LenFieldSize(s.span_id.size()) +
             LenFieldSize(s.name.size()) + 1 + VarintSize(static_cast<uint64_t>(s.kind)) + 2 * 9;
  for (const Attribute& a : s.attributes) n += LenFieldSize(KeyValueSize(a));
  if (s.dropped_attributes > 0) n += 1 + VarintSize(s.dropped_attributes);
  return n;
}

void PutSpan(std::string& out, const SpanData& s) {
  PutLenHeader(out, 2, SpanSize(s));
  PutBytes(out, 1, View(s.trace_id));
  PutBytes(out, 2, View(s.span_id));
  PutBytes(out, 5, s.name);
  PutTag(out, 6, kVarint);
  PutVarint(out, static_cast<uint64_t>(s.kind));
  PutFixed64(out, 7, Nanos(s.start));
  PutFixed64(out, 8, Nanos(s.end));
  for (const Attribute& a : s.attributes) PutAttribute(out, 9, a);
  if (s.dropped_attributes > 0) {
    PutTag(out, 10, kVarint);
    PutVarint(out, s.dropped_attributes);
  }
}

}  // namespace

// Grouping goes by neighbouring spans and by pointer, not by content: resources A, A, B, A give
// three ResourceSpans, and equal resources in two objects stay apart. The index i is shared by all
// the loops, so spans keep their order. No spans give an empty string.
std::string EncodeTraceRequest(std::span<const SpanData> spans) {
  std::string out;
  size_t i = 0;
  while (i < spans.size()) {
    // ResourceSpans: resource 1, scope_spans 2, schema_url 3.
    const Resource* res = spans[i].resource.get();
    std::string rs;
    {
      std::string r;  // Resource: attributes 1
      if (res)
        for (const Attribute& a : res->attributes) PutAttribute(r, 1, a);
      PutBytes(rs, 1, r);
    }
    while (i < spans.size() && spans[i].resource.get() == res) {
      // ScopeSpans: scope 1, spans 2.
      const Scope* scope = spans[i].scope.get();
      std::string ss, sc;
      if (scope) PutBytes(sc, 1, scope->name);
      PutBytes(ss, 1, sc);
      // The first test holds, since res and scope came from spans[i], so each round takes at least
      // one span and the outer loops end.
      for (; i < spans.size() && spans[i].resource.get() == res && spans[i].scope.get() == scope; ++i)
        PutSpan(ss, spans[i]);
      PutBytes(rs, 2, ss);
    }
    if (res && !res->schema_url.empty()) PutBytes(rs, 3, res->schema_url);
    PutBytes(out, 1, rs);
  }
  return out;
}

namespace {

// A reader of one message's fields.
struct Reader {
  std::string_view in;
  size_t pos = 0;

  bool Varint(uint64_t& v) {
    v = 0;
    // At most ten bytes: a tenth that still has its high bit set fails, as does input that ends
    // midway.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= in.size()) return false;
      const auto b = static_cast<uint8_t>(in[pos++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  // Reads the next field; for kLen, bytes holds its content. False on
  // malformed input.
  bool Next(uint32_t& field, uint32_t& wire, uint64_t& v, std::string_view& bytes) {
    uint64_t tag;
    if (!Varint(tag) || (tag >> 3) == 0 || (tag >> 3) > UINT32_MAX) return false;
    field = static_cast<uint32_t>(tag >> 3);
    wire = static_cast<uint32_t>(tag & 7);
    switch (wire) {
      case kVarint:
        return Varint(v);
      // Fixed-width values are stepped over, not read; v keeps its old content.
      case kFixed64:
        if (in.size() - pos < 8) return false;
        pos += 8;
        return true;
      case kFixed32:
        if (in.size() - pos < 4) return false;
        pos += 4;
        return true;
      case kLen:
        // Compared with what is left rather than added to pos, so a huge length cannot wrap round.
        if (!Varint(v) || v > in.size() - pos) return false;
        bytes = in.substr(pos, v);
        pos += v;
        return true;
      default:
        return false;
    }
  }
  bool AtEnd() const { return pos >= in.size(); }
};

const Error& Malformed() {
  static const Error e(Code::kInvalidArgument, "otlp: the collector's answer is not a trace response");
  return e;
}

}  // namespace

Result<PartialSuccess> DecodeTraceResponse(std::string_view body) {
  PartialSuccess out;
  Reader top{body};
  uint32_t field, wire;
  uint64_t v;
  std::string_view bytes;
  while (!top.AtEnd()) {
    if (!top.Next(field, wire, v, bytes)) return Fail(Malformed());
    if (field != 1 || wire != kLen) continue;
    // ExportTracePartialSuccess: rejected_spans 1, error_message 2.
    Reader ps{bytes};
    // field, wire, v and bytes are reused from here on; ps has its own view of the message, so
    // overwriting bytes does not disturb it. A repeated field leaves its last value.
    while (!ps.AtEnd()) {
      if (!ps.Next(field, wire, v, bytes)) return Fail(Malformed());
      if (field == 1 && wire == kVarint) out.rejected_spans = static_cast<int64_t>(v);
      if (field == 2 && wire == kLen) out.error_message = std::string(bytes);
    }
  }
  return out;
}

}  // namespace kesh::otlp
