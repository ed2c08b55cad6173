/*
 * Picks the owner's answers, typed statements and open questions out of transcript lines.
 * CaptureOwnerWords handles one scanned line and ReadOwnerWords a whole file; both ask Candidate
 * first, then WordsOf decodes the record and routes it to AnswersIn or OwnTypedText. LiveQuestions
 * takes another path: it scans the end of a file and gives lines that name the tool to AsksIn,
 * sharing only the question decoding. A record that fails a check gives no words and no error,
 * though an answer line that cannot be decoded is counted. Decoded fields stay string views until
 * they are copied into the results.
 */
#include "claudetx/owner.h"

#include <unistd.h>

#include <array>
#include <map>
#include <optional>

#include "base/files.h"
#include "base/strings.h"
#include "base/time.h"
#include "claudetx/internal/capture.h"
#include "claudetx/internal/line.h"
#include "claudetx/internal/lines.h"
#include "claudetx/scanner.h"
#include "txread/edges.h"

namespace kesh::claudetx {
namespace {

using internal::Line;
using internal::Rec;
using txindex::FileState;
namespace j = txread::jsonl;

// Limits only the recorded offer. A chosen option past the eighth still reaches Labels and
// Descriptions, because matching looks at every option.
constexpr size_t kMaxOffered = 8;
constexpr size_t kLabelRunes = 200;
constexpr size_t kDescriptionRunes = 600;
constexpr size_t kStatementRunes = 2000;
constexpr size_t kReadBuffer = size_t{256} << 10;
constexpr int64_t kLiveWindow = int64_t{1} << 20;
constexpr size_t kLiveLineInitial = size_t{64} << 10;
constexpr size_t kLiveLineMax = size_t{8} << 20;

// Ends at the quote that opens the id, so the id and the rest of the tag are dropped together with
// the pasted body.
constexpr std::string_view kPastedOpen = "<pasted_content id=\"";
// Leaves out the closing bracket so that a tag with spaces before it still matches; StripPasted
// looks for the bracket separately.
constexpr std::string_view kPastedClose = "</pasted_content";
constexpr std::string_view kPastedMark = "[pasted text]";

constexpr std::array<std::string_view, 3> kHumanPromptSources{"typed", "queued",
                                                               "suggestion_accepted"};
constexpr std::array<std::string_view, 7> kNotOwnWordsPrefixes{
    "Another Claude session sent a message",
    "[Subagent hand-back]",
    "kesh-msg:",
    "[Request interrupted",
    "This session is being continued from a previous conversation",
    "Caveat:",
    "[Image:",
};

bool IsAnswerLine(const Line& ln) {
  return ln.Has(internal::kToolUseResult | internal::kAnswers | internal::kQuestions);
}

// The answer test has to come first: an answer's content carries a tool_result block, which the
// last line would refuse. A state with a ThreadID gives no words at all.
bool Candidate(const FileState& st, const Line& ln) {
  if (!st.ThreadID.empty() || !ln.Has(internal::kTypeUser)) return false;
  if (IsAnswerLine(ln)) return true;
  return !ln.HasAny(internal::kToolResult | internal::kIsMetaTrue);
}

// Needs at least one marker, so empty text gives false and has to be tested for separately. For
// "[pasted text] [pasted text]" only a space remains, which trims to nothing, and the result is
// true.
bool OnlyPasted(std::string_view text) {
  return Contains(text, kPastedMark) && TrimSpace(ReplaceAll(text, kPastedMark, "")).empty();
}

// --------------------------------------------------------------- answers

struct OptionIn {
  std::string_view label, description;
};
struct QuestionIn {
  std::string_view question, header;
  bool multi = false;
  std::vector<OptionIn> options;
};

// The options of a question: label and description of each.
bool DecodeOptions(j::Decoder& d, std::string_view raw, std::vector<OptionIn>* out) {
  if (raw.empty()) return true;  // absent
  OptionIn o;
  const std::array fields{j::Str("label", &o.label), j::Str("description", &o.description)};
  return d.Array(raw, fields, [&] { out->push_back(o); });
}

// The questions of a call's input or of an answer's result: question,
// header, multiSelect and options.
bool DecodeQuestions(j::Decoder& d, std::string_view raw, std::vector<QuestionIn>* out) {
  if (raw.empty()) return true;  // absent
  std::string_view question, header, options;
  bool multi = false;
  const std::array fields{
      j::Str("question", &question),
      j::Str("header", &header),
      j::Bool("multiSelect", &multi),
      j::Raw("options", &options),
  };
  // The options arrays are kept raw and decoded once the outer walk has ended, so d is not
  // re-entered from its own callback. Entry i here belongs to question i, which holds only if out
  // is empty on entry.
  std::vector<std::string_view> option_raws;
  const bool ok = d.Array(raw, fields, [&] {
    out->push_back({question, header, multi, {}});
    option_raws.push_back(options);
  });
  if (!ok) return false;
  for (size_t i = 0; i < out->size(); ++i) {
    if (!DecodeOptions(d, option_raws[i], &(*out)[i].options)) return false;
  }
  return true;
}

// A multi-select answer split as its writer joined it: parts at ", ", a part in double
// quotes kept whole.
std::vector<std::string> SplitChoices(std::string_view text) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.empty()) break;
    if (text.front() == '"') {
      const size_t close = text.find('"', 1);
      if (close != std::string_view::npos) {
        parts.emplace_back(text.substr(1, close - 1));
        // Drops the closing quote and a comma right after it; the space that follows goes at the
        // top of the loop. Input "x, y", z thus gives x, y and then z.
        text.remove_prefix(close + 1);
        if (!text.empty() && text.front() == ',') text.remove_prefix(1);
        continue;
      }
    }
    const size_t sep = text.find(", ");
    parts.emplace_back(TrimSpace(text.substr(0, sep)));
    text = sep == std::string_view::npos ? std::string_view{} : text.substr(sep + 2);
  }
  return parts;
}

