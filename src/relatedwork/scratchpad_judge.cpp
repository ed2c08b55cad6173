/*
 * Sends one message about a remembered item to a model under a fixed prompt and schema, and turns
 * the reply into a verdict or an error that wraps ErrUnjudged. JudgeScratchpad fills in the runner
 * and timeout, calls ask, and hands the reply to ParseScratchpad, which strips a fence, scans for
 * exactly one object, decodes it by type, checks the values and finally repairs them against the
 * candidate and its nearest items. Malformed replies fail, while a misplaced task or keeper is
 * dropped, noted and paid for with low confidence. The facts passed in must be those the message
 * was built from.
 */
#include "relatedwork/scratchpad_judge.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/hash.h"
#include "base/json.h"
#include "base/json_lex.h"
#include "base/json_record.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "runtimes/authoring.h"

namespace kesh::relatedwork {
namespace {

// The array's length comes from the included bytes, so scratchpadInstructions takes it with sizeof
// and does not look for a closing NUL.
constexpr char kScratchpadInstructionsFile[] = {
#include "relatedwork/scratchpad_instructions.inc"
};

// ParseScratchpad checks the answer again and does not lean on this schema. The kinds listed here
// are repeated in its kKinds, so a kind added only here would be refused there. An empty task is
// allowed because only a withdrawal carries one.
constexpr std::string_view kSchema =
    R"({"type":"object","properties":{"kind":{"type":"string","enum":["promise","withdrawal","by_hand","accepted","deferred","none"]},"task":{"type":"string","pattern":"^$|^T-[0-9]+$"},"kept_by":{"type":"string"},"acts":{"type":"string","enum":["person","assistant",""]},"confidence":{"type":"string","enum":["high","low"]},"worth":{"type":"boolean"},"sentence":{"type":"string"}},"required":["kind","task","kept_by","acts","confidence","worth","sentence"],"additionalProperties":false})";

// Counted in characters, not bytes, so accented text gets the same room as plain ASCII.
constexpr size_t kSentenceMax = 300;

// Matched as whole words in lower case with straight apostrophes, so an entry with a capital or a
// curly apostrophe would never match.
const std::vector<std::string_view> kFilingPhrases = {
    "not filed", "never filed", "unfiled",    "untracked", "not tracked",
    "isn't tracked", "no task", "no ticket", "no issue",  "is tracked",
    "tracked in", "tracked by", "was filed", "filed as"};
// A noun from this set counts only with a verb from kFilingVerbs at most four words away. "no one"
// is the one entry of two words and needs the joining done in scratchSaysWhatWasFiled.
const std::set<std::string, std::less<>> kFilingNouns = {
    "task", "tasks", "ticket", "tickets", "issue", "issues", "nothing", "nobody", "no one"};
const std::set<std::string, std::less<>> kFilingVerbs = {
    "file", "filed", "track", "tracks", "tracked", "tracking", "cover", "covers", "covered",
    "exist", "exists"};

// Wrapping ErrUnjudged lets callers test for it with Is, whatever the code or reason.
Error Unjudged(Code code, const std::string& reason) {
  return WrapAll(code, "unjudged: " + reason, {Error(ErrUnjudged)});
}
Result<ScratchpadVerdict> ReadFail(const std::string& reason) {
  return Fail(Unjudged(Code::kInvalidArgument, reason));
}

// The position after the value that starts at i (not checked; Scan checks it).
size_t ValueEnd(std::string_view s, size_t i) {
  // Returns i itself at the end of the text or on a delimiter, so the value in {"a":} comes out
  // empty and CheckValue refuses it.
  if (i >= s.size()) return i;
  if (s[i] == '"') return json::StringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Braces and brackets share one depth count, so a mismatched pair such as [} still ends the
    // value here. CheckValue then parses the slice and rejects it.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      // Strings are skipped whole, or a brace inside one, as in {"a":"}"}, would upset the depth.
      if (c == '"') {
        i = json::StringEnd(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < s.size() && !json::IsSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// Carries only the reader's own wording. ParseScratchpad puts that text into an error made by
// ReadFail, which is where ErrUnjudged is added.
Error ReaderError(std::string text) { return Error(Code::kInvalidArgument, std::move(text)); }

// Validates by compacting into a string that is thrown away; only the status matters. The empty
// case is answered first, with the message for text that stops too early.
Status CheckValue(std::string_view v) {
  if (v.empty()) return Fail(ReaderError("unexpected end of JSON input"));
  std::string compact;
  return json::Compact(compact, v);
}

// What the answer record reads: every key optional, so that a missing key
// is told from an empty one.
struct AnswerRecord {
  std::optional<std::string> kind, task, kept_by, acts, confidence, sentence;
  std::optional<bool> worth;
};

Result<AnswerRecord> DecodeAnswer(std::string_view object) {
  Result<json::Document> parsed = json::Document::Parse(object);
  if (!parsed) return Fail(ReaderError(parsed.error().text()));
  const json::Document& doc = *parsed;
  // The type and field names in these messages are plain text that the tests compare word for
  // word; no type called scratchAnswer exists here.
  if (!doc.root().IsObject())
    return Fail(ReaderError(fmt::format(
        "json: cannot unmarshal {} into Go value of type scratchAnswer", doc.root().KindName())));
  // The first fault in text order is the one told, as the JSON reader does;
  // every value's raw text lies in the document's one source, so its
  // position gives that order.
  std::vector<std::pair<std::string_view, json::Value>> members;
  doc.root().ForEachMember([&](std::string_view key, json::Value value) {
    members.emplace_back(key, value);
    return true;
  });
  std::sort(members.begin(), members.end(), [](const auto& x, const auto& y) {
    return x.second.RawText().data() < y.second.RawText().data();
  });
  AnswerRecord out;
  static const char* const kKeys[] = {"kind", "task", "kept_by", "acts", "confidence", "worth",
                                      "sentence"};
  for (const auto& [key, value] : members) {
    const char* name = nullptr;
    // An exact match is tried first, then one that ignores case, so "KIND" is read as kind.
    // scratchOneObject compares keys exactly, so both spellings can arrive together; the one later
    // in the text then wins, as members are in text order.
    for (const char* k : kKeys)
      if (key == k) name = k;
    if (!name)
      for (const char* k : kKeys)
        if (EqualFold(key, k)) name = k;
    if (!name) return Fail(ReaderError("json: unknown field " + Quote(key)));
    const std::string_view n = name;
    const std::string_view want = n == "worth" ? "bool" : "string";
    // A null leaves the field unset, as if the key were absent. ParseScratchpad therefore reports
    // "worth":null as left out, while a null acts reads as empty.
    if (value.IsNull()) continue;
    if (value.KindName() != want)
      return Fail(ReaderError(
          fmt::format("json: cannot unmarshal {} into Go struct field scratchAnswer.{} of type {}",
                      value.KindName(), name, want)));
    // The kind was compared with want just above, so Bool here and String below have a value to
    // give.
    if (n == "worth") {
      out.worth = *value.Bool();
      continue;
    }
    std::string text(*value.String());
    if (n == "kind") out.kind = text;
    if (n == "task") out.task = text;
    if (n == "kept_by") out.kept_by = text;
    if (n == "acts") out.acts = text;
    if (n == "confidence") out.confidence = text;
    if (n == "sentence") out.sentence = text;
  }
  return out;
}

// Decodes whole characters because the byte 0x85 alone proves nothing: it also ends the UTF-8 form
// of U+00C5, which is C3 85.
bool HasLineBreak(std::string_view s) {
  for (size_t at = 0; at < s.size();) {
    DecodedRune r = DecodeRune(s.substr(at));
    if (r.rune == '\n' || r.rune == '\r' || r.rune == 0x85 || r.rune == 0x2028 || r.rune == 0x2029)
      return true;
    at += r.size;
  }
  return false;
}

// "012" gives "12", and "000" gives "0", not an empty string, so a ref always keeps a digit.
std::string DropLeadingZeros(std::string_view digits) {
  size_t at = digits.find_first_not_of('0');
  return at == std::string_view::npos ? "0" : std::string(digits.substr(at));
}

bool Listed(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

std::string_view scratchpadInstructions() {
  return std::string_view(kScratchpadInstructionsFile, sizeof kScratchpadInstructionsFile);
}

const std::string& scratchpadInstructionsVersion() {
  // Computed on the first call and kept, so the returned reference stays valid for later callers.
  // Twelve hex digits stand for six bytes of the digest.
  static const std::string version = Sha256Hex(scratchpadInstructions()).substr(0, 12);
  return version;
}

std::string_view scratchpadSchema() { return kSchema; }

std::string ScratchpadPromptKey(std::string_view message) {
  std::string key(scratchpadInstructions());
  // Added as a single char, because appending the literal "\0" would add nothing. The NUL marks
  // where the instructions stop and the message starts.
  key += '\0';
  key += message;
  return key;
}

// The newlines on both sides of the pattern limit the change to a whole line, so the same words
// inside a longer line stay. Messages that differ only in those lines get one key, and work
// starting on a nearby task does not make the item look new.
std::string ScratchpadHashKey(std::string_view message) {
  return ScratchpadPromptKey(
      ReplaceAll(message, "\nbeing worked on now: yes\n", "\nbeing worked on now: no\n"));
}

// Cleans the text and evens out its hyphens before matching, so "t-007" written with a
// non-breaking hyphen comes out as "T-7". Both sides of the comparison in scratchSentence go
// through here, which makes differently written refs equal. Repeated refs are kept.
std::vector<std::string> scratchRefs(std::string_view text) {
  std::string clean = scratchHyphens(scratchClean(text));
  re2::StringPiece rest(clean);
  std::string task, pr;
  std::vector<std::string> refs;
  while (RE2::FindAndConsume(&rest, scratchRefPattern(), &task, &pr)) {
    // Each match fills one of the two groups: task digits or pull-request digits.
    if (!task.empty())
      refs.push_back("T-" + DropLeadingZeros(task));
    else
      refs.push_back("#" + DropLeadingZeros(pr));
  }
  return refs;
}

bool scratchSaysWhatWasFiled(std::string_view text) {
  std::string lower = ToLower(ReplaceAll(text, "’", "'"));
  std::vector<std::string> words;
  std::string word;
  // Runs one step past the end, where a made-up space flushes the last word. Without it a text
  // ending in "not filed" would lose "filed".
  for (size_t at = 0; at <= lower.size();) {
    DecodedRune r = at < lower.size() ? DecodeRune(std::string_view(lower).substr(at))
                                      : DecodedRune{U' ', 1};
    if (IsLetter(r.rune) || IsDigit(r.rune) || r.rune == '\'') {
      word.append(lower, at, r.size);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
    at += r.size;
  }
  // The spaces at both ends let a phrase match at the start or end of the text, and the spaces
  // around each phrase stop "no task" from matching inside "no tasks".
  std::string joined = " " + Join(words, " ") + " ";
  for (std::string_view phrase : kFilingPhrases)
    if (joined.find(" " + std::string(phrase) + " ") != std::string::npos) return true;
  // Joins "no one" into one token so that it can be looked up as a noun and takes one place in the
  // window. An underscore can come only from here, since the words above hold letters, digits and
  // apostrophes.
  std::vector<std::string> marked = Fields(ReplaceAll(joined, " no one ", " no_one "));
  for (size_t i = 0; i < marked.size(); ++i) {
    if (!kFilingNouns.contains(ReplaceAll(marked[i], "_", " "))) continue;
    // Looks four words to either side, cut off at the ends. In "No one has covered the retry" the
    // noun is word 0 and "covered" is word 2, so the text counts as speaking of filing.
    size_t from = i >= 4 ? i - 4 : 0, to = std::min(marked.size() - 1, i + 4);
    for (size_t j = from; j <= to; ++j)
      if (j != i && kFilingVerbs.contains(marked[j])) return true;
  }
  return false;
}

// The checks run from cheap to costly and the first failure gives the reason. An empty sentence is
// no fault, so both fields come back empty. A kept sentence is trimmed but otherwise returned as
// written, with its refs not normalised.
KeptSentence scratchSentence(std::string_view sentence, const std::function<std::string()>& sent) {
  std::string s(TrimSpace(sentence));
  if (s.empty()) return {};
  if (HasLineBreak(s)) return {"", "the sentence has a line break"};
  if (RuneCount(s) > kSentenceMax)
    return {"", fmt::format("the sentence is longer than {} characters", kSentenceMax)};
  if (scratchSaysWhatWasFiled(s)) return {"", "the sentence says whether a task exists or was filed"};
  std::vector<std::string> named = scratchRefs(s);
  if (!named.empty()) {
    std::vector<std::string> shown = scratchRefs(sent());
    for (const std::string& ref : named)
      if (!Listed(shown, ref)) return {"", "the sentence names " + ref + ", which was not sent"};
  }
  return {s, ""};
}

// Strips the fence only when the whole shape fits; otherwise the text goes back untouched and the
// leading backticks make ParseScratchpad refuse it. Text before or after the fence also prevents
// stripping, so the caller trims first.
std::string scratchUnfence(std::string_view text) {
  std::string same(text);
  if (text.size() < 3 || !text.starts_with("```")) return same;
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return same;
  std::string_view lang = TrimSpace(text.substr(3, nl - 3));
  if (!lang.empty() && lang != "json") return same;
  std::string_view rest = text.substr(nl + 1);
  if (!rest.ends_with("```")) return same;
  std::string_view body = rest.substr(0, rest.size() - 3);
  // The closing mark may be indented, but a newline must come before it. An answer whose last
  // brace shares a line with the mark stays fenced.
  if (!TrimRight(body, " \t\r").ends_with('\n')) return same;
  return std::string(TrimSpace(body));
}

// Walks the top level by hand to catch what a lenient parser could let through: a repeated key and
// text after the object. Only top-level keys are compared; nested values are checked for syntax
// alone.
Status scratchOneObject(std::string_view text) {
  size_t i = json::SkipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return Fail(ReaderError("no object"));
  i = json::SkipSpace(text, i + 1);
  std::set<std::string> keys;
  if (i < text.size() && text[i] == '}') {
    ++i;
  } else {
    for (;;) {
      i = json::SkipSpace(text, i);
      if (i >= text.size()) return Fail(ReaderError("unexpected end of JSON input"));
      // This also catches a trailing comma: after {"a":1, the next character is a closing brace,
      // not a quote.
      if (text[i] != '"') return Fail(ReaderError("a key that is not a string"));
      size_t end = json::StringEnd(text, i);
      if (end == std::string_view::npos) return Fail(ReaderError("unexpected end of JSON input"));
      std::string_view raw = text.substr(i, end - i);
      KESH_TRY(CheckValue(raw));
      // Keys are compared decoded, so one written with an escape counts as the same key as its
      // plain spelling.
      Result<std::string> decoded = json::Decode<std::string>(raw);
      if (!decoded) return Fail(decoded.error());
      std::string key = std::move(*decoded);
      if (!keys.insert(key).second) return Fail(ReaderError(Quote(key) + " twice"));
      i = json::SkipSpace(text, end);
      if (i >= text.size()) return Fail(ReaderError("unexpected end of JSON input"));
      if (text[i] != ':')
        return Fail(ReaderError("invalid character " +
                                QuoteRune(static_cast<unsigned char>(text[i])) +
                                " after object key"));
      i = json::SkipSpace(text, i + 1);
      size_t vend = ValueEnd(text, i);
      if (vend == std::string_view::npos) return Fail(ReaderError("unexpected end of JSON input"));
      KESH_TRY(CheckValue(text.substr(i, vend - i)));
      i = json::SkipSpace(text, vend);
      if (i >= text.size()) return Fail(ReaderError("unexpected end of JSON input"));
      if (text[i] == ',') {
        ++i;
        continue;
      }
      if (text[i] == '}') {
        ++i;
        break;
      }
      return Fail(ReaderError("invalid character " +
                              QuoteRune(static_cast<unsigned char>(text[i])) +
                              " after object key:value pair"));
    }
  }
  if (json::SkipSpace(text, i) < text.size()) return Fail(ReaderError("something after the object"));
  return Ok();
}

std::pair<std::string, bool> scratchStructured(std::string_view raw) {
  std::string_view v = TrimSpace(raw);
  if (v.empty()) return {"", false};
  // Anything that does not start with a quote passes through unread; ParseScratchpad decides
  // whether it is an object.
  if (v.front() != '"') return {std::string(v), true};
  Result<std::string> decoded = json::Decode<std::string>(v);
  if (!decoded) return {"", false};
  return {std::move(*decoded), true};
}

Result<ScratchpadVerdict> ParseScratchpad(std::string_view answer, const ScratchpadCandidate& cand,
                                          const std::vector<ScratchpadNear>& nearest) {
  // Invalid bytes read as U+FFFD, as a JSON decoder reads them.
  std::string object = scratchUnfence(TrimSpace(ToValidUTF8(answer)));
  if (object.empty() || object.front() != '{')
    return ReadFail("the model's answer was not one JSON object");
  if (Status one = scratchOneObject(object); !one)
    return ReadFail("the model's answer was not one JSON object: " + one.error().text());
  Result<AnswerRecord> read = DecodeAnswer(object);
  if (!read) return ReadFail("the model's answer did not parse: " + read.error().text());
  const AnswerRecord& a = *read;
  // acts is not demanded, and its absence reads as empty below. The optionals make the difference
  // between a missing key, refused here, and an empty value, which may be right.
  if (!a.kind || !a.task || !a.kept_by || !a.confidence || !a.worth || !a.sentence)
    return ReadFail(
        "the model's answer left out one of kind, task, kept_by, confidence, worth and sentence");

  ScratchpadVerdict v;
  v.Kind = *a.kind;
  v.Task = *a.task;
  v.KeptBy = *a.kept_by;
  v.Acts = a.acts.value_or("");
  v.Confidence = *a.confidence;
  v.Worth = *a.worth;
  // A refused sentence does not fail the verdict or lower its confidence; it only leaves Sentence
  // empty with the reason in Dropped. The lambda puts off building the sent text until a ref has
  // to be checked.
  KeptSentence kept =
      scratchSentence(*a.sentence, [&] { return scratchpadKeshBlocks(cand, nearest); });
  v.Sentence = kept.sentence;
  v.Dropped = kept.dropped;

  static const std::set<std::string, std::less<>> kKinds = {"promise",  "withdrawal", "by_hand",
                                                            "accepted", "deferred",   "none"};
  if (!kKinds.contains(v.Kind))
    return ReadFail("the model answered " + Quote(v.Kind) + ", which is not a kind");
  if (v.Confidence != "high" && v.Confidence != "low")
    return ReadFail("the model's confidence " + Quote(v.Confidence) + " is neither high nor low");
  if (!v.Acts.empty() && v.Acts != "person" && v.Acts != "assistant")
    return ReadFail("the model said " + Quote(v.Acts) +
                    " acts, which is neither the person nor the assistant");

  std::vector<std::string> dropped;
  // Comes before the withdrawal checks, so such an item ends as none with a note instead of
  // failing over its task. The note is written before Task is cleared because it quotes it.
  if (v.Kind == "withdrawal" && cand.From == "pr_item") {
    dropped.push_back("the withdrawal of " + v.Task + " (a pull request's item calls nothing off)");
    v.Kind = "none";
    v.Task.clear();
  }
  if (v.Kind == "withdrawal") {
    if (v.Task.empty()) return ReadFail("the model called it a withdrawal of no task");
    std::string own = cand.OwnWords();
    bool named = false;
    re2::StringPiece found;
    // Tries each task id in the person's words and asks for identical text, so "T-012" does not
    // support "T-12". The step past each match is at least one, which keeps the loop moving.
    for (size_t at = 0; !named && at <= own.size() &&
                        TaskIDPattern().Match(own, at, own.size(), RE2::UNANCHORED, &found, 1);
         at = static_cast<size_t>(found.data() - own.data()) + std::max<size_t>(found.size(), 1))
      named = found == v.Task;
    if (!named)
      return ReadFail("the model named " + v.Task + ", which the person's own words do not");
  } else if (!v.Task.empty()) {
    dropped.push_back("the task " + v.Task + " (only a withdrawal names one)");
    v.Task.clear();
  }
  // Follows the repair above, so a withdrawal turned into none loses its actor too. This adds no
  // note and leaves confidence alone.
  if (v.Kind == "none") v.Acts.clear();
  if (!v.KeptBy.empty()) {
    std::vector<std::string> keepers = cand.KeeperRefs(nearest);
    if (v.Kind != "promise") {
      dropped.push_back("kept by " + v.KeptBy + " (only a promise is kept)");
      v.KeptBy.clear();
    } else if (!Listed(keepers, v.KeptBy)) {
      dropped.push_back("kept by " + v.KeptBy +
                        (v.KeptBy == TrimSpace(cand.SaidOn.Ref)
                             ? " (the task it was said on is not completed)"
                             : " (it was not shown)"));
      v.KeptBy.clear();
    }
  }
  // One or more notes lower the confidence, whatever the model claimed, and are joined in the
  // order they were made.
  if (!dropped.empty()) {
    v.Repaired = "repaired: dropped " + Join(dropped, "; ");
    v.Confidence = "low";
  }
  return v;
}

std::string ScratchpadSentenceAgain(std::string_view sentence, const ScratchpadCandidate& cand,
                                    const std::vector<ScratchpadNear>& nearest) {
  return scratchSentence(sentence, [&] { return scratchpadKeshBlocks(cand, nearest); }).sentence;
}

Runner ScratchpadExec(runtimes::Children* children) {
  // The runner keeps the bare pointer, so children must outlive it.
  return [children](const Context& ctx, const runtimes::Choice& c, const std::string& model,
                    const std::string& prompt) -> Result<std::string> {
    runtimes::AuthoringCall call = runtimes::RunAuthoring(
        ctx, c, "scratchpad", prompt,
        {runtimes::WithModel(model, model),
         runtimes::WithSystemPrompt(std::string(scratchpadInstructions())),
         runtimes::WithJSONSchema(std::string(kSchema)), runtimes::WithChildren(children)});
    if (!call.Err) return Fail(call.Err.error());
    // The structured answer wins over the plain text, which is used only when the former is empty
    // or is a string that does not decode.
    auto [structured, ok] = scratchStructured(call.Answer.Structured);
    if (ok) return structured;
    return call.Answer.Text;
  };
}

Result<ScratchpadVerdict> JudgeScratchpad(const Context& ctx, const runtimes::Choice& c,
                                          const std::string& message,
                                          const ScratchpadCandidate& cand,
                                          const std::vector<ScratchpadNear>& nearest,
                                          const Config& cfg) {
  // Tested before anything is started, so an unusable choice costs no model call.
  if (!runtimes::Found(c)) return Fail(Unjudged(Code::kNotFound, runtimes::Absent(c)));
  // Defaults go into a copy, as cfg is the caller's. A runner set by the caller is kept, and a
  // zero or negative timeout means kScratchpadTimeout.
  Config use = cfg;
  if (!use.Run) use.Run = ScratchpadExec(cfg.Children);
  if (use.Timeout <= Duration::zero()) use.Timeout = kScratchpadTimeout;
  KESH_ASSIGN_OR_RETURN(std::string answer, ask(ctx, c, message, use));
  KESH_ASSIGN_OR_RETURN(ScratchpadVerdict v, ParseScratchpad(answer, cand, nearest));
  // Set last, because ParseScratchpad knows nothing of the model and leaves this empty.
  v.Model = pickModel(use.Model, c);
  return v;
}

}  // namespace kesh::relatedwork
