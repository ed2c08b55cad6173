/*
 * Holds the vector and byte-by-byte marker searches to the result of a slow, plain one. Naive
 * supplies the expected bits, first for each literal at a range of offsets, then for random lines.
 * Whole masks are compared, so a false hit fails just as a miss does. A width the processor lacks
 * falls back to a narrower one, so there the wider rounds repeat a search already tested.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "claudetx/internal/line.h"

namespace kesh::claudetx::internal {
namespace {

// One literal may set several bits: "type":"user" also contains "user", so it yields kTypeUser and
// kUserValue. The "usEr" entry shows that the two bytes after "us" are free.
const std::pair<std::string_view, uint32_t> kLiterals[] = {
    {R"("assistant")", kAssistant},
    {R"("type":"summary")", kTypeSummary},
    {R"("type":"user")", kTypeUser},
    {R"("type":"assistant")", kTypeAssistant},
    {R"("away_summary")", kAwaySummary},
    {R"("ai-title")", kAITitle},
    {R"("agent-setting")", kAgentSetting},
    {R"("mcp__kesh__identify)", kIdentify},
    {R"("timestamp")", kTimestamp},
    {R"("toolUseResult")", kToolUseResult},
    {R"("answers")", kAnswers},
    {R"("questions")", kQuestions},
    {R"("tool_result")", kToolResult},
    {R"("isMeta":true)", kIsMetaTrue},
    {R"("agentId")", kAgentKey},
    {R"("AgentID")", kAgentKey},
    {R"("user")", kUserValue},
    {R"("usEr")", kUserValue},
    {R"(\u0061)", kEscapeU},
};

// The markers by plain search for each literal anywhere in the line, the
// key agentId in lower case, and the two shapes looked for everywhere.
uint32_t Naive(std::string_view line) {
  uint32_t out = 0;
  for (const auto& [lit, bit] : kLiterals) {
    if (line.find(lit) != std::string_view::npos) out |= bit;
  }
  std::string lower(line);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("\"agentid\"") != std::string::npos) out |= kAgentKey;
  if (line.find("\\u") != std::string_view::npos) out |= kEscapeU;
  // Adding 5 to k, rather than subtracting it from the size, keeps lines shorter than five bytes
  // from wrapping around. A line of six bytes is tested at k = 0 alone.
  for (size_t k = 0; k + 5 < line.size(); ++k) {
    if (line[k] == '"' && line[k + 1] == 'u' && line[k + 2] == 's' && line[k + 5] == '"') {
      out |= kUserValue;
    }
  }
  return out;
}

// Every marker at every offset around the wide and narrow blocks' edges,
// alone and cut short by the line's end, in filler of letters that begin
// markers (so near-misses are looked at too).
TEST(FindMarkers, EachMarkerAtEveryOffsetAndCutShort) {
  for (const auto& [lit, bit] : kLiterals) {
    // Offsets up to 140 run past two 64-byte blocks, so literals also straddle block edges. The
    // wide searches need 69 bytes left: 70 bytes of filler after the literal ensures they run,
    // while 0 puts the literal at the very end of the line.
    for (size_t at = 0; at <= 140; ++at) {
      for (size_t after : {size_t{0}, size_t{1}, size_t{7}, size_t{70}}) {
        std::string line(at, 'a');
        for (size_t k = 0; k < at; k += 3) line[k] = '"';
        line += lit;
        line.append(after, 't');
        SCOPED_TRACE(line);
        const std::string cut = line.substr(0, at + lit.size() - 1);
        for (int widest = 0; widest <= 2; ++widest) {
          EXPECT_EQ(FindMarkersUpTo(line, widest) & bit, bit) << widest;
          EXPECT_EQ(FindMarkersUpTo(line, widest), Naive(line)) << widest;
          EXPECT_EQ(FindMarkersUpTo(cut, widest), Naive(cut)) << widest;
        }
      }
    }
  }
}

// Random lines made of quotes, marker pieces and their first letters.
TEST(FindMarkers, RandomLinesMatchAPlainSearch) {
  // The fixed seed repeats the same lines on each run, so a failure can be reproduced.
  std::mt19937 rng(20261220);
  // Most words lack their opening quote, so a marker forms only when the right pieces meet. A
  // quote, "use", "x" and a quote also make the six-byte shape of kUserValue.
  const std::string_view pieces[] = {"\"",  "a",      "t",        "m",      "q",      "i",
                                     "x",   ":",      "\"type\":\"", "user\"", "assistant\"",
                                     "summary\"", "isMeta\":true", "timestamp\"", "answers\"",
                                     "questions\"", "tool_result\"", "toolUseResult\"",
                                     "ai-title\"", "away_summary\"", "agent-setting\"",
                                     "mcp__kesh__identify", "\\\"", " ", "agentId\"",
                                     "AGENTID", "gentId\"", "\\u0061", "user\"", "User\"",
                                     "use", "\\"};
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<size_t> count(0, 120);
  for (int round = 0; round < 20000; ++round) {
    std::string line;
    for (size_t n = count(rng); n > 0; --n) line += pieces[pick(rng)];
    SCOPED_TRACE(line);
    const uint32_t want = Naive(line);
    ASSERT_EQ(FindMarkers(line), want);
    // Width 2 is left out because FindMarkers above already uses it.
    for (int widest = 0; widest <= 1; ++widest) ASSERT_EQ(FindMarkersUpTo(line, widest), want) << widest;
  }
}

}  // namespace
}  // namespace kesh::claudetx::internal