std::vector<OfferedOption> Offered(const std::vector<OptionIn>& options,
                                   const std::vector<std::string>& chosen) {
  std::vector<OfferedOption> out;
  for (const OptionIn& o : options) {
    if (out.size() >= kMaxOffered) break;
    const std::string_view label = TrimSpace(o.label);
    const std::string_view desc = TrimSpace(o.description);
    if (label.empty() && desc.empty()) continue;
    OfferedOption off;
    off.Label = ClipRunes(label, kLabelRunes);
    off.Text = ClipRunes(desc, kDescriptionRunes);
    // Compares the full trimmed label, not the clipped one, so a picked label over the clip limit
    // is still marked.
    for (const std::string& c : chosen) {
      if (!label.empty() && c == label) off.Picked = true;
    }
    out.push_back(std::move(off));
  }
  return out;
}

// The id of the call an answer record answers: the first tool_result
// block's tool_use_id.
std::string_view ToolResultID(Line& ln, std::string_view content) {
  std::string_view type, text, id, found;
  const std::array fields{j::Str("type", &type), j::Str("text", &text),
                          j::Str("tool_use_id", &id)};
  const bool ok = ln.decoder().Array(content, fields, [&] {
    if (found.empty() && type == "tool_result" && !id.empty()) found = id;
  });
  return ok ? found : std::string_view{};
}

