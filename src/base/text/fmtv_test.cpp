#include "base/text/fmtv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kesh {
namespace {

TEST(FormatV, ScalarsAsGoPrintsThem) {
  EXPECT_EQ(FormatV(true), "true");
  EXPECT_EQ(FormatV(false), "false");
  EXPECT_EQ(FormatV(42), "42");
  EXPECT_EQ(FormatV(int64_t{-7}), "-7");
  EXPECT_EQ(FormatV(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(FormatV(1e6), "1e+06");
  EXPECT_EQ(FormatV(0.5), "0.5");
  EXPECT_EQ(FormatV(100.0), "100");
  EXPECT_EQ(FormatV(0.1f), "0.1");
  EXPECT_EQ(FormatV(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatV("text"), "text");
  EXPECT_EQ(FormatV(std::string("s")), "s");
  EXPECT_EQ(FormatV(std::string_view("v")), "v");
  EXPECT_EQ(FormatV(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatV(Duration(0)), "0s");
  EXPECT_EQ(FormatV(Error("store: closed")), "store: closed");
}

TEST(FormatV, SequencesAndMaps) {
  EXPECT_EQ(FormatV(std::vector<int>{}), "[]");
  EXPECT_EQ(FormatV(std::vector<int>{1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(FormatV(std::vector<std::string>{"a", "b c"}), "[a b c]");
  EXPECT_EQ(FormatV(std::vector<std::vector<int>>{{1, 2}, {3}}), "[[1 2] [3]]");
  EXPECT_EQ(FormatV(std::vector<bool>{true, false}), "[true false]");
  EXPECT_EQ(FormatV(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  EXPECT_EQ(FormatV(std::map<std::string, int>{}), "map[]");
  EXPECT_EQ(FormatV(std::unordered_map<int, std::string>{{10, "y"}, {2, "x"}, {-1, "z"}}),
            "map[-1:z 2:x 10:y]");
  EXPECT_EQ(FormatV(std::map<std::string, std::vector<double>>{{"k", {0.25, 1e21}}}),
            "map[k:[0.25 1e+21]]");
}

}  // namespace
}  // namespace kesh
