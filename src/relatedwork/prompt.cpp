/*
 * Assembles the judge's prompt by appending to one string: embedded instructions, the new task's
 * block, a block per candidate, then the closing request. Titles and summaries are folded to one
 * line, while descriptions and acceptance texts keep their inner line breaks and are cut at a
 * limit. Marker runs in those four fields are replaced before the text goes between the block's
 * own markers.
 */
#include "relatedwork/prompt.h"

#include "base/strings.h"
#include "base/utf8.h"

namespace kesh::relatedwork {
namespace {

constexpr char kInstructionsFile[] = {
#include "relatedwork/judge_instructions.inc"
};

constexpr size_t kSentenceRunes = 240;
constexpr size_t kLongField = 1500;

std::string Folded(std::string_view s) { return Join(Fields(s), " "); }

}  // namespace

// The array is a bare character list without a closing zero, so the length has to come from
// sizeof.
std::string_view JudgeInstructions() {
  return std::string_view(kInstructionsFile, sizeof kInstructionsFile);
}

// Steps by whole decoded characters, so the cut falls between them: "éé" with n = 1 gives 2 bytes.
std::string_view firstRunes(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n && at < s.size(); ++i) at += DecodeRune(s.substr(at)).size;
  return s.substr(0, at);
}

std::string sentence(std::string_view s) {
  std::string out = Folded(s);
  if (RuneCount(out) > kSentenceRunes) {
    out.resize(firstRunes(out, kSentenceRunes).size());
    out += "…";
  }
  return out;
}

std::string defuse(std::string_view s) {
  return ReplaceAll(ReplaceAll(s, "<<<", "‹‹‹"), ">>>", "›››");
}

std::string oneLine(std::string_view s) { return defuse(Folded(s)); }

// The suffix comes on top of the limit: 1501 code points at limit 1500 become 1500 plus the 7 of "
// …(cut)".
std::string clipTo(std::string_view s, size_t limit) {
  std::string out = defuse(s);
  if (RuneCount(out) > limit) {
    out.resize(firstRunes(out, limit).size());
    out += " …(cut)";
  }
  return out;
}

void writeTask(std::string& out, std::string_view id, std::string_view title,
               std::string_view summary, std::string_view description,
               std::string_view acceptance) {
  out += "<<<TASK ";
  out += id;
  out += "\ntitle: " + oneLine(title) + "\n";
  if (!TrimSpace(summary).empty()) out += "summary: " + oneLine(summary) + "\n";
  if (std::string_view d = TrimSpace(description); !d.empty())
    out += "description: " + clipTo(d, kLongField) + "\n";
  if (std::string_view a = TrimSpace(acceptance); !a.empty())
    out += "acceptance: " + clipTo(a, kLongField) + "\n";
  out += "TASK ";
  out += id;
  out += ">>>\n";
}

std::string JudgeInput(const DraftText& draft, const std::vector<work::Candidate>& candidates) {
  std::string out(JudgeInstructions());
  out += "\n## The new task (quoted data)\n\n";
  writeTask(out, "NEW", draft.Title, draft.Summary, draft.Description, draft.Acceptance);
  out += "\n## The open items to compare it with (quoted data)\n";
  // The closing request asks for answers in this same order.
  for (const work::Candidate& c : candidates) {
    out += "\n";
    writeTask(out, c.Task.ID, c.Task.Title, c.Task.Summary, c.Task.Description,
              c.Task.Acceptance);
  }
  out += "\nAnswer now with the JSON object only, one entry per open item above, in the same "
         "order.\n";
  return out;
}

}  // namespace kesh::relatedwork
