// The band under a strip on generated rasters: its size, scale and margin
// by width, its colour from the picture's paper, and the lettering's font,
// placement and clipping.
#include "strips/band.h"

#include <gtest/gtest.h>

#include <string>

namespace kesh::strips {
namespace {

Raster Filled(int w, int h, RGBA c) {
  Raster img(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) img.Set(x, y, c);
  }
  return img;
}

// The columns and rows holding ink, as [first, last].
struct Extent {
  int x0 = 1 << 30, x1 = -1, y0 = 1 << 30, y1 = -1;
};
Extent InkOf(const Raster& img, int from_y = 0) {
  Extent e;
  for (int y = from_y; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      if (img.At(x, y) != Ink) continue;
      e.x0 = std::min(e.x0, x);
      e.x1 = std::max(e.x1, x);
      e.y0 = std::min(e.y0, y);
      e.y1 = std::max(e.y1, y);
    }
  }
  return e;
}

TEST(Stamp, BandSizeScaleAndMarginByWidth) {
  struct Case {
    int w, h, band, scale, margin;
  };
  const Case cases[] = {{1536, 1024, 46, 3, 18}, {300, 200, 14, 1, 4}, {1000, 50, 30, 2, 12}};
  const RGBA paper{250, 250, 250, 255};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    const Raster out = Stamp(Filled(c.w, c.h, paper), "H", "H");
    ASSERT_EQ(out.width, c.w);
    ASSERT_EQ(out.height, c.h + c.band);
    EXPECT_EQ(out.At(c.w / 2, c.h + c.band - 1), paper);
    // "H" is 5 columns and 7 rows of dots: its ink measures the scale, and
    // its ends stand margin pixels inside each edge.
    const Extent e = InkOf(out);
    EXPECT_EQ(e.x0, c.margin);
    EXPECT_EQ(e.x1, c.w - c.margin - 1);
    EXPECT_EQ(e.y1 - e.y0 + 1, 7 * c.scale);
    EXPECT_EQ(e.y0, c.h + (c.band - 7 * c.scale) / 2);
  }
}

TEST(Stamp, EleventhCharacterEndsAtTheMargin) {
  const Raster out = Stamp(Filled(1536, 100, RGBA{255, 255, 255, 255}), "", "kesh.exampl");
  const Extent e = InkOf(out);
  // The last glyph, "l", has ink in its fourth column only: the text's box
  // (its fifth column included) ends at the margin.
  EXPECT_EQ(e.x1, 1536 - 18 - 1 - 3);
}

TEST(Stamp, BandColourFromThePicturesPaper) {
  Raster white = Filled(300, 100, RGBA{10, 10, 10, 255});
  for (int x = 0; x < 300; ++x) white.Set(x, 97, RGBA{255, 255, 255, 255});
  EXPECT_EQ(bandPaper(white), (RGBA{255, 255, 255, 255}));
  EXPECT_EQ(Stamp(white, "", "").At(150, 105), (RGBA{255, 255, 255, 255}));

  EXPECT_EQ(bandPaper(Filled(300, 100, RGBA{30, 40, 50, 255})), Paper);
  EXPECT_EQ(Paper, (RGBA{251, 248, 241, 255}));

  // The brightest of the samples, which spread from x 2 to x w - 3.
  Raster spots = Filled(300, 100, RGBA{20, 20, 20, 255});
  spots.Set(2, 97, RGBA{200, 190, 180, 255});
  spots.Set(297, 97, RGBA{210, 200, 190, 255});
  spots.Set(298, 97, RGBA{255, 255, 255, 255});  // not a sample
  EXPECT_EQ(bandPaper(spots), (RGBA{210, 200, 190, 255}));
  // A picture of two rows samples its top row.
  Raster thin = Filled(20, 2, RGBA{0, 0, 0, 255});
  thin.Set(2, 0, RGBA{180, 180, 180, 255});
  EXPECT_EQ(bandPaper(thin), (RGBA{180, 180, 180, 255}));
}

TEST(Stamp, MissingCharactersDrawTheQuestionMark) {
  const Rect clip{0, 0, 100, 20};
  Raster a = Filled(100, 20, Paper), b = Filled(100, 20, Paper), c = Filled(100, 20, Paper);
  letter(a, clip, "\u00e9\U0001F600\xff", 1, 1, 1);
  letter(b, clip, "???", 1, 1, 1);
  EXPECT_EQ(a.pix, b.pix);
  letter(c, clip, "\u00b7", 1, 1, 1);
  const Extent dot = InkOf(c);
  EXPECT_EQ(dot.x0, 3);
  EXPECT_EQ(dot.x1, 3);
  EXPECT_EQ(dot.y0, 4);
  EXPECT_EQ(dot.y1, 4);
}

TEST(Stamp, LongTextsStayInsideTheBand) {
  Raster pic(300, 60);
  for (size_t i = 0; i < pic.pix.size(); ++i) pic.pix[i] = static_cast<uint8_t>(i * 7 % 251);
  const std::string long_text(400, 'W');
  const Raster out = Stamp(pic, long_text, long_text + "gjpqy");
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 300; ++x) ASSERT_EQ(out.At(x, y), pic.At(x, y)) << x << "," << y;
  }
  const Extent e = InkOf(out, 60);
  EXPECT_GE(e.y0, 60);
  EXPECT_LE(e.y1, 60 + 14 - 1);
}

TEST(Font, TellingRowsAndCount) {
  EXPECT_EQ(glyphCount(), 96u);
  struct Case {
    char32_t r;
    Glyph rows;
  };
  const Case cases[] = {
      {U'A', {14, 17, 17, 31, 17, 17, 17, 0, 0}}, {U'g', {0, 0, 15, 17, 17, 17, 15, 1, 14}},
      {U'?', {14, 17, 1, 2, 4, 0, 4, 0, 0}},      {U'\u00b7', {0, 0, 0, 4, 0, 0, 0, 0, 0}},
      {U' ', {0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.r));
    const Glyph* g = glyphOf(c.r);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(*g, c.rows);
  }
  for (char32_t r = 32; r < 127; ++r) {
    SCOPED_TRACE(static_cast<uint32_t>(r));
    const Glyph* g = glyphOf(r);
    ASSERT_NE(g, nullptr);
    bool any = false;
    for (int row = 0; row < 9; ++row) {
      EXPECT_EQ((*g)[static_cast<size_t>(row)] & ~0x1F, 0);
      any = any || (*g)[static_cast<size_t>(row)] != 0;
      // Only the descending lower-case letters reach below row 6.
      if (row >= 7 && std::u32string_view(U"gjpqy").find(r) == std::u32string_view::npos) {
        EXPECT_EQ((*g)[static_cast<size_t>(row)], 0);
      }
    }
    EXPECT_EQ(any, r != U' ');
  }
  EXPECT_EQ(glyphOf(U'\u00e9'), nullptr);
  EXPECT_EQ(glyphOf(127), nullptr);
}

}  // namespace
}  // namespace kesh::strips
