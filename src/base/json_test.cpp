/*
 * Checks the JSON text code by exact bytes and exact error texts: string and number literals
 * first, then the Writer, then the scanning functions Valid, Compact and Indent. Most tests walk a
 * table of cases, and SCOPED_TRACE names the row that failed. Writer tests build a writer over a
 * string they own, make their calls in document order and look at ok() or Flush() as well as the
 * text. Where a table would be too small, the expected text comes from a second route: Str for
 * keys, a one-string writer for streamed output, and IndentByteByByte for re-indenting.
 */
#include "base/json.h"
#include "base/json_scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace kesh::json {
namespace {

// Returns the whole literal, quotes included. The key test below builds its expected text with
// this, so it relies on the string tests that check AppendString directly.
std::string Str(std::string_view s, bool html = true) {
  std::string out;
  AppendString(out, s, html);
  return out;
}

TEST(JsonString, EscapesAsGoDoes) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"<b>&</b>", true, R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"<b>&</b>", false, R"("<b>&</b>")"},
      {"a\"b\\c/d", true, R"("a\"b\\c/d")"},
      {"\b\f\n\r\t\x01\x1f\x7f", true, R"("\u0008\u000c\n\r\t\u0001\u001f)" "\x7f\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", false, R"("line\u2028para\u2029")"},
      {"bad\xff", true, R"("bad\ufffd")"},
      // A rune cut short is one U+FFFD per byte.
      {"a\xE2\x82", true, R"("a\ufffd\ufffd")"},
      // Surrogates written as UTF-8 are invalid.
      {"\xED\xA0\x80", true, R"("\ufffd\ufffd\ufffd")"},
      // A real U+FFFD and other non-ASCII text pass through.
      {"\xEF\xBF\xBD \xC3\xA9 \xF0\x9F\x98\x80", true,
       "\"\xEF\xBF\xBD \xC3\xA9 \xF0\x9F\x98\x80\""},
      {"", true, R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Str(c.in, c.html), c.want);
  }
}

// Long texts are looked at many bytes at a time: every byte that needs a
// look of its own is still found at every offset of a block, and the
// plain bytes around it come through whole.
TEST(JsonString, EverySpecialByteIsFoundAtEveryOffsetOfALongText) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"\"", true, "\\\""},      {"\\", true, "\\\\"},          {"<", true, "\\u003c"},
      {">", true, "\\u003e"},    {"&", true, "\\u0026"},        {"<>&", false, "<>&"},
      {"\n", true, "\\n"},       {"\x01", true, "\\u0001"},     {"\x1f", true, "\\u001f"},
      {"\x7f", true, "\x7f"},    {"\xC3\xA9", true, "\xC3\xA9"}, {"\xE2\x80\xA8", true, "\\u2028"},
      {"\xff", true, "\\ufffd"}, {" ", true, " "},
  };
  for (const Case& c : cases) {
    // The plain bytes around the case always add up to 40. With at = 15 there are 15 before and 25
    // after, so a multi-byte sequence such as U+2028 also gets to lie across a block boundary.
    for (size_t at = 0; at < 40; ++at) {
      SCOPED_TRACE(::testing::PrintToString(c.in) + " at " + std::to_string(at));
      // Different letters on the two sides make a lost, doubled or misplaced run visible in the
      // comparison.
      const std::string before(at, 'a'), after(40 - at, 'z');
      EXPECT_EQ(Str(before + c.in + after, c.html), "\"" + before + c.want + after + "\"");
    }
  }
}

// A text with nothing to escape lands whole after what the output already
// holds, at every length either side of a block.
TEST(JsonString, APlainTextIsAppendedAfterTheOutputsBytes) {
  // Zero is included, where both calls must still write a pair of quotes. For n = 2 the result is
  // head:"pp""pp", which covers the HTML and non-HTML paths in one string.
  for (size_t n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    const std::string text(n, 'p');
    std::string out = "head:";
    AppendString(out, text);
    AppendString(out, text, false);
    EXPECT_EQ(out, "head:\"" + text + "\"\"" + text + "\"");
  }
}

