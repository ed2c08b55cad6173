/*
 * Tests the glyph contract through Validate, Path and Placeholder, and the path helpers beneath
 * them directly. Inputs come from two literals and from Svg, which wraps a body in one root
 * element so that a case shows only the part under test. The placeholder tests rebuild the shape
 * table and work out the expected pick from the hash themselves, so a change to the hash, the
 * order of shapes or the turns shows up as a different shape. The last test hands accepted glyphs
 * and each placeholder turn to rsvg-convert, so it needs that program on the PATH.
 */
#include "agenticon/glyph.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/os/lookpath.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::agenticon {
namespace {

using internal::formatGlyphPath;
using internal::glyphSeg;
using internal::parseGlyphPath;
using internal::rotateGlyphPath;

// The fill is written as #1d4ed8 on the group and #1D4ED8 on the path, while the root says none.
// Since this text must be accepted, colours have to compare without regard to letter case, and
// none must not count as a colour.
constexpr std::string_view kGood =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- drawn for the reviewer -->
<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none">
  <title>reviewer</title>
  <desc>a half circle on a stem</desc>
  <g fill="#1d4ed8">
    <path d="M4 12 A8 8 0 0 1 20 12 M12 12 L12 20" fill="#1D4ED8"/>
  </g>
</svg>
)";

// Names of elements and attributes may be in any case.
constexpr std::string_view kAnyCase =
    R"(<SVG VIEWBOX="0 0 24 24"><G><Path D="M1 1 L2 2" Fill="#000"/></G></SVG>)";

// One svg wrapped around body, with a view box.
std::string Svg(const std::string& body, const std::string& attrs = R"( viewBox="0 0 24 24")") {
  // attrs replaces the default view box instead of adding to it, so a case that wants other root
  // attributes has to repeat viewBox, or the missing view box becomes a second reason to refuse.
  return R"(<svg xmlns="http://www.w3.org/2000/svg")" + attrs + ">" + body + "</svg>";
}

