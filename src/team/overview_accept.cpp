/*
 * Runs the trimmed text through shape checks and then the guard; the first check that fails
 * supplies the error's sentence. The empty check must stay first, because the later look at the
 * last byte needs one to exist.
 */
#include "team/overview_accept.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "team/guard.h"

namespace kesh::team {
namespace {

bool endsSentenceMark(char c) { return c == '.' || c == '!' || c == '?'; }

Error overviewRefused(std::string sentence) { return Error(Code::kInvalidArgument, std::move(sentence)); }

}  // namespace

int64_t sentenceCount(std::string_view text) {
  // The marks are ASCII, so a byte scan sees the same runs as a rune scan.
  int64_t n = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (!endsSentenceMark(text[i])) {
      ++i;
      continue;
    }
    while (i < text.size() && endsSentenceMark(text[i])) ++i;
    // A run counts once, and only before a space or the end: "v1.2 works... Yes!" gives 2, as the
    // dot in "1.2" is followed by a digit. An abbreviation such as "e.g. " counts as a sentence.
    if (i == text.size() || text[i] == ' ') ++n;
  }
  return n;
}

Result<std::string> AcceptOverview(std::string_view answer) {
  const std::string_view t = TrimSpace(answer);
  if (t.empty()) return Fail(overviewRefused("the runtime answered with nothing"));
  if (t.find_first_of("\n\r") != std::string_view::npos) {
    return Fail(overviewRefused(
        "the runtime answered with more than one line, so it is not the paragraph that was asked "
        "for"));
  }
  // Bytes, not characters: 600 passes, 601 is refused, and accented letters use the cap up faster.
  if (static_cast<int64_t>(t.size()) > kMaxOverviewBytes) {
    return Fail(overviewRefused(fmt::format(
        "the runtime answered with {} bytes, and the cap is {} — an overview is never clipped "
        "to fit",
        t.size(), kMaxOverviewBytes)));
  }
  for (std::string_view lead : {"-", "*", "#", ">", "\u2022", "\u2013", "\u2014"}) {
    if (t.starts_with(lead)) {
      return Fail(overviewRefused("the runtime answered with a list or a heading rather than a paragraph"));
    }
  }
  if (!endsSentenceMark(t.back())) {
    return Fail(overviewRefused(
        "the runtime's answer does not end a sentence, so it is a fragment rather than a "
        "paragraph"));
  }
  const int64_t n = sentenceCount(t);
  if (n == 0 || n > kMaxOverviewSentences) {
    return Fail(overviewRefused(fmt::format("the runtime answered with {} sentences, and the cap is {}", n,
                                    kMaxOverviewSentences)));
  }
  if (const inspectAnswer a = inspectAt(t, kOverviewLimit); a.fault != textFault::kNone) {
    // The guard's why continues this sentence, so it must read as its ending.
    return Fail(overviewRefused("the runtime's answer " + a.why));
  }
  return std::string(t);
}

}  // namespace kesh::team