TEST(JsonFloat, GoShortestForm) {
  struct Case {
    double in;
    std::string want;
  };
  // The rows sit on both sides of the switch to exponent form: 1e-6 is written out as 0.000001 but
  // 1e-7 is not, and 1e20 is written in full but 1e21 is not. Exponents carry no padding zero, and
  // negative zero keeps its sign.
  const Case cases[] = {
      {0.6666666666666666, "0.6666666666666666"},
      {1e-07, "1e-7"},
      {1e-6, "0.000001"},
      {1.5e-9, "1.5e-9"},
      {1e-10, "1e-10"},
      {1e+21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {-0.0, "-0"},
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {3.0e100, "3e+100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    ASSERT_TRUE(AppendDouble(out, c.in));
    EXPECT_EQ(out, c.want);
  }
  // A float needs its own shortest form. Widened to double, 0.1f is 0.10000000149011612, so
  // sending it through AppendDouble would print those extra digits.
  std::string f;
  ASSERT_TRUE(AppendFloat(f, 0.1f));
  EXPECT_EQ(f, "0.1");
  f.clear();
  ASSERT_TRUE(AppendFloat(f, 1e-7f));
  EXPECT_EQ(f, "1e-7");
}

TEST(JsonWriter, NonFiniteFailsTheEncoding) {
  struct Case {
    double in;
    std::string want;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    std::string out;
    Writer w(out);
    w.BeginArray();
    w.Double(c.in);
    // Calls made after the failure must leave the first error in place; the status is read only
    // once the array has been closed.
    w.Int(1);
    w.EndArray();
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.status().error().text(), c.want);
    EXPECT_EQ(w.status().error().code(), Code::kInvalidArgument);
  }
}

TEST(JsonWriter, CompactStreaming) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("type");
  w.String("pong");
  w.Key("n");
  // The magnitude of this value, 9223372036854775808, does not fit in int64_t, so code that
  // negates before printing digits would overflow here.
  w.Int(std::numeric_limits<int64_t>::min());
  w.Key("u");
  // Above the int64_t range, so it would come out wrong if it passed through the signed path.
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.Key("list");
  w.BeginArray();
  w.Bool(true);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("q");
  w.QuotedInt(5);
  w.Key("qs");
  w.QuotedString("<a>");
  w.EndObject();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(out,
            R"({"type":"pong","n":-9223372036854775808,"u":18446744073709551615,)"
            R"("list":[true,null,{},[]],"q":"5","qs":"\"\\u003ca\\u003e\""})");
}

// Compact writes its one value without line breaks wherever it stands in
// an indented writer (the top, after a Key, first or later in an array),
// with the outer writer's HTML rule, and the outer writer goes on placing
// its commas and breaks after it.
TEST(JsonWriter, CompactWritesOneValueWithoutIndentation) {
  // Writes exactly one value, as Compact needs. The nested array would show stray line breaks, and
  // the "h" string shows which HTML rule the inner writer was given.
  const auto member = [](Writer& in) {
    in.BeginObject();
    in.Key("x");
    in.BeginArray();
    in.Int(1);
    in.Int(2);
    in.EndArray();
    in.Key("h");
    in.String("<&>");
    in.EndObject();
  };
  const std::string m = R"({"x":[1,2],"h":"\u003c\u0026\u003e"})";
  const std::string m_raw = R"({"x":[1,2],"h":"<&>"})";
  // The members before and after the compact value show that the outer writer still knows it is
  // inside an object and needs a comma before "z".
  const auto after_key = [&](Writer& w) {
    w.BeginObject();
    w.Key("a");
    w.Int(1);
    w.Key("m");
    w.Compact(member);
    w.Key("z");
    w.Bool(true);
    w.EndObject();
  };
  // The compact value is both first and last here, with a plain element between, so the outer
  // writer has to place commas and breaks on both sides of it.
  const auto in_array = [&](Writer& w) {
    w.BeginArray();
    w.Compact(member);
    w.Int(3);
    w.Compact(member);
    w.EndArray();
  };
  const auto last_in_nested = [&](Writer& w) {
    w.BeginObject();
    w.Key("l");
    w.BeginArray();
    w.Compact(member);
    w.EndArray();
    w.EndObject();
  };
  Options raw_indented = Options::Indented("", "  ");
  raw_indented.escape_html = false;
  struct Case {
    const char* name;
    Options options;
    std::function<void(Writer&)> write;
    std::string want;
  };
  // The stored functions capture the lambdas above by reference, so this table must not outlive
  // them.
  const Case cases[] = {
      {"top of an indented writer", Options::Indented("", "  "), [&](Writer& w) { w.Compact(member); }, m},
      {"compact writer after a key", Options{}, after_key, R"({"a":1,"m":)" + m + R"(,"z":true})"},
      {"indented writer after a key", Options::Indented("", "  "), after_key,
       "{\n  \"a\": 1,\n  \"m\": " + m + ",\n  \"z\": true\n}"},
      {"indented writer in an array", Options::Indented(">", "\t"), in_array,
       "[\n>\t" + m + ",\n>\t3,\n>\t" + m + "\n>]"},
      {"last in a nested array", Options::Indented("", "  "), last_in_nested,
       "{\n  \"l\": [\n    " + m + "\n  ]\n}"},
      {"no HTML escaping in the outer writer", raw_indented, after_key,
       "{\n  \"a\": 1,\n  \"m\": " + m_raw + ",\n  \"z\": true\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    Writer w(out, c.options);
    c.write(w);
    ASSERT_TRUE(w.ok()) << w.status().error().text();
    EXPECT_EQ(out, c.want);
  }
  // The inner writer's failure is the outer one's.
  std::string out;
  // NaN is met inside the callback, yet the status is asked of the outer writer, which has gone on
  // to close its array.
  Writer w(out, Options::Indented("", "  "));
  w.BeginArray();
  w.Compact([](Writer& in) { in.Double(std::nan("")); });
  w.EndArray();
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.status().error().code(), Code::kInvalidArgument);
  EXPECT_NE(w.status().error().text().find("unsupported value"), std::string::npos) << w.status().error().text();
}