std::vector<OwnerAnswer> AnswersIn(const FileState& st, Line& ln, const Rec& r, Time at) {
  std::vector<OwnerAnswer> out;
  const std::string_view result = TrimSpace(r.tool_use_result);
  if (result.empty() || result.front() != '{') return out;
  j::Decoder& d = ln.decoder();
  std::string_view questions_raw, answers_raw;
  const std::array fields{j::Raw("questions", &questions_raw), j::Raw("answers", &answers_raw)};
  if (!d.Object(result, fields).Ok()) return out;
  std::vector<QuestionIn> questions;
  if (!DecodeQuestions(d, questions_raw, &questions)) return out;
  std::map<std::string_view, std::string_view> answers;
  // If the map does not decode, the whole record gives no answers, even though its questions were
  // read.
  if (!d.StringMap(answers_raw, [&](std::string_view k, std::string_view v) { answers[k] = v; })) {
    return out;
  }
  if (answers.empty()) return out;
  const std::string_view call = ToolResultID(ln, r.msg_content);
  if (call.empty()) return out;

  for (size_t i = 0; i < questions.size(); ++i) {
    const QuestionIn& q = questions[i];
    // Looks up the question text exactly as decoded; trimming it first would miss a key with outer
    // spaces.
    auto it = answers.find(q.question);
    if (it == answers.end() || TrimSpace(it->second).empty()) continue;
    OwnerAnswer a;
    a.SessionID = std::string(r.session_id);
    a.ToolUseID = std::string(call);
    // The place in the call, not among the answers: if question 0 is left blank, question 1 still
    // gets Index 1.
    a.Index = static_cast<int64_t>(i);
    a.Cwd = std::string(r.cwd);
    a.GitBranch = std::string(r.git_branch);
    a.Agent = st.Agent;
    a.At = at;
    a.Question = std::string(TrimSpace(q.question));
    a.Header = std::string(TrimSpace(q.header));
    std::map<std::string, std::string, std::less<>> labels;
    for (const OptionIn& o : q.options) {
      const std::string_view label = TrimSpace(o.label);
      if (!label.empty()) labels[std::string(label)] = std::string(TrimSpace(o.description));
    }
    const std::string_view answer = TrimSpace(it->second);
    std::vector<std::string> parts;
    // A multi-select answer that equals one label is not split, so a label such as "Red, green"
    // survives. A single-choice answer is never split, and a mix like "Something else, A" becomes
    // free text as a whole.
    if (q.multi && labels.find(answer) == labels.end()) {
      parts = SplitChoices(answer);
    } else {
      parts.emplace_back(answer);
    }
    std::vector<std::string> free;
    // Requires a label already found in the map, as the result of find is dereferenced directly.
    // It keeps Labels and Descriptions the same length and in the same order.
    auto choose = [&](const std::string& label) {
      a.Labels.push_back(label);
      a.Descriptions.push_back(labels.find(label)->second);
    };
    size_t l = 0;
    // Rejoins parts that the split tore out of one label. With labels "Red, green" and "Blue", the
    // parts Red, green, Blue are tried as three, which matches nothing, then as two, which gives
    // "Red, green"; l moves to 2 and Blue matches alone. Trying long runs first keeps a short
    // label from taking the start of a longer one.
    while (l < parts.size()) {
      bool matched = false;
      // The longest run of two or more parts that is a label.
      for (size_t m = parts.size(); m >= l + 2; --m) {
        std::string run = parts[l];
        for (size_t k = l + 1; k < m; ++k) run += ", " + parts[k];
        if (labels.count(run) != 0) {
          choose(run);
          l = m;
          matched = true;
          break;
        }
      }
      if (matched) continue;
      if (labels.count(parts[l]) != 0) {
        choose(parts[l]);
      } else if (!parts[l].empty()) {
        free.push_back(parts[l]);
      }
      ++l;
    }
    a.FreeText = Join(free, ", ");
    // Must follow the matching loop, since Picked is set from the finished Labels.
    a.Offered = Offered(q.options, a.Labels);
    out.push_back(std::move(a));
  }
  return out;
}

// --------------------------------------------------------------- statements

// The content a person typed: a string, or text and image blocks only.
std::optional<std::string> TypedContent(Line& ln, std::string_view content) {
  const std::string_view trimmed = TrimSpace(content);
  if (trimmed.empty()) return std::nullopt;
  std::string_view s;
  if (trimmed.front() == '"') {
    if (!ln.decoder().String(trimmed, &s)) return std::nullopt;
    return std::string(s);
  }
  std::string_view type, text, id;
  const std::array fields{j::Str("type", &type), j::Str("text", &text),
                          j::Str("tool_use_id", &id)};
  std::vector<std::string_view> texts;
  bool typed = true;
  const bool ok = ln.decoder().Array(trimmed, fields, [&] {
    // Images are skipped and text blocks kept in order. One block of another type, such as a
    // tool_result, disqualifies the whole content.
    if (type == "text") {
      texts.push_back(text);
    } else if (type != "image") {
      typed = false;
    }
  });
  if (!ok || !typed || texts.empty()) return std::nullopt;
  return Join(texts, "\n");
}

std::optional<std::string> OwnTypedText(Line& ln, const Rec& r) {
  if (r.is_meta || r.is_compact_summary || !r.tool_use_result.empty()) return std::nullopt;
  // A set prompt source outranks the entrypoint: "typed" under an sdk entrypoint is accepted,
  // while the same entrypoint with no source is refused.
  if (!r.prompt_source.empty()) {
    bool human = false;
    for (std::string_view s : kHumanPromptSources) human = human || r.prompt_source == s;
    if (!human) return std::nullopt;
  } else if (HasPrefix(r.entrypoint, "sdk")) {
    return std::nullopt;
  }
  if (!r.turn_origin.empty() && r.turn_origin != "human") return std::nullopt;
  if (r.has_origin && !r.origin_kind.empty() && r.origin_kind != "human") return std::nullopt;
  std::optional<std::string> typed = TypedContent(ln, r.msg_content);
  if (!typed) return std::nullopt;
  // Pasted blocks go first. A reminder tag inside one then vanishes with it; in the other order it
  // would cut off the owner's words after the block.
  std::string text = StripPasted(*typed);
  if (size_t cut = text.find("<system-reminder>"); cut != std::string::npos) text.resize(cut);
  std::string out(TrimSpace(text));
  if (out.empty() || out.front() == '<' || OnlyPasted(out)) return std::nullopt;
  for (std::string_view p : kNotOwnWordsPrefixes) {
    if (HasPrefix(out, p)) return std::nullopt;
  }
  return out;
}

