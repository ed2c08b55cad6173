/*
 * Turns plan text into an ordered list of parts and works out which part a run's step records
 * point to. ParseBlock and ParseText cut out a body and leave the line grammar and the limits to
 * ParseBody. For a page, BlockAtLineStart finds the block, CutPageBlock bounds it, and
 * ParsePageBlock takes the bounded text together with its cut flag. InHand picks a record with
 * Newest and turns to KeyInText when that record names no part.
 */
#include "runplan/block.h"

#include <fmt/format.h>

#include <set>

#include "base/strings.h"

namespace kesh::runplan {

namespace {

Error PlanNotRead(std::string sentence) {
  return Wrap(Error(Code::kInvalidArgument, std::move(sentence)), "plan not read");
}

bool KeyByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

std::string_view TrimIndent(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// What the page scanner carries from one line to the next.
class QuoteScanner {
 public:
  // An open comment does not count, so a block inside "<!--" is still found.
  bool InCode() const { return fence_ != 0 || !element_.empty(); }

  // Takes one whole line. A fence and an element are never open together: a fence starts only
  // while no element is open, and inside a fence nothing but its closing run is looked for.
  void Feed(std::string_view raw) {
    std::string_view lead = TrimIndent(raw);
    if (fence_ != 0) {
      if (lead.size() >= 3 && lead[0] == fence_ && lead[1] == fence_ && lead[2] == fence_)
        fence_ = 0;
      return;
    }
    // Inside a comment or an element a fence marker is plain text, so a "```" line there must not
    // open a fence that hides a later block.
    if (!comment_ && element_.empty()) {
      if (HasPrefix(lead, "```")) {
        fence_ = '`';
        return;
      }
      if (HasPrefix(lead, "~~~")) {
        fence_ = '~';
        return;
      }
    }
    const std::string line = ToLower(raw);
    const std::string_view s = line;
    size_t i = 0;
    while (i < s.size()) {
      if (comment_) {
        size_t end = s.find("-->", i);
        if (end == std::string_view::npos) return;
        comment_ = false;
        i = end + 3;
      } else if (!element_.empty()) {
        const std::string close = "</" + element_ + ">";
        size_t end = s.find(close, i);
        if (end == std::string_view::npos) return;
        element_.clear();
        i = end + close.size();
      } else if (s.substr(i, 4) == "<!--") {
        comment_ = true;
        i += 4;
      } else if (s[i] == '`') {
        // A span ends at the next run of the same length: in "``a ` <pre``" n is 2, the lone
        // backtick is passed over and "<pre" is skipped. Without a closing run only the backticks
        // are skipped, so a "<pre>" after them still opens.
        size_t n = 0;
        while (i + n < s.size() && s[i + n] == '`') ++n;
        size_t end = s.find(std::string(n, '`'), i + n);
        i = end == std::string_view::npos ? i + n : end + n;
      } else if (OpensElement(s, i, "pre") || OpensElement(s, i, "code")) {
        element_ = s[i + 1] == 'p' ? "pre" : "code";
        i += 1 + element_.size();
      } else {
        ++i;
      }
    }
  }

 private:
  // The byte after the name must end it, or "<preview>" would open "pre". The end of the line
  // counts as well, for a tag whose attributes follow on the next line.
  static bool OpensElement(std::string_view s, size_t i, std::string_view name) {
    if (s[i] != '<' || s.substr(i + 1, name.size()) != name) return false;
    size_t after = i + 1 + name.size();
    if (after == s.size()) return true;
    char c = s[after];
    return c == '>' || c == ' ' || c == '\t' || c == '/';
  }

  char fence_ = 0;
  std::string element_;
  bool comment_ = false;
};

bool ReadsAsInteger(std::string_view w) {
  if (!w.empty() && (w[0] == '+' || w[0] == '-')) w.remove_prefix(1);
  if (w.empty()) return false;
  for (char c : w)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

Status CheckKey(std::string_view key) {
  if (key.size() > kMaxKeyBytes)
    return Fail(Code::kInvalidArgument,
                fmt::format("key {} is longer than {} characters", key, kMaxKeyBytes));
  // Any byte outside ASCII belongs to a character other than the allowed ones.
  for (unsigned char c : key)
    if (!KeyByte(c))
      return Fail(Code::kInvalidArgument,
                  fmt::format("key {} has a character other than letters, digits, . - _", key));
  return Ok();
}

Result<Plan> ParseBody(std::string_view body) {
  Plan plan;
  std::set<std::string, std::less<>> seen;
  for (const std::string& raw : Split(body, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    size_t cut = line.find_first_of(" \t");
    std::string_view key = line.substr(0, cut);
    std::string_view title = cut == std::string_view::npos ? "" : TrimSpace(line.substr(cut));
    // Key and duplicate checks come before the count, so a faulty 41st line is reported for its
    // key, not for the number of parts.
    if (Status ok = CheckKey(key); !ok) return Fail(Wrap(ok.error(), "plan not read"));
    if (seen.contains(key)) return Fail(PlanNotRead(fmt::format("duplicate key {}", key)));
    seen.emplace(key);
    plan.Parts.push_back(Part{std::string(key), std::string(title)});
    // Tested after the push: the 40th part leaves the size at 40 and passes, the 41st makes it 41
    // and fails.
    if (plan.Parts.size() > kMaxParts)
      return Fail(PlanNotRead(fmt::format("more than {} parts", kMaxParts)));
  }
  if (plan.Parts.empty()) return Fail(PlanNotRead("no parts"));
  return plan;
}

Result<Plan> ParseBlock(std::string_view text) {
  size_t open = text.find(kOpenTag);
  if (open == std::string_view::npos) return Fail(Error(ErrNoBlock));
  size_t start = open + kOpenTag.size();
  // Searched from behind the opening tag, so a closing tag earlier in the text is ignored and a
  // second block is never read.
  size_t close = text.find(kCloseTag, start);
  if (close == std::string_view::npos)
    return Fail(PlanNotRead("the block has no </kesh-plan>"));
  return ParseBody(text.substr(start, close - start));
}

Result<Plan> ParseText(std::string_view text) {
  if (Contains(text, kOpenTag)) return ParseBlock(text);
  return ParseBody(text);
}

PageBlock BlockAtLineStart(std::string_view page) {
  if (HasPrefix(page, "\xEF\xBB\xBF")) page.remove_prefix(3);
  std::vector<std::string> lines = Split(page, "\n");
  QuoteScanner scanner;
  size_t open = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    // Tested before the line is fed, so InCode describes the lines above it. Lines from the
    // opening tag on are not fed at all.
    if (TrimSpace(lines[i]) == kOpenTag && !scanner.InCode()) {
      open = i;
      break;
    }
    scanner.Feed(lines[i]);
  }
  if (open == lines.size()) return {};
  PageBlock out{std::string(kOpenTag), true};
  for (size_t i = open + 1; i < lines.size(); ++i) {
    out.text += '\n';
    out.text += lines[i];
    if (HasPrefix(TrimSpace(lines[i]), kCloseTag)) break;
  }
  return out;
}

CutBlock CutPageBlock(std::string_view text) {
  if (text.size() <= kPageBlockBytes) return {text, false};
  std::string_view head = text.substr(0, kPageBlockBytes);
  size_t nl = head.rfind('\n');
  if (nl != std::string_view::npos) return {text.substr(0, nl + 1), true};
  // Reading text[cut] is in range because the text is longer than the bound. That byte is the
  // first one left out; while it is a UTF-8 continuation byte (10xxxxxx) the cut would split a
  // character, so it moves back.
  size_t cut = kPageBlockBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return {text.substr(0, cut), true};
}

Result<Plan> ParsePageBlock(std::string_view text, bool cut) {
  if (cut) return Fail(PlanNotRead(fmt::format("the block is longer than {} KiB", kPageBlockBytes / 1024)));
  return ParseBlock(text);
}

bool Declared(const Error* brief_failure, const Steps& steps) {
  // Any failure other than a missing block means the brief did hold an opening tag or body, so a
  // malformed plan still counts as declared.
  if (brief_failure == nullptr || !Is(*brief_failure, ErrNoBlock)) return true;
  for (const outputs::StepRecord* s : steps)
    if (s != nullptr && s->Plan.has_value()) return true;
  return false;
}

int Newest(const Steps& steps, const std::function<bool(const outputs::StepRecord&)>& keep) {
  int best = -1;
  for (size_t i = 0; i < steps.size(); ++i) {
    const outputs::StepRecord* s = steps[i];
    if (s == nullptr || !keep(*s)) continue;
    if (best < 0 || s->At >= steps[best]->At) best = static_cast<int>(i);
  }
  return best;
}

Hand InHand(const Steps& steps, const std::vector<Part>& parts) {
  // Records with neither part nor text are passed over. One with text is final: if its words name
  // no part, the answer is none and older records are not consulted.
  int i = Newest(steps, [](const outputs::StepRecord& s) { return !s.Part.empty() || !s.Text.empty(); });
  if (i < 0) return {};
  const outputs::StepRecord& s = *steps[i];
  if (!s.Part.empty()) return {s.Part, s.At};
  std::string key = KeyInText(s.Text, parts);
  if (key.empty()) return {};
  return {std::move(key), s.At};
}

std::string KeyInText(std::string_view text, const std::vector<Part>& parts) {
  auto match = [&](std::string_view w) -> const std::string* {
    if (w.empty() || ReadsAsInteger(w)) return nullptr;
    for (const Part& p : parts)
      if (p.Key == w) return &p.Key;
    return nullptr;
  };
  const std::string* found = nullptr;
  for (const std::string& word : Fields(text)) {
    // The word is tried whole before it is trimmed, because a key may itself begin or end with a
    // dot. "v.1." fails whole and then matches the key "v.1".
    const std::string* key = match(word);
    if (key == nullptr) key = match(Trim(word, ".,;:()[]\"'`"));
    if (key == nullptr) continue;
    if (found != nullptr && *found != *key) return "";
    found = key;
  }
  return found == nullptr ? "" : *found;
}

PartLine ParsePartLine(std::string_view value) {
  std::vector<std::string> f = Fields(value);
  if (f.empty()) return {};
  return {f[0], f.size() > 1 && EqualFold(f[1], "wip")};
}

}  // namespace kesh::runplan