// The indented form of the same value: one member or element a line, the
// key's colon followed by one space, empty containers as {} and [].
TEST(JsonWriter, IndentedMatchesMarshalIndent) {
  // Replays one fixed set of calls under the given options, so the indented and compact texts
  // describe the same value. A failed ASSERT here returns from the lambda alone, not from the
  // test.
  auto write = [](std::string& out, Options o) {
    Writer w(out, o);
    w.BeginObject();
    w.Key("a");
    w.Int(1);
    w.Key("b");
    w.BeginArray();
    w.Int(1);
    w.BeginObject();
    w.Key("x");
    w.String("y");
    w.EndObject();
    w.EndArray();
    w.Key("c");
    w.BeginObject();
    w.EndObject();
    w.Key("d");
    w.BeginArray();
    w.EndArray();
    w.Key("r");
    // The raw text carries its own spacing, which must be dropped and laid out again for the depth
    // it stands at: "k" ends up four spaces in, and the inner {} stays closed.
    w.Raw(R"( { "k" : [ 1 , {} ] } )");
    w.EndObject();
    ASSERT_TRUE(w.ok());
  };
  std::string two;
  write(two, Options::Indented("", "  "));
  EXPECT_EQ(two,
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": \"y\"\n"
            "    }\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"r\": {\n"
            "    \"k\": [\n"
            "      1,\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}");
  // A prefix starts every line but the first.
  std::string pre;
  Writer pw(pre, Options::Indented(">", "\t"));
  pw.BeginObject();
  pw.Key("a");
  pw.BeginArray();
  pw.Int(1);
  pw.EndArray();
  pw.Key("b");
  pw.BeginObject();
  pw.EndObject();
  pw.EndObject();
  EXPECT_EQ(pre, "{\n>\t\"a\": [\n>\t\t1\n>\t],\n>\t\"b\": {}\n>}");
  // The same bytes as indenting the compact form afterwards (Indent).
  std::string compact;
  // Two independent routes must agree: indenting while writing, and writing compactly and then
  // passing the result to Indent.
  write(compact, Options());
  std::string indented;
  ASSERT_TRUE(Indent(indented, compact, "", "  "));
  EXPECT_EQ(indented, two);
}