struct LineWords {
  std::vector<OwnerAnswer> answers;
  std::optional<OwnerStatement> statement;
  bool unparsed = false;
};

LineWords WordsOf(const FileState& st, Line& ln, bool want_answers, bool want_statements) {
  LineWords w;
  const bool answer_line = IsAnswerLine(ln);
  const Rec* r = ln.Decode(internal::kUser);
  if (r == nullptr) {
    w.unparsed = answer_line;
    return w;
  }
  if (r->type != "user" || r->is_sidechain || r->session_id.empty()) return w;
  Result<Time> at = ParseRFC3339(r->timestamp);
  if (!at) return w;
  // Returns even when answers are not wanted, so an answer line cannot become a statement.
  if (answer_line) {
    if (want_answers) w.answers = AnswersIn(st, ln, *r, *at);
    return w;
  }
  if (!want_statements || r->uuid.empty()) return w;
  std::optional<std::string> own = OwnTypedText(ln, *r);
  if (!own) return w;
  OwnerStatement s;
  s.SessionID = std::string(r->session_id);
  s.UUID = std::string(r->uuid);
  s.Cwd = std::string(r->cwd);
  s.Agent = st.Agent;
  s.At = *at;
  // Clipped after cleaning, so a long pasted block does not use up the limit.
  s.Words = ClipRunes(*own, kStatementRunes);
  w.statement = std::move(s);
  return w;
}

// --------------------------------------------------------------- open calls

void AsksIn(std::string_view raw, std::vector<std::vector<Ask>>* calls) {
  Line ln(raw);
  j::Decoder& d = ln.decoder();
  std::string_view type, content;
  bool has_message = false;
  const std::array message{j::Raw("content", &content)};
  const std::array rec{j::Str("type", &type), j::Obj("message", &has_message, message)};
  if (!d.Object(raw, rec).Ok()) return;
  struct BlockIn {
    std::string_view type, id, name, input;
  };
  BlockIn b;
  const std::array fields{j::Str("type", &b.type), j::Str("id", &b.id), j::Str("name", &b.name),
                          j::Raw("input", &b.input)};
  std::vector<BlockIn> blocks;
  if (!d.Array(content, fields, [&] { blocks.push_back(b); })) return;
  // Every block's input has the call input's shape, or the line is not read.
  std::vector<std::vector<QuestionIn>> questions(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    std::string_view qraw;
    const std::array input{j::Raw("questions", &qraw)};
    if (!blocks[i].input.empty() && !d.Object(blocks[i].input, input).Ok()) return;
    if (!DecodeQuestions(d, qraw, &questions[i])) return;
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].type != "tool_use" || blocks[i].name != "AskUserQuestion") continue;
    std::vector<Ask> call;
    for (size_t k = 0; k < questions[i].size(); ++k) {
      const QuestionIn& q = questions[i][k];
      Ask a;
      a.ToolUseID = std::string(blocks[i].id);
      a.Index = static_cast<int64_t>(k);
      a.Question = std::string(TrimSpace(q.question));
      a.Header = std::string(TrimSpace(q.header));
      a.MultiSelect = q.multi;
      for (const OptionIn& o : q.options) {
        const std::string_view label = TrimSpace(o.label);
        // A blank label drops the option here even if it has a description, unlike in Offered.
        if (label.empty()) continue;
        a.Options.push_back({std::string(label), std::string(TrimSpace(o.description))});
      }
      call.push_back(std::move(a));
    }
    if (!call.empty()) calls->push_back(std::move(call));
  }
}

// Keeps the cause's code, so callers can still branch on it after the text has changed.
Error Wrapped(std::string_view what, const std::string& path, const Error& cause) {
  return Error(cause.code(), "claudetx: " + std::string(what) + " " + path + ": " + cause.text());
}

}  // namespace