TEST(GlyphValidate, AcceptsAndRefusesWithOneSentence) {
  // An acceptable path to put beside the offending part, so that the refusal can only come from
  // that part.
  const std::string one = R"(<path d="M1 1 L2 2"/>)";
  struct Case {
    std::string name;
    std::string svg;
    std::string want;  // empty: accepted; else a prefix of the refusal
  };
  // Some cases also fix which check wins. The text with root <g> has a nested svg and no path, yet
  // must be refused for its root. The base64 case has the word only inside a comment, so comments
  // are searched too. Element names are reported in lower case (Circle becomes <circle>), while an
  // event handler is quoted as written (OnLoad).
  const std::vector<Case> cases = {
      {"declaration, comments, title, desc and g", std::string(kGood), ""},
      {"names in any case", std::string(kAnyCase), ""},
      {"several subpaths in one d", Svg(R"(<path d="M1 1 L2 2 M3 3 L4 4 Z"/>)"), ""},
      {"no fill at all", Svg(one), ""},
      {"none on svg and one colour on path", Svg(R"(<path fill="red" d="M1 1"/>)", R"( viewBox="0 0 24 24" fill="none")"),
       ""},
      {"base64 in a comment", Svg("<!-- not base64 -->" + one), "the SVG embeds base64 data — a glyph is a drawn path, never a raster"},
      {"root not svg", "<g><svg/></g>", "the document's root element is <g>, not <svg>"},
      {"script", Svg("<script>alert(1)</script>" + one), "the SVG contains a <script> element — scripts are never accepted"},
      {"image", Svg(R"(<image width="2"/>)" + one),
       "the SVG contains an <image> element — a glyph is a drawn path, never a raster"},
      {"circle draws", Svg(R"(<Circle r="2"/>)" + one),
       "the SVG draws with <circle> — the contract is exactly one <path> and nothing else drawn"},
      {"other element", Svg("<defs/>" + one), "the SVG contains a <defs> element the glyph contract does not allow"},
      {"xlink:href", Svg(R"(<path xmlns:xlink="http://www.w3.org/1999/xlink" xlink:href="#a" d="M1 1"/>)"),
       "the SVG references something by href — a glyph is self-contained"},
      {"event handler quoted as written", Svg(one, R"x( viewBox="0 0 24 24" OnLoad="x()")x"),
       "the SVG carries an event handler attribute (OnLoad) — scripts are never accepted"},
      {"style", Svg(R"(<path style="fill:red" d="M1 1"/>)"),
       "the SVG uses a style attribute — say the one color as a fill attribute instead"},
      {"paint server", Svg(R"x(<path fill="url(#g)" d="M1 1"/>)x"),
       "the fill references a paint server (url(…)) — one flat color only"},
      {"#fff and #ffffff are two colours", Svg(R"(<g fill="#fff"><path fill="#ffffff" d="M1 1"/></g>)"),
       "the SVG uses 2 fill colors — one flat color only"},
      {"two paths", Svg(one + one), "the SVG has 2 <path> elements — the contract is exactly one"},
      {"no path", Svg("<g/>"), "the SVG has no <path> element — the glyph IS one path"},
      {"blank d", Svg(R"(<path d="  "/>)"), "the <path> has no d attribute — there is nothing to draw"},
      {"blank view box", Svg(one, R"( viewBox="   ")"), "the <svg> has no viewBox — the app scales the glyph by it"},
      {"empty text", "", "no <svg> element"},
      {"only a comment", "<!-- nothing -->", "no <svg> element"},
      {"unclosed element", R"(<svg viewBox="0 0 24 24"><path d="M1 1"/>)", "the SVG does not parse: no element found"},
      {"nested second svg", Svg("<g><svg/></g>" + one), "more than one <svg> element — output exactly one"},
      {"second top-level svg", Svg(one) + Svg(one), "the SVG does not parse: junk after document element"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole sentence is compared, so new wording in Validate needs the same edit in the table.
    // The parse cases also depend on the XML reader's own phrases.
    EXPECT_EQ(Validate(c.svg), c.want);
  }
}

// The file holds readable path data: had its content landed in d, the text would have shown one
// path and a view box. Path reads the text by itself, so it is checked separately from Validate.
TEST(GlyphValidate, NeverFetchesAnExternalEntity) {
  testing::TempDir dir;
  testing::WriteFile(dir.Sub("secret.txt"), "M1 1 L2 2");
  const std::string svg = "<!DOCTYPE svg [<!ENTITY x SYSTEM \"file://" + dir.Sub("secret.txt") +
                          "\">]><svg viewBox=\"0 0 24 24\"><path d=\"&x;\"/></svg>";
  EXPECT_NE(Validate(svg), "");
  EXPECT_FALSE(Path(svg).ok);
}

TEST(GlyphPathOf, GivesDataAndViewBoxOfOnePathOnly) {
  const GlyphPath good = Path(kGood);
  EXPECT_TRUE(good.ok);
  EXPECT_EQ(good.d, "M4 12 A8 8 0 0 1 20 12 M12 12 L12 20");
  EXPECT_EQ(good.view_box, "0 0 24 24");
  EXPECT_EQ(Path(kAnyCase).d, "M1 1 L2 2");
  // Two paths, no path, no view box, and an svg that is never closed. In the last one both values
  // appear before the error, so it shows that values already gathered are dropped when the text
  // turns out not to parse.
  for (const std::string& bad : {Svg(R"(<path d="M1 1"/><path d="M2 2"/>)"), Svg("<g/>"),
                                 Svg(R"(<path d="M1 1"/>)", ""), std::string(R"(<svg viewBox="0 0 1 1"><path d="M1 1"/>)")}) {
    SCOPED_TRACE(bad);
    const GlyphPath p = Path(bad);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.d, "");
    EXPECT_EQ(p.view_box, "");
  }
}

TEST(GlyphPlaceholder, IsStableForTheNameWhateverItsCaseOrSpaces) {
  for (std::string_view name : {"reviewer", " Reviewer ", "REVIEWER"}) {
    SCOPED_TRACE(name);
    const PlaceholderGlyph g = Placeholder(name);
    // This is source 10 after one quarter turn, which takes (x, y) to (24 - y, x): the start (4,
    // 12) becomes (12, 4), the arc's end (20, 12) becomes (12, 20), and the stem's end (12, 20)
    // becomes (4, 12).
    EXPECT_EQ(g.d, "M12 4 A8 8 0 0 1 12 20 M12 12 L4 12");
    EXPECT_EQ(g.view_box, "0 0 24 24");
  }
  for (std::string_view blank : {"", "   ", "\t\n"}) {
    const PlaceholderGlyph g = Placeholder(blank);
    EXPECT_EQ(g.d, "");
    EXPECT_EQ(g.view_box, "");
  }
}

// A name's placeholder is its pick from the whole table of shapes and
// turns, asked once or again, and keeps pointing at the same text.
TEST(GlyphPlaceholder, EveryPickIsThePickFromTheWholeTable) {
  const auto shapes = internal::buildPlaceholderShapes();
  const auto n = static_cast<uint32_t>(shapes.size());
  std::set<std::pair<uint32_t, uint32_t>> picked;
  for (int i = 0; i < 2000; ++i) {
    const std::string name = "agent-" + std::to_string(i);
    SCOPED_TRACE(name);
    // These names are already lower case without outer spaces, so hashing them as they stand
    // matches what Placeholder hashes after its clean-up.
    const uint32_t h = internal::Fnv1a32(name);
    const PlaceholderGlyph first = Placeholder(name);
    // The remainder picks the shape and the quotient picks the turn. With 16 shapes, a hash of 90
    // gives shape 10 (90 % 16) and turn 1 (90 / 16 is 5, and 5 % 4 is 1).
    EXPECT_EQ(first.d, shapes[h % n][(h / n) % 4]);
    const PlaceholderGlyph again = Placeholder(name);
    // Compares addresses, not text: callers keep these views, so a repeated call must not build a
    // new string.
    EXPECT_EQ(again.d.data(), first.d.data());
    picked.emplace(h % n, (h / n) % 4);
  }
  EXPECT_EQ(picked.size(), 4 * shapes.size()) << "not every turn of every shape was asked";
}

TEST(GlyphPlaceholder, TurnZeroOfEveryShapeIsItsSource) {
  const auto shapes = internal::buildPlaceholderShapes();
  // A source that does not parse gets no entry in the table, which would shift the later ones, so
  // the sizes must agree before the indexes are compared.
  ASSERT_EQ(shapes.size(), placeholderSources.size());
  for (size_t i = 0; i < shapes.size(); ++i) {
    SCOPED_TRACE(i);
    // Holds only while each source is written just as the formatter writes it: single spaces and
    // the shortest decimals, 7.5 and not 7.50.
    EXPECT_EQ(shapes[i][0], placeholderSources[i]);
    // Four quarter turns come back to the start.
    EXPECT_EQ(formatGlyphPath(rotateGlyphPath(parseGlyphPath(shapes[i][3]))), shapes[i][0]);
  }
}

TEST(GlyphPath, ParsesOnlyTheFourAbsoluteCommands) {
  EXPECT_EQ(parseGlyphPath("M12,4 L4 12"),
            (std::vector<glyphSeg>{{'M', {12, 4}}, {'L', {4, 12}}}));
  EXPECT_EQ(parseGlyphPath("M1 2 Z").back(), (glyphSeg{'Z', {}}));
  // In turn: a relative command, a missing number, a number after Z, a second pair after one M, a
  // word for a number, an unsupported command, and an arc with six of its seven numbers.
  for (std::string_view bad : {"m1 2", "M1", "Z1", "M1 2 3 4", "M1 x", "C1 2 3 4 5 6", "A1 2 3 4 5 6"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(parseGlyphPath(bad).empty());
  }
  // Only the arc's end point turns.
  EXPECT_EQ(formatGlyphPath(rotateGlyphPath(parseGlyphPath("A8 6 30 1 0 20 4.5"))), "A8 6 30 1 0 19.5 20");
}

// Every accepted glyph of the tests and every placeholder turn must draw.
TEST(GlyphRender, AcceptedGlyphsAndAllPlaceholdersRender) {
  auto rsvg = LookPath("rsvg-convert", getenv("PATH") ? getenv("PATH") : "");
  if (!rsvg) {
    // On CI a missing renderer fails the test, since a skip there would go unnoticed; elsewhere it
    // only skips.
    if (getenv("CI") != nullptr) FAIL() << "rsvg-convert is missing: run scripts/install-deps";
    GTEST_SKIP() << "rsvg-convert is not installed";
  }
  testing::TempDir dir;
  std::vector<std::string> glyphs = {
      std::string(kGood),
      Svg(R"(<path fill="red" d="M1 1 L20 20 M3 3 L4 4 Z"/>)", R"( viewBox="0 0 24 24" fill="none")")};
  for (const auto& turns : internal::buildPlaceholderShapes()) {
    for (const std::string& d : turns) {
      glyphs.push_back(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path fill="#000" d=")" + d +
                       R"("/></svg>)");
    }
  }
  // Two written glyphs plus 16 shapes in 4 turns; adding a source changes this number.
  ASSERT_EQ(glyphs.size(), 2u + 64u);
  for (size_t i = 0; i < glyphs.size(); ++i) {
    SCOPED_TRACE(glyphs[i]);
    ASSERT_EQ(Validate(glyphs[i]), "");
    const std::string in = dir.Sub("g" + std::to_string(i) + ".svg");
    testing::WriteFile(in, glyphs[i]);
    const testing::ProgramResult r =
        testing::RunProgram({*rsvg, "-o", dir.Sub("g.png"), in}, {"PATH=/usr/bin:/bin", "HOME=" + dir.path()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
}

}  // namespace
}  // namespace kesh::agenticon