// A key is its string literal wherever it stands: first or after a comma,
// deep in the document, after bytes already in the output, and whether it
// is plain or holds a byte that needs escaping under some options.
TEST(JsonWriter, KeysAreTheirStringLiteralsUnderEveryOption) {
  // "<", "a>" and "&amp" need escaping only under the HTML rule, while the quote, backslash,
  // control bytes, bad UTF-8 and U+2028 need it under all the modes. The explicit length 4 keeps
  // the NUL byte, which a plain C string would end at.
  const std::vector<std::string> keys = {
      "id", "", "a b", "~", std::string(40, 'k'), "q\"x", "back\\slash", "<", "a>", "&amp",
      "tab\there", std::string("nul\0", 4), "del\x7f", "caf\xc3\xa9", "bad\xff", "ls\xe2\x80\xa8",
  };
  const struct {
    const char* name;
    Options options;
  } modes[] = {
      {"compact", Options()},
      {"no html escape", Options::NoHtmlEscape()},
      {"indented", Options::Indented(">", "\t")},
  };
  for (const auto& m : modes) {
    for (const std::string& key : keys) {
      SCOPED_TRACE(std::string(m.name) + " " + Str(key));
      // The output is not empty at the start, so a writer that judged "first member" by the length
      // of the output would go wrong.
      std::string out = "x";
      Writer w(out, m.options);
      w.BeginObject();
      w.Key("o");
      w.BeginObject();
      w.Key(key);
      w.Int(1);
      // The same key again, now after a comma. The writer does not refuse duplicate names.
      w.Key(key);
      w.Int(2);
      w.EndObject();
      w.EndObject();
      ASSERT_TRUE(w.ok());
      const std::string lit = Str(key, m.options.escape_html);
      const std::string want =
          m.options.indented
              ? "x{\n>\t\"o\": {\n>\t\t" + lit + ": 1,\n>\t\t" + lit + ": 2\n>\t}\n>}"
              : "x{\"o\":{" + lit + ":1," + lit + ":2}}";
      EXPECT_EQ(out, want);
    }
  }
}

TEST(JsonWriter, RawIsValidatedAndCompacted) {
  std::string out;
  Writer w(out);
  w.BeginArray();
  // The spaces around tokens go, while "<", ">" and U+2028 inside the string are escaped just as
  // String would escape them.
  w.Raw(" {\"a\" : \"<x>\xE2\x80\xA8\"} ");
  w.RawTrusted("{\"b\":1}");
  w.EndArray();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(out, R"([{"a":"\u003cx\u003e\u2028"},{"b":1}])");

  std::string plain;
  Writer np(plain, Options::NoHtmlEscape());
  np.Raw("\"<x>\"");
  EXPECT_EQ(plain, "\"<x>\"");

  std::string bad;
  Writer b(bad);
  // After the colon the scanner expects a value, so it reports the closing brace. The writer puts
  // its own prefix in front of the scanner's message.
  b.Raw("{\"a\":}");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.status().error().text(),
            "json: error calling MarshalJSON for type json.RawMessage: invalid character '}' "
            "looking for beginning of value");
}