namespace internal {

// Works with either callback alone. The flags passed to WordsOf keep the words of a missing
// callback empty, so the calls below never reach an empty std::function, which would throw.
void CaptureOwnerWords(FileState& st, Line& ln, const OwnerSink* sink) {
  if (sink == nullptr || (!sink->Answer && !sink->Statement) || !Candidate(st, ln)) return;
  LineWords w = WordsOf(st, ln, static_cast<bool>(sink->Answer), static_cast<bool>(sink->Statement));
  if (w.unparsed) ++st.Unparsed;
  for (const OwnerAnswer& a : w.answers) sink->Answer(a);
  if (w.statement) sink->Statement(*w.statement);
}

}  // namespace internal

std::string StripPasted(std::string_view text) {
  size_t open = text.find(kPastedOpen);
  if (open == std::string_view::npos) return std::string(text);
  std::string out;
  // Each round copies the text before a block, writes the marker and moves past the closing tag,
  // so open is an offset into the shortened view. A block ends at the first closing tag after it;
  // blocks do not nest.
  for (;;) {
    out.append(text.substr(0, open));
    out += kPastedMark;
    text.remove_prefix(open + kPastedOpen.size());
    const size_t close = text.find(kPastedClose);
    if (close == std::string_view::npos) return out;
    const size_t gt = text.find('>', close + kPastedClose.size());
    if (gt == std::string_view::npos) return out;
    text.remove_prefix(gt + 1);
    open = text.find(kPastedOpen);
    if (open == std::string_view::npos) {
      out.append(text);
      return out;
    }
  }
}

std::string CleanStoredStatement(std::string_view text) {
  std::string out(TrimSpace(StripPasted(text)));
  if (OnlyPasted(out)) return "";
  return out;
}

OwnerWordsRead ReadOwnerWords(const txread::Roots& roots, const FileState& st) {
  OwnerWordsRead out;
  Result<txread::OpenFile> f = roots.Open(st.Path);
  if (!f) {
    out.Err = Fail(f.error());
    return out;
  }
  out.Err = internal::ReadLines(f->fd(), st.Path, kReadBuffer, [&](std::string_view line) {
    // Counted before line ends are cut and before any filter, so the sum covers blank and skipped
    // lines too.
    out.Words.Bytes += static_cast<int64_t>(line.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) return;
    Line ln(line);
    if (!Candidate(st, ln)) return;
    LineWords w = WordsOf(st, ln, true, true);
    if (w.unparsed) ++out.Words.Unparsed;
    for (OwnerAnswer& a : w.answers) out.Words.Answers.push_back(std::move(a));
    if (w.statement) out.Words.Statements.push_back(std::move(*w.statement));
  });
  return out;
}

Result<std::vector<Ask>> LiveQuestions(const txread::Roots& roots, const std::string& path,
                                       std::string_view tool_use_id) {
  if (TrimSpace(path).empty()) return std::vector<Ask>{};
  Result<txread::Checked> c = roots.Check(path);
  if (!c) {
    if (c.error().code() == Code::kNotFound) return std::vector<Ask>{};
    return Fail(Wrapped("opening", path, c.error()));
  }
  Result<txread::OpenFile> f = roots.Open(path, *c);
  if (!f) return Fail(Wrapped("opening", path, f.error()));
  // A file of exactly the window size is read from its start; a larger one is entered at an
  // arbitrary byte.
  const bool windowed = c->Size > kLiveWindow;
  if (windowed && ::lseek(f->fd(), c->Size - kLiveWindow, SEEK_SET) < 0) {
    return Fail(Wrapped("reading", path, PathError("seek", path, errno)));
  }
  std::vector<std::vector<Ask>> calls;
  std::optional<std::vector<Ask>> newest, wanted;
  bool first = true;
  Status st = txread::ScanLines(f->fd(), path, kLiveLineInitial, kLiveLineMax,
                                  [&](std::string_view line) {
    // Skips the first line even if the window happens to begin at a line start, as that cannot be
    // told from here.
    if (std::exchange(first, false) && windowed) return true;  // the partial line
    if (line.find("AskUserQuestion") == std::string_view::npos) return true;
    calls.clear();
    AsksIn(line, &calls);
    for (std::vector<Ask>& call : calls) {
      // Copied before the move on the next line empties call. Later calls overwrite both, so the
      // last one in the file wins.
      if (!tool_use_id.empty() && call.front().ToolUseID == tool_use_id) wanted = call;
      newest = std::move(call);
    }
    return true;
  });
  if (!st) return Fail(Wrapped("reading", path, st.error()));
  if (!tool_use_id.empty()) return wanted ? *wanted : std::vector<Ask>{};
  return newest ? *newest : std::vector<Ask>{};
}

}  // namespace kesh::claudetx
