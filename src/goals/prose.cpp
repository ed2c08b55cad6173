// The prose of a session's goal prompt: the newest conversation turns of its
// transcript, read line by line and kept in a window no larger than the
// budget, and the prompt built around them.
#include <deque>

#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "goals/goals.h"
#include "goals/internal/turns.h"
#include "txread/edges.h"
#include "txread/jsonl.h"
#include "txread/safefile.h"

namespace kesh::goals {

namespace internal {

namespace jsonl = txread::jsonl;

namespace {

bool AsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view machinery(std::string_view text) {
  std::string_view t = TrimSpace(text);
  // Only the first character is tested, so any text that opens with "<" is dropped, whoever wrote
  // it. The result is a view into text and lives no longer than it.
  if (t.empty() || t.front() == '<') return {};
  return t;
}

Time parseAt(std::string_view text) {
  if (text.empty()) return Time{};
  Result<Time> t = ParseRFC3339(text);
  return t ? *t : Time{};
}

std::string blocks(std::string_view raw) {
  if (raw.empty()) return {};
  // This is the decoder the calling reader has just used. It is not reset here: the reader's
  // timestamp view is still to be parsed after this returns.
  jsonl::Decoder& d = jsonl::Decoder::Local();
  std::string_view s;
  if (d.String(raw, &s)) return std::string(machinery(s));
  std::string_view type, text;
  const jsonl::Field fields[] = {jsonl::Str("type", &type), jsonl::Str("text", &text)};
  std::string out;
  const bool list = d.Array(raw, fields, [&] {
    if (type != "text" && type != "input_text" && type != "output_text") return;
    std::string_view m = machinery(text);
    if (m.empty()) return;
    if (!out.empty()) out += ' ';
    out += m;
  });
  // A list that fails to decode gives nothing, even if some blocks were already joined.
  return list ? out : std::string();
}

Turn readClaudeTurn(std::string_view line) {
  // A cheap search before the decode. It also lets through a line that has the word elsewhere, so
  // type is still tested below.
  if (line.find("\"user\"") == std::string_view::npos &&
      line.find("\"assistant\"") == std::string_view::npos) {
    return {};
  }
  jsonl::Decoder& d = jsonl::Decoder::Local();
  d.Reset();
  std::string_view type, timestamp, role, content;
  bool message = false, sidechain = false;
  const jsonl::Field msg[] = {jsonl::Str("role", &role), jsonl::Raw("content", &content)};
  const jsonl::Field fields[] = {jsonl::Str("type", &type), jsonl::Str("timestamp", &timestamp),
                                 jsonl::Obj("message", &message, msg),
                                 jsonl::Bool("isSidechain", &sidechain)};
  if (!d.Object(line, fields).Ok() || sidechain) return {};
  if (type != "user" && type != "assistant") return {};
  // The role is the line's own type. A message with no usable text still gives a turn with a role,
  // which Prose then drops.
  return Turn{std::string(type), blocks(content), parseAt(timestamp)};
}

Turn readCodexTurn(std::string_view line) {
  if (line.find("\"message\"") == std::string_view::npos) return {};
  jsonl::Decoder& d = jsonl::Decoder::Local();
  d.Reset();
  std::string_view type, timestamp, ptype, role, content;
  bool payload = false;
  const jsonl::Field pay[] = {jsonl::Str("type", &ptype), jsonl::Str("role", &role),
                              jsonl::Raw("content", &content)};
  const jsonl::Field fields[] = {jsonl::Str("type", &type), jsonl::Str("timestamp", &timestamp),
                                 jsonl::Obj("payload", &payload, pay)};
  if (!d.Object(line, fields).Ok()) return {};
  // Unlike in the Claude reader, the role comes from the nested object, and both the outer and the
  // inner type must match.
  if (type != "response_item" || ptype != "message" || (role != "user" && role != "assistant")) return {};
  return Turn{std::string(role), blocks(content), parseAt(timestamp)};
}

std::string turnLine(std::string_view role, std::string_view text, size_t max) {
  std::string out;
  out.reserve(role.size() + 2 + std::min(text.size(), max + kUTFMax));
  out += role;
  out += ": ";
  const size_t head = out.size();
  // Words are written with the space before them, so what is written is
  // always a prefix of the whole collapsed text: the reading stops once it
  // holds more than the cut keeps.
  bool gap = false;
  size_t i = 0;
  // The test is <= because at exactly max it is not yet known whether more text follows. With max
  // 5, "abcde  " ends uncut, while "ab   cde f" grows to "ab cde", six bytes, and is cut to "ab
  // cd" plus the mark.
  while (i < text.size() && out.size() - head <= max) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = 1;
    bool space;
    if (c < 0x80) {
      space = AsciiSpace(c);
    } else {
      const DecodedRune r = DecodeRune(text.substr(i));
      n = static_cast<size_t>(r.size);
      space = IsSpace(r.rune);
    }
    if (space) {
      // White space is only noted here and written with the next visible character, so none is
      // left at either end.
      gap = out.size() > head;
    } else {
      if (gap) out += ' ';
      gap = false;
      out.append(text.data() + i, n);
    }
    i += n;
  }
  if (out.size() - head > max) {
    // The mark comes on top of max: an assistant turn can reach 11 + 1200 + 3 = 1214 bytes.
    out.resize(head + CutAtBytes(std::string_view(out).substr(head), max).size());
    out += "…";
  }
  return out;
}

}  // namespace internal

Result<std::string> Prose(const txread::Roots& roots, const std::string& path, std::string_view runtime,
                          Time since, size_t budget) {
  if (TrimSpace(path).empty()) return Fail(Code::kNotFound, "this session has no transcript on disk");
  Result<txread::OpenFile> f = roots.Open(path);
  if (!f) return Fail(f.error());
  internal::Turn (*const read)(std::string_view) =
      runtime == "codex" ? internal::readCodexTurn : internal::readClaudeTurn;
  // The newest lines that fit: older ones leave the window as newer come.
  std::deque<std::string> kept;
  // Kept equal to the sum of size + 1 over the lines in kept, the 1 standing for a line break.
  size_t total = 0;
  Status st = txread::ScanLines(f->fd(), path, kLineBuffer, kLongestLine, [&](std::string_view line) {
    internal::Turn t = read(line);
    if (t.role.empty() || TrimSpace(t.text).empty()) return true;
    // A turn whose time is missing or unreadable has a zero time and stays, even when since is
    // set.
    if (!IsZero(since) && !IsZero(t.at) && t.at < since) return true;
    std::string one = internal::turnLine(t.role, t.text, kTurnBytes);
    total += one.size() + 1;
    kept.push_back(std::move(one));
    // A total equal to the budget still fits: with 20, three lines of 9 bytes count 30 and only
    // the oldest goes. A single line over the budget would empty the window, but kProseBudget has
    // room for thirteen turns of the longest kind, 1215 bytes each.
    while (!kept.empty() && total > budget) {
      total -= kept.front().size() + 1;
      kept.pop_front();
    }
    // The scan goes on to the end of the file, where the newest turns are.
    return true;
  });
  if (!st) return Fail(st.error());
  std::string out;
  out.reserve(total);
  for (const std::string& line : kept) {
    // Each kept line starts with its role, so out is empty only before the first one.
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

Result<std::string> Input(const txread::Roots& roots, const std::string& path, std::string_view runtime,
                          Time since, std::string_view first_prompt, std::string_view previous) {
  KESH_ASSIGN_OR_RETURN(std::string prose, Prose(roots, path, runtime, since, kProseBudget));
  // The code is the same as for a blank path, so only the message tells the two apart.
  if (TrimSpace(prose).empty()) return Fail(Code::kNotFound, "no user or assistant prose to read yet");
  const std::string_view first = TrimSpace(first_prompt);
  const std::string_view prev = TrimSpace(previous);
  std::string out = "You are reading one coding session's transcript.\n\n";
  if (!first.empty()) {
    out += "It was started with: ";
    out += first;
    out += "\n\n";
  }
  // The previous goal is used twice, here as context and quoted near the end for the model to
  // repeat. When it is blank both parts are left out.
  if (!prev.empty()) {
    out += "Its goal a few minutes ago was: ";
    out += prev;
    out += "\n\n";
  }
  out += "The most recent conversation:\n";
  out += prose;
  out += "\n\nIn one line of at most 12 words, what is this session working on right now? Say the goal, "
         "not the last action.";
  if (!prev.empty()) {
    out += " If the goal has not changed from ";
    out += Quote(prev);
    out += ", repeat it exactly.";
  }
  out += "\nAnswer with the line and nothing else.";
  return out;
}

}  // namespace kesh::goals