// A streaming writer's pieces, joined, are the one-string writer's text
// under every option and piece size, through the places where the writer
// takes bytes back or appends from a second writer (raw values, keys that
// need escaping, Compact inside an indented writer); after a failure nothing
// past it reaches the sink.
TEST(JsonWriter, StreamedPiecesJoinToTheOneStringText) {
  // Longer than the chunk sizes 1, 7 and 64, so a single string has to cross several pieces at
  // those sizes.
  const std::string long_text(300, 'x');
  struct Case {
    std::string name;
    std::function<void(Writer&)> write;
    std::string after_fault;  // text past a failure; empty when none fails
  };
  const Case cases[] = {
      {"nested",
       [&](Writer& w) {
         w.BeginObject();
         w.Key("a");
         w.BeginArray();
         for (int i = 0; i < 40; ++i) w.Int(i);
         w.BeginObject();
         w.EndObject();
         w.BeginArray();
         w.EndArray();
         w.EndArray();
         w.Key("long");
         w.String(long_text);
         w.Key("q");
         w.QuotedString("<q>");
         w.Key("d");
         w.Double(0.1);
         w.EndObject();
       },
       ""},
      {"keys that need escaping",
       [](Writer& w) {
         w.BeginObject();
         for (int i = 0; i < 20; ++i) {
           // Even turns use a key that needs escaping and odd turns a plain one, so the writer
           // keeps switching between its two ways of writing keys. U+2028 and the bad byte need
           // escapes even without the HTML rule.
           w.Key(i % 2 ? "plain" : "<\xE2\x80\xA8\xff>");
           w.Int(i);
         }
         w.EndObject();
       },
       ""},
      {"raw values",
       [&](Writer& w) {
         w.BeginArray();
         for (int i = 0; i < 10; ++i) {
           w.Raw(" {\"a\" : [1, {\"b\": \"<x>\"}], \"c\": {}} ");
           w.RawTrusted("{\"t\":[1,2]}");
           w.Raw("\"" + long_text + "\"");
         }
         w.EndArray();
       },
       ""},
      {"compact inside",
       [&](Writer& w) {
         w.BeginObject();
         for (int k = 0; k < 3; ++k) {
           w.Key("board");
           w.Compact([&](Writer& in) {
             in.BeginObject();
             in.Key("people");
             in.BeginArray();
             for (int i = 0; i < 30; ++i) {
               in.BeginObject();
               in.Key("login");
               in.String("p" + std::to_string(i) + "<>");
               in.Key("raw");
               in.Raw("[1, 2]");
               in.EndObject();
             }
             in.EndArray();
             in.EndObject();
           });
           w.Key("after");
           w.Bool(true);
         }
         w.EndObject();
       },
       ""},
      {"invalid raw midway",
       [](Writer& w) {
         w.BeginArray();
         // Thirty strings of eight bytes each, quotes included, let small chunks reach the sink
         // before the failure, so the prefix check below has something to compare.
         for (int i = 0; i < 30; ++i) w.String("before");
         w.Raw("{\"a\":}");
         for (int i = 0; i < 30; ++i) w.String("after");
         w.EndArray();
       },
       "after"},
      {"NaN inside compact",
       [](Writer& w) {
         w.BeginArray();
         for (int i = 0; i < 30; ++i) w.String("before");
         w.Compact([](Writer& in) {
           in.BeginArray();
           in.Double(std::nan(""));
           in.EndArray();
         });
         for (int i = 0; i < 30; ++i) w.String("after");
         w.EndArray();
       },
       "after"},
  };
  const Options options[] = {Options{}, Options::Indented("", " "), Options::Indented(">", "\t"),
                             Options::NoHtmlEscape()};
  for (const Case& c : cases) {
    for (const Options& o : options) {
      // A chunk of 1 gives the writer the least text to hold back, which is hardest on the places
      // that take bytes back.
      for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}, kSinkChunk}) {
        SCOPED_TRACE(c.name + " indented=" + std::to_string(o.indented) +
                     " chunk=" + std::to_string(chunk));
        std::string whole;
        // The one-string writer is the reference for both text and outcome.
        Writer one(whole, o);
        c.write(one);

        std::string joined;
        size_t pieces = 0;
        const Sink sink = [&](std::string_view piece) -> Status {
          EXPECT_FALSE(piece.empty());
          joined.append(piece);
          ++pieces;
          return Ok();
        };
        std::string buf;
        Writer streamed(buf, o, &sink, chunk);
        c.write(streamed);
        // Flush hands over what is still held in buf and returns the final status, so joined is
        // complete only after this call.
        const Status st = streamed.Flush();
        ASSERT_EQ(st.has_value(), one.ok());
        if (c.after_fault.empty()) {
          EXPECT_EQ(joined, whole);
          // More than ten pieces proves that the text really left in parts and not in one go at
          // Flush.
          if (chunk == 1) {
            EXPECT_GT(pieces, 10u);
          }
        } else {
          EXPECT_EQ(st.error().text(), one.status().error().text());
          // Searching backwards from position 0 can only match at the start, so this asks whether
          // joined is a prefix of whole. How much was sent before the failure may differ with the
          // chunk size.
          EXPECT_EQ(whole.rfind(joined, 0), 0u);
          EXPECT_EQ(joined.find(c.after_fault), std::string::npos);
        }
      }
    }
  }
}

