/*
 * Encodes spans, has a separate decoder turn the bytes into protobuf text, and compares that text
 * or counts the messages in it. Responses go the other way: text is encoded by ProtocRun and read
 * by DecodeTraceResponse, while malformed bodies are given as raw bytes. Fixture fixes the ids and
 * times, so the expected text can be written out in full.
 */
#include "otlp/encode.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "otlp/testing/decode.h"

namespace kesh::otlp {
namespace {

using kesh::testing::DecodeTraceRequest;
using kesh::testing::ProtocRun;

// The parameter counts the literal's closing zero, which is not copied. A literal of any other
// length than N does not compile.
template <size_t N>
std::array<uint8_t, N> IdOf(const char (&text)[N + 1]) {
  std::array<uint8_t, N> id{};
  std::copy_n(text, N, id.begin());
  return id;
}

// kind is left at its default, which the first test expects to read back as SPAN_KIND_INTERNAL; a
// new default in SpanData would show there.
SpanData Fixture(std::shared_ptr<const Resource> res, std::shared_ptr<const Scope> scope) {
  SpanData s;
  s.trace_id = IdOf<16>("ABCDEFGHIJKLMNOP");
  s.span_id = IdOf<8>("abcdefgh");
  s.name = "invoke_agent builder";
  s.start = FromUnixNano(1767139200123456789);
  // One nanosecond after the start, so a loss of precision in either time shows. The attribute of
  // -5 covers the ten-byte varint.
  s.end = FromUnixNano(1767139200123456790);
  s.attributes = {Text("gen_ai.operation.name", "invoke_agent"), Int("kesh.attempt", 2),
                  Int("negative", -5)};
  s.resource = std::move(res);
  s.scope = std::move(scope);
  return s;
}

TEST(OtlpEncode, ARequestReadsBackFieldForFieldUnderAnIndependentDecoder) {
  auto res = std::make_shared<const Resource>(
      Resource{{Text("service.name", "kesh-daemon"), Text("service.version", "1.2.3")},
               "https://opentelemetry.io/schemas/1.41.0"});
  auto scope = std::make_shared<const Scope>(Scope{"kesh/otelexport"});
  SpanData s = Fixture(res, scope);
  // Not zero, because the encoder leaves the field out at zero.
  s.dropped_attributes = 3;
  const std::string want = R"(resource_spans {
  resource {
    attributes {
      key: "service.name"
      value {
        string_value: "kesh-daemon"
      }
    }
    attributes {
      key: "service.version"
      value {
        string_value: "1.2.3"
      }
    }
  }
  scope_spans {
    scope {
      name: "kesh/otelexport"
    }
    spans {
      trace_id: "ABCDEFGHIJKLMNOP"
      span_id: "abcdefgh"
      name: "invoke_agent builder"
      kind: SPAN_KIND_INTERNAL
      start_time_unix_nano: 1767139200123456789
      end_time_unix_nano: 1767139200123456790
      attributes {
        key: "gen_ai.operation.name"
        value {
          string_value: "invoke_agent"
        }
      }
      attributes {
        key: "kesh.attempt"
        value {
          int_value: 2
        }
      }
      attributes {
        key: "negative"
        value {
          int_value: -5
        }
      }
      dropped_attributes_count: 3
    }
  }
  schema_url: "https://opentelemetry.io/schemas/1.41.0"
}
)";
  EXPECT_EQ(DecodeTraceRequest(EncodeTraceRequest(std::span(&s, 1))), want);
}

size_t Count(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

TEST(OtlpEncode, SpansAreGroupedByRunsOfResourceAndScope) {
  auto r1 = std::make_shared<const Resource>(Resource{{Text("service.name", "one")}, ""});
  auto r2 = std::make_shared<const Resource>(Resource{{Text("service.name", "two")}, ""});
  auto a = std::make_shared<const Scope>(Scope{"a"});
  auto b = std::make_shared<const Scope>(Scope{"b"});
  // Two runs of resource and three of scope: b stands under both r1 and r2 and is not joined
  // across them.
  std::vector<SpanData> spans = {Fixture(r1, a), Fixture(r1, a), Fixture(r1, b), Fixture(r2, b)};
  const std::string text = DecodeTraceRequest(EncodeTraceRequest(spans));
  EXPECT_EQ(Count(text, "resource_spans {"), 2u) << text;
  EXPECT_EQ(Count(text, "scope_spans {"), 3u) << text;
  // The leading spaces keep this from matching the resource_spans and scope_spans lines too.
  EXPECT_EQ(Count(text, "    spans {"), 4u) << text;
  EXPECT_EQ(Count(text, "schema_url"), 0u) << text;
  EXPECT_TRUE(EncodeTraceRequest({}).empty());
}

TEST(OtlpEncode, ResponsesAreReadForRejectedSpans) {
  struct Case {
    std::string text;  // protobuf text form of an ExportTraceServiceResponse
    int64_t rejected;
    std::string message;
  };
  // The first body is empty and the second holds an empty message; both mean that nothing was
  // rejected.
  const Case cases[] = {
      {"", 0, ""},
      {"partial_success { }", 0, ""},
      {R"(partial_success { rejected_spans: 3 error_message: "too old" })", 3, "too old"},
  };
  for (const Case& c : cases) {
    std::string body;
    ASSERT_TRUE(ProtocRun("encode", "ExportTraceServiceResponse", c.text, body));
    Result<PartialSuccess> got = DecodeTraceResponse(body);
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(got->rejected_spans, c.rejected) << c.text;
    EXPECT_EQ(got->error_message, c.message) << c.text;
  }
  // The first body claims five bytes where one is left, the second is a varint that never ends,
  // and the third starts with 0x3c, which is field 7 with wire type 4, one that Reader refuses.
  for (std::string_view bad : {std::string_view("\x0a\x05\x08", 3), std::string_view("\xff"),
                               std::string_view("<html>")}) {
    Result<PartialSuccess> got = DecodeTraceResponse(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().code(), Code::kInvalidArgument);
  }
}

}  // namespace
}  // namespace kesh::otlp
