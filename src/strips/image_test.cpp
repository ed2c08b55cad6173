// Pictures through the real codecs: PNG and JPEG made by ImageMagick are
// decoded, the kept strip's JPEG reads back in ImageMagick at its size, and
// cut, foreign or oversized files are refused as errors.
#include "strips/image.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::strips {
namespace {

using kesh::testing::ReadFile;
using kesh::testing::RunProgram;
using kesh::testing::WriteFile;

std::string Magick(const std::vector<std::string>& argv) {
  kesh::testing::ProgramResult r = RunProgram(argv, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

TEST(Image, DecodesPNGAndJPEG) {
  kesh::testing::TempDir dir;
  // Left half red, right half blue, a fully transparent strip on a PNG.
  Magick({"convert", "-size", "40x20", "xc:red", "(", "-size", "40x20", "xc:blue", ")", "+append",
          dir.Sub("p.png")});
  Magick({"convert", "-size", "80x20", "xc:red", "-quality", "95", dir.Sub("p.jpg")});
  Magick({"convert", "-size", "4x2", "xc:none", "PNG32:" + dir.Sub("clear.png")});

  Result<Raster> png = DecodePicture(ReadFile(dir.Sub("p.png")));
  ASSERT_TRUE(png) << png.error().text();
  EXPECT_EQ(png->width, 80);
  EXPECT_EQ(png->height, 20);
  EXPECT_EQ(png->At(5, 5), (RGBA{255, 0, 0, 255}));
  EXPECT_EQ(png->At(75, 15), (RGBA{0, 0, 255, 255}));

  Result<Raster> jpg = DecodePicture(ReadFile(dir.Sub("p.jpg")));
  ASSERT_TRUE(jpg) << jpg.error().text();
  EXPECT_EQ(jpg->width, 80);
  EXPECT_GT(jpg->At(40, 10).r, 240);
  EXPECT_LT(jpg->At(40, 10).b, 16);
  EXPECT_EQ(jpg->At(40, 10).a, 255);

  Result<Raster> clear = DecodePicture(ReadFile(dir.Sub("clear.png")));
  ASSERT_TRUE(clear) << clear.error().text();
  EXPECT_EQ(clear->At(1, 1), (RGBA{0, 0, 0, 0}));
}

TEST(Image, EncodedJPEGReadsBackAtItsSize) {
  kesh::testing::TempDir dir;
  Raster img(300, 170);
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) img.Set(x, y, RGBA{static_cast<uint8_t>(x % 256), 128, 40, 255});
  }
  Result<std::string> jpg = EncodeJPEG(img, 90);
  ASSERT_TRUE(jpg) << jpg.error().text();
  WriteFile(dir.Sub("out.jpg"), *jpg);
  EXPECT_EQ(Magick({"identify", "-format", "%m %w %h %Q", dir.Sub("out.jpg")}), "JPEG 300 170 90");
  Result<Raster> back = DecodePicture(*jpg);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_NEAR(back->At(100, 50).r, 100, 6);
  EXPECT_NEAR(back->At(100, 50).g, 128, 6);

  EXPECT_FALSE(EncodeJPEG(Raster(), 90));
}

TEST(Image, BadPicturesAreErrors) {
  kesh::testing::TempDir dir;
  Magick({"convert", "-size", "64x64", "plasma:", dir.Sub("big.png")});
  Magick({"convert", "-size", "64x64", "plasma:", "-quality", "90", dir.Sub("big.jpg")});
  const std::string png = ReadFile(dir.Sub("big.png"));
  const std::string jpg = ReadFile(dir.Sub("big.jpg"));
  ASSERT_GT(png.size(), 200u);
  ASSERT_GT(jpg.size(), 200u);
  // Every cut of a picture is refused, never filled in.
  for (size_t cut : {size_t{0}, size_t{4}, size_t{9}, size_t{33}, png.size() / 2, png.size() - 13}) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(DecodePicture(png.substr(0, cut)));
  }
  for (size_t cut : {size_t{3}, size_t{20}, jpg.size() / 3, jpg.size() - 2}) {
    SCOPED_TRACE(cut);
    Result<Raster> r = DecodePicture(jpg.substr(0, cut));
    ASSERT_FALSE(r);
  }
  Result<Raster> text = DecodePicture("GIF89a not a picture we read");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "image: unknown format");

  // A header claiming 9000 × 10 is refused before anything is allocated.
  Magick({"convert", "-size", "9000x10", "xc:white", dir.Sub("wide.png")});
  Result<Raster> wide = DecodePicture(ReadFile(dir.Sub("wide.png")));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().text(), "the picture is 9000 × 10 pixels, larger than 8192 a side");
}

}  // namespace
}  // namespace kesh::strips