// A sink's failure is the writer's, and the sink is not called again.
TEST(JsonWriter, ASinkFailureStopsTheStream) {
  size_t calls = 0;
  const Sink sink = [&](std::string_view) -> Status {
    if (++calls == 2) return Fail(Code::kUnavailable, "disk full");
    return Ok();
  };
  std::string buf;
  // Each string is 12 bytes with its quotes, so with a chunk of 8 the sink is called early and its
  // second call fails long before the loop ends. The full text would be 1301 bytes.
  Writer w(buf, {}, &sink, 8);
  w.BeginArray();
  for (int i = 0; i < 100; ++i) w.String("0123456789");
  w.EndArray();
  // The failed writer's text is dropped as it comes, not gathered.
  EXPECT_LT(buf.size(), 32u);
  // Flush must report the stored failure without trying the sink again, which the count of two
  // confirms.
  const Status st = w.Flush();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "disk full");
  EXPECT_EQ(calls, 2u);
}

TEST(JsonScan, SyntaxErrorsReadLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Input that merely stops, such as "tru", is an unexpected end, while "trux" names the wrong
  // character. In "01" the 0 is already a complete number, so the 1 comes after the value. Errors
  // name a single byte: for C3 A9 the byte C3 is shown as the character U+00C3, itself written C3
  // 83.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{", "unexpected end of JSON input"},
      {"{1}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b"})", "invalid character '\"' after object key:value pair"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nil", "invalid character 'i' in literal null (expecting 'u')"},
      {"01", "invalid character '1' after top-level value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"1.", "unexpected end of JSON input"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {"\"\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\t\"", "invalid character '\\t' in string literal"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xC3\xA9", "invalid character '\xC3\x83' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Valid and Compact must agree on what is refused, and a failed Compact must leave no partial
    // text in out.
    EXPECT_FALSE(Valid(c.in));
    std::string out;
    Status s = Compact(out, c.in);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.want);
    EXPECT_EQ(out, "");
  }
  for (std::string_view ok :
       {"0", "-0.5e+10", "\"\\ud83d\\ude00\"", " [ ] ", "{\"a\":[{},null]}"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(Valid(ok));
  }
  // Nesting is limited: 10000 open arrays are accepted and 10001 are refused, although the
  // brackets match in both.
  std::string deep(10001, '[');
  EXPECT_FALSE(Valid(deep + std::string(10001, ']')));
  std::string fine(10000, '[');
  EXPECT_TRUE(Valid(fine + std::string(10000, ']')));
}

TEST(JsonScan, CompactAndIndentKeepStrings) {
  std::string out;
  ASSERT_TRUE(Compact(out, " { \"a b\" : [ 1 , \"x, y: [z]\" ] } "));
  EXPECT_EQ(out, R"({"a b":[1,"x, y: [z]"]})");
  std::string ind;
  ASSERT_TRUE(Indent(ind, out, "", " "));
  EXPECT_EQ(ind, "{\n \"a b\": [\n  1,\n  \"x, y: [z]\"\n ]\n}");
}

// The re-indent one byte at a time, as Indent walks compact input:
// what the skipping form must give for every input.
std::string IndentByteByByte(std::string_view src, std::string_view prefix,
                             std::string_view indent, int depth) {
  std::string out;
  // Reads depth at the moment of the call, so callers must change depth before breaking the line.
  auto nl = [&] {
    out.push_back('\n');
    out.append(prefix);
    for (int i = 0; i < depth; ++i) out.append(indent);
  };
  // need means a container was opened and nothing has followed yet. Holding the break back keeps
  // empty containers closed: in [] the bracket clears need with no break, while in [1] the 1
  // raises depth and breaks, and the ] lowers it and breaks again.
  bool need = false, in_string = false, escaped = false;
  for (char c : src) {
    if (in_string) {
      out.push_back(c);
      // Checked before the quote, so that in \\" the second backslash uses up the escape and the
      // quote then closes the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (need && c != '}' && c != ']') {
      need = false;
      ++depth;
      nl();
    }
    if (c == '}' || c == ']') {
      if (need) {
        need = false;
      } else {
        --depth;
        nl();
      }
    }
    out.push_back(c);
    // Set after the quote has been copied; otherwise the opening quote would be taken for the
    // closing one. Spaces outside strings are copied like any other byte, so src has to be compact
    // already.
    if (c == '"') in_string = true;
    if (c == '{' || c == '[') need = true;
    if (c == ',') nl();
    if (c == ':') out.push_back(' ');
  }
  return out;
}

