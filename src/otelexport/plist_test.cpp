/*
 * Feeds property lists to PlistToJSON and ReadPlist and checks the JSON text, the refusals and the
 * size bounds that come out. Plist wraps a fragment in the usual header and closing tag, and two
 * tables then cover what is read and what is refused. Further tests cut one valid list at
 * successive lengths, cancel the context before the read, and go through real files in a temporary
 * directory.
 */
#include "otelexport/plist.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kesh::otelexport {
namespace {

const char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// kHead ends in a newline and another follows body, so a wrapped case also shows that whitespace
// around the top-level value is ignored.
std::string Plist(const std::string& body) { return kHead + body + "\n</plist>\n"; }

TEST(PlistToJSON, Values) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"settings dictionary",
       Plist("<dict>\n  <key>env</key>\n  <dict>\n    <key>CLAUDE_CODE_ENABLE_TELEMETRY</key>"
             "<string>1</string>\n    <key>PORT</key><integer>4318</integer>\n"
             "    <key>RATIO</key><real>0.5</real>\n    <key>ON</key><true/>\n"
             "    <key>OFF</key><false/>\n  </dict>\n  <key>otelHeadersHelper</key>"
             "<string>/bin/key</string>\n</dict>"),
       R"({"env":{"CLAUDE_CODE_ENABLE_TELEMETRY":"1","PORT":4318,"RATIO":0.5,"ON":true,)"
       R"("OFF":false},"otelHeadersHelper":"/bin/key"})"},
      {"empty dictionary", Plist("<dict/>"), "{}"},
      {"empty dictionary written open and shut", Plist("<dict>\n</dict>"), "{}"},
      {"entities, character references and CDATA",
       Plist("<dict><key>a&amp;b</key><string>&lt;x&gt; &#65;&#x42; <![CDATA[<raw>&amp;]]>"
             "</string></dict>"),
       R"({"a\u0026b":"\u003cx\u003e AB \u003craw\u003e\u0026amp;"})"},
      {"comments between and inside values",
       Plist("<!-- top --><dict><!-- c --><key>k</key><!-- d --><string>v<!-- e -->w</string>"
             "</dict>"),
       R"({"k":"vw"})"},
      {"arrays, data and dates", Plist("<dict><key>a</key><array><integer>-3</integer><string/>"
                                       "</array><key>d</key><data>AAEC</data><key>t</key>"
                                       "<date>2024-01-01T00:00:00Z</date></dict>"),
       R"({"a":[-3,""],"d":null,"t":null})"},
      {"no plist wrapper", "<dict><key>k</key><string>v</string></dict>", R"({"k":"v"})"},
      {"byte order mark", "\xEF\xBB\xBF" + Plist("<dict/>"), "{}"},
      {"top-level value that is not a dictionary", Plist("<string>x</string>"), R"("x")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = PlistToJSON(Context::Background(), c.text);
    // ASSERT, because the next check dereferences got; a failure ends the whole test, not just
    // this case.
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(PlistToJSON, RefusesWhatItCannotRead) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Opened and closed 200 times each, so the list is balanced and depth is the one reason left to
  // refuse it.
  std::string nested;
  for (int i = 0; i < 200; ++i) nested += "<array>";
  for (int i = 0; i < 200; ++i) nested += "</array>";
  const Case cases[] = {
      {"binary list", "bplist00\xd1\x01\x02"},
      {"empty text", ""},
      {"not XML", "{\"env\":{}}"},
      {"unclosed dictionary", Plist("<dict><key>k</key><string>v</string>")},
      {"mismatched end", Plist("<dict><key>k</key><string>v</key></dict>")},
      {"key without value", Plist("<dict><key>k</key></dict>")},
      {"member without key", Plist("<dict><string>v</string></dict>")},
      {"unknown element", Plist("<dict><key>k</key><set/></dict>")},
      {"unknown entity", Plist("<dict><key>k</key><string>&nbsp;</string></dict>")},
      {"integer that does not read", Plist("<dict><key>k</key><integer>4x</integer></dict>")},
      {"real that JSON cannot hold", Plist("<dict><key>k</key><real>nan</real></dict>")},
      {"text after the end", Plist("<dict/>") + "<dict/>"},
      {"element inside a string", Plist("<dict><key>k</key><string><b/></string></dict>")},
      {"nesting too deep", Plist(nested)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = PlistToJSON(Context::Background(), c.text);
    EXPECT_FALSE(got.has_value()) << *got;
  }
}

TEST(PlistToJSON, TruncationsNeverRead) {
  const std::string whole =
      Plist("<dict><key>env</key><dict><key>A</key><string>1</string></dict></dict>");
  // The longest cut, n = end - 1, holds the complete dictionary but no closing plist tag and must
  // still be refused; the shortest is empty text.
  const size_t end = whole.rfind("</plist>");
  for (size_t n = 0; n < end; ++n) {
    Result<std::string> got = PlistToJSON(Context::Background(), whole.substr(0, n));
    EXPECT_FALSE(got.has_value()) << "cut at " << n << ": " << *got;
  }
}

TEST(PlistToJSON, EndedContextStopsTheRead) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, so the outcome does not hang on timing: even a list this small must
  // look at the context.
  cancel();
  Result<std::string> got = PlistToJSON(ctx, Plist("<dict/>"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), Code::kCancelled);
}

TEST(ReadPlist, BoundsTheFileAndItsJSON) {
  kesh::testing::TempDir dir;
  kesh::testing::WriteFile(dir.Sub("ok.plist"), Plist("<dict><key>k</key><true/></dict>"));
  Result<std::string> ok = ReadPlist(Context::Background(), dir.Sub("ok.plist"));
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(*ok, R"({"k":true})");

  // The string alone is kPlistMaxBytes long, so the markup around it puts the file over the bound.
  kesh::testing::WriteFile(dir.Sub("big.plist"),
                           Plist("<dict><key>k</key><string>" + std::string(kPlistMaxBytes, 'x') +
                                 "</string></dict>"));
  EXPECT_FALSE(ReadPlist(Context::Background(), dir.Sub("big.plist")).has_value());

  // Under the file bound, but every control byte grows six-fold as JSON.
  kesh::testing::WriteFile(dir.Sub("wide.plist"),
                           Plist("<dict><key>k</key><string>" +
                                 std::string(kPlistMaxBytes / 4, '\x01') + "</string></dict>"));
  Result<std::string> wide = ReadPlist(Context::Background(), dir.Sub("wide.plist"));
  EXPECT_FALSE(wide.has_value());

  // A missing file has a code of its own, so a caller can tell an absent list from an unreadable
  // one.
  EXPECT_EQ(ReadPlist(Context::Background(), dir.Sub("none.plist")).error().code(),
            Code::kNotFound);
}

}  // namespace
}  // namespace kesh::otelexport