TEST(JsonScan, IndentSkipsStringsWhateverTheirEscapes) {
  struct Case {
    std::string compact, prefix, indent;
    int depth;
    std::string want;
  };
  // With depth 2 and a tab, elements get three tabs and the closing bracket two, while the first
  // line gets no prefix or indent. Strings that never close, even one ending in a backslash, are
  // copied to the end of the input. Empty prefix and indent still give line breaks.
  const std::vector<Case> cases = {
      {R"({"a":{},"b":[],"c":[{}]})", "", "  ", 0,
       "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    {}\n  ]\n}"},
      // A quote after an odd run of backslashes is inside the string; after
      // an even run it closes it.
      {R"({"k\"":"v\\","w":"\\\"}"})", "", " ", 0,
       "{\n \"k\\\"\": \"v\\\\\",\n \"w\": \"\\\\\\\"}\"\n}"},
      {R"(["{[,:]}",1])", ">", "\t", 2, "[\n>\t\t\t\"{[,:]}\",\n>\t\t\t1\n>\t\t]"},
      {R"("no close)", "", " ", 0, R"("no close)"},
      {R"("\)", "", " ", 0, R"("\)"},
      {"[1,2]", "", "", 0, "[\n1,\n2\n]"},
      {"7", "", "  ", 3, "7"},
  };
  for (const Case& c : cases) {
    std::string got = "kept:";
    internal::IndentCompact(got, c.compact, c.prefix, c.indent, c.depth);
    EXPECT_EQ(got, "kept:" + c.want) << c.compact;
    // The slow walk is held to the handwritten text too, so it has earned its place as the
    // reference for the generated documents below.
    EXPECT_EQ(c.want, IndentByteByByte(c.compact, c.prefix, c.indent, c.depth)) << c.compact;
  }
  // Documents of every shape from a small generator, deep enough that the
  // line breaks grow, against the byte-by-byte walk.
  uint64_t seed = 7;
  // The seed is fixed, so each run sees the same documents. The multiplication wraps modulo 2^64
  // by the rules of unsigned arithmetic, and the upper 31 bits are used because the low bits of
  // such a generator repeat quickly. n must not be zero.
  auto next = [&seed](uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  // Mostly bytes that mean something outside a string, so skipping a string wrongly shows up as a
  // stray break or a wrong depth.
  const std::string alphabet = "ab\\\"{}[],: ";
  std::function<std::string(int)> value = [&](int level) -> std::string {
    // Past level 12 the choice is 3 or 4, a number or null, which ends the recursion. Above that,
    // two of the five choices open a container.
    switch (level > 12 ? 3 + next(2) : next(5)) {
      case 0:
      case 1: {
        std::string v = next(2) ? "{" : "[";
        const bool obj = v == "{";
        // Zero to three children, so empty containers turn up often.
        const uint64_t n = next(4);
        for (uint64_t i = 0; i < n; ++i) {
          if (i) v += ",";
          if (obj) v += "\"k" + std::to_string(i) + "\":";
          v += value(level + 1);
        }
        return v + (obj ? "}" : "]");
      }
      case 2: {
        std::string s = "\"";
        for (uint64_t i = next(9); i > 0; --i) {
          const char ch = alphabet[next(alphabet.size())];
          // Quotes and backslashes get a backslash in front, which keeps the string closed where
          // it should be and yields runs of backslashes of varied length.
          if (ch == '\\' || ch == '"') s += '\\';
          s += ch;
        }
        return s + "\"";
      }
      case 3:
        return std::to_string(next(1000));
      default:
        return "null";
    }
  };
  for (int round = 0; round < 400; ++round) {
    const std::string doc = value(0);
    // Starting depths 0 to 2 stand for a value placed inside an outer document; odd rounds add a
    // prefix as well.
    const int depth = static_cast<int>(next(3));
    std::string got;
    internal::IndentCompact(got, doc, round % 2 ? "//" : "", "  ", depth);
    ASSERT_EQ(got, IndentByteByByte(doc, round % 2 ? "//" : "", "  ", depth)) << doc;
  }
}

}  // namespace
}  // namespace kesh::json
