#include "claudetx/scanner.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_set>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"
#include "claudetx/internal/capture.h"
#include "claudetx/internal/line.h"
#include "hooks/binding.h"
#include "txpoll/read.h"
#include "txread/edges.h"

namespace kesh::claudetx {
namespace {

using internal::Line;
using internal::Rec;
using txindex::FileState;
namespace j = txread::jsonl;

constexpr size_t kEdgeBytes = 262144;  // what a backfill reads at each end
constexpr size_t kNameLineInitial = size_t{1} << 20;
constexpr size_t kNameLineMax = size_t{4} << 20;
constexpr int64_t kNameScanBytes = int64_t{8} << 20;
constexpr size_t kRecapRunes = 2000;

const RE2& CommandNameRe() {
  static const RE2 re(R"(<command-name>\s*([^<]+?)\s*</command-name>)");
  return re;
}
const RE2& CommandArgsRe() {
  static const RE2 re(R"(<command-args>\s*([^<]+?)\s*</command-args>)");
  return re;
}

std::optional<Time> ParseTs(std::string_view s) {
  // Most records without a time reach here with none: no error is worded.
  if (s.empty()) return std::nullopt;
  Result<Time> t = ParseRFC3339(s);
  if (!t) return std::nullopt;
  return *t;
}

bool RealModel(std::string_view model) { return !model.empty() && model != "<synthetic>"; }

// The text of a JSON string value; empty when the raw value is not one.
std::string_view StringValue(Line& ln, std::string_view raw) {
  std::string_view s;
  if (raw.empty() || raw.front() != '"' || !ln.decoder().String(raw, &s)) return {};
  return s;
}

// A prompt's words: plain text as it is; markup only for a slash command.
std::string CleanPrompt(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return "";
  if (text.front() != '<') return std::string(text);
  const re2::StringPiece in(text.data(), text.size());
  std::string name;
  if (!RE2::PartialMatch(in, CommandNameRe(), &name)) return "";
  std::string out = "/";
  out += TrimPrefix(TrimSpace(name), "/");
  std::string args;
  if (RE2::PartialMatch(in, CommandArgsRe(), &args)) {
    const std::string_view a = TrimSpace(args);
    if (!a.empty()) {
      out += ' ';
      out += a;
    }
  }
  return out;
}

// The prompt of a user record's content: a string, or its first text block
// that yields one.
std::string UserText(Line& ln, std::string_view content) {
  const std::string_view trimmed = TrimSpace(content);
  if (trimmed.empty()) return "";
  if (trimmed.front() == '"') return CleanPrompt(StringValue(ln, trimmed));
  std::string_view type, text;
  const std::array fields{j::Str("type", &type), j::Str("text", &text)};
  std::string found;
  const bool ok = ln.decoder().Array(trimmed, fields, [&] {
    if (found.empty() && type == "text") found = CleanPrompt(text);
  });
  return ok ? found : "";
}

void MetaStep(FileState& st, Line& ln) {
  const Rec* r = ln.Decode(internal::kTx);
  if (r == nullptr) return;
  if (st.SessionID.empty() && !r->session_id.empty()) st.SessionID = std::string(r->session_id);
  if (st.Cwd.empty() && !r->cwd.empty()) st.Cwd = std::string(r->cwd);
  if (st.ThreadID.empty() && !r->agent_id.empty()) st.ThreadID = std::string(r->agent_id);
  if (IsZero(st.FirstAt)) {
    if (auto t = ParseTs(r->timestamp)) st.FirstAt = *t;
  }
  if (r->is_sidechain && r->type == "user" && st.Brief.empty() && r->has_message) {
    const std::string_view brief = StringValue(ln, TrimSpace(r->msg_content));
    if (!brief.empty()) st.Brief = std::string(brief);
  }
}

// Whether MetaStep could still set anything: once every member it fills is
// set, it changes nothing and the line need not be decoded for it.
bool MetaOpen(const FileState& st) {
  return st.SessionID.empty() || st.Cwd.empty() || st.ThreadID.empty() || IsZero(st.FirstAt) ||
         st.Brief.empty();
}

void NameStep(FileState& st, Line& ln) {
  if (ln.Has(internal::kTypeSummary)) {
    const Rec* r = ln.Decode(internal::kTx);
    if (r != nullptr && r->type == "summary" && !TrimSpace(r->summary).empty()) {
      st.Title = ClipName(r->summary);
    }
    return;
  }
  if (!st.FirstPrompt.empty() || !ln.Has(internal::kTypeUser)) return;
  const Rec* r = ln.Decode(internal::kTx);
  if (r == nullptr || r->type != "user" || r->is_sidechain) return;
  const std::string prompt = UserText(ln, r->msg_content);
  if (!prompt.empty()) st.FirstPrompt = ClipName(prompt);
}

void RecapTitleStep(FileState& st, Line& ln) {
  if (!ln.HasAny(internal::kAwaySummary | internal::kAITitle) || !st.ThreadID.empty()) return;
  const Rec* r = ln.Decode(internal::kRecap);
  if (r == nullptr || r->is_sidechain || r->session_id.empty()) return;
  if (r->type == "system" && r->subtype == "away_summary") {
    const std::string_view recap = StringValue(ln, TrimSpace(r->content));
    if (TrimSpace(recap).empty()) return;
    const std::optional<Time> at = ParseTs(r->timestamp);
    if (!at) return;
    st.Recap = ClipRunes(recap, kRecapRunes);
    st.RecapAt = *at;
    st.RecapSession = std::string(r->session_id);
  } else if (r->type == "ai-title" && !TrimSpace(r->ai_title).empty()) {
    st.AITitle = ClipName(r->ai_title);
    st.AITitleSession = std::string(r->session_id);
  }
}

void AgentStep(FileState& st, Line& ln) {
  if (!st.Agent.empty() || !st.ThreadID.empty()) return;
  // The binding reader decodes only lines holding one of these markers.
  if (!ln.HasAny(internal::kAgentSetting | internal::kIdentify)) return;
  hooks::TranscriptAgent a = hooks::AgentFromLine(ln.raw());
  if (a.empty()) return;
  st.Agent = std::move(a.name);
  st.AgentSource = std::move(a.source);
}

// The latest time a string of `raw` could decode to, for a line holding no
// \u escape: the other escapes give none of the bytes a time is written
// with, so a time decoded from such a line is the text between two of its
// quotes, all of it ASCII (the reading of invalid UTF-8 changes no ASCII
// byte). `known` is false when a text too long to look at may be one.
struct StampBound {
  bool known = true;
  std::optional<Time> latest;
};

constexpr size_t kStampTextMax = 64;  // far beyond any time a transcript writes

StampBound LatestStamp(std::string_view raw) {
  StampBound out;
  const char* const begin = raw.data();
  const char* const end = begin + raw.size();
  // A time starts with four digits and a dash.
  auto at_quote = [&](const char* q) {
    for (int k = 1; k <= 4; ++k) {
      if (q[k] < '0' || q[k] > '9') return;
    }
    const char* text = q + 1;
    const size_t left = static_cast<size_t>(end - text);
    const void* close = std::memchr(text, '"', std::min(left, kStampTextMax + 1));
    if (close == nullptr) {
      // No quote closes it within reach: too long to read, or no string.
      if (left > kStampTextMax) out.known = false;
      return;
    }
    const std::string_view s(text, static_cast<size_t>(static_cast<const char*>(close) - text));
    if (auto t = ParseTs(s); t && (!out.latest || *t > *out.latest)) out.latest = *t;
  };
  const char* p = begin;
#if defined(__SSE2__)
  // Sixteen positions at a time: a quote with a dash five bytes on.
  const __m128i quote = _mm_set1_epi8('"'), dash = _mm_set1_epi8('-');
  while (end - p >= 21) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i on = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 5));
    unsigned bits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, quote), _mm_cmpeq_epi8(on, dash))));
    while (bits != 0) {
      at_quote(p + __builtin_ctz(bits));
      bits &= bits - 1;
    }
    p += 16;
  }
#endif
  for (; end - p >= 6; ++p) {
    if (*p == '"' && p[5] == '-') at_quote(p);
  }
  return out;
}

// User lines whose times are still owed to LastConvAt. A line read for its
// time alone is not decoded while no text in it could pass the latest time
// taken: the reply after it mostly settles that, and the scan's end decodes
// the few still owed, so LastConvAt ends as the same maximum. The lines are
// views into the read buffer, copied only when the read is about to move
// its bytes.
class ConvOwed {
 public:
  static constexpr size_t kLineMax = size_t{1} << 20;  // a longer line is decoded at once

  bool Full() const { return n_ == kSlots; }
  void Add(std::string_view raw, Time latest) { owed_[n_++] = {raw, -1, latest}; }
  // Copies the lines still viewed in the read buffer.
  void Keep() {
    for (size_t i = 0; i < n_; ++i) {
      if (owed_[i].slot >= 0) continue;
      const int free = FreeSlot();
      std::string& s = Slots()[static_cast<size_t>(free)];
      s.assign(owed_[i].raw);
      owed_[i].raw = s;
      owed_[i].slot = free;
    }
  }
  // Forgets the lines that cannot raise `last`.
  void Settle(Time last) {
    size_t kept = 0;
    for (size_t i = 0; i < n_; ++i) {
      if (owed_[i].latest > last) owed_[kept++] = owed_[i];
    }
    n_ = kept;
  }
  bool Empty() const { return n_ == 0; }
  std::string_view Raw(size_t i) const { return owed_[i].raw; }
  Time Latest(size_t i) const { return owed_[i].latest; }
  size_t Size() const { return n_; }

 private:
  static constexpr size_t kSlots = 4;
  struct Owed {
    std::string_view raw;
    int slot = -1;  // the copy's slot, or -1 while raw lies in the read buffer
    Time latest;
  };
  // The copies are kept per thread so that they reuse memory already
  // faulted in; a thread runs one scan at a time.
  static std::array<std::string, kSlots>& Slots() {
    thread_local std::array<std::string, kSlots> slots;
    return slots;
  }
  // A slot no owed line holds: there are as many slots as lines.
  int FreeSlot() const {
    for (int k = 0; k < static_cast<int>(kSlots); ++k) {
      bool used = false;
      for (size_t i = 0; i < n_; ++i) used |= owed_[i].slot == k;
      if (!used) return k;
    }
    return -1;  // not reached: n_ <= kSlots
  }
  std::array<Owed, kSlots> owed_{};
  size_t n_ = 0;
};

void ConvAtStep(FileState& st, Line& ln, ConvOwed* owed = nullptr) {
  if (!ln.Has(internal::kTimestamp) ||
      !ln.HasAny(internal::kTypeUser | internal::kTypeAssistant)) {
    return;
  }
  // A line that is decoded anyway (read already, or holding "assistant",
  // which the scan decodes) is read here too; one read for its time alone
  // may wait (see ConvOwed).
  if (owed != nullptr && !ln.decoded() &&
      !ln.HasAny(internal::kAssistant | internal::kEscapeU) &&
      ln.raw().size() <= ConvOwed::kLineMax && !owed->Full()) {
    const StampBound b = LatestStamp(ln.raw());
    if (b.known) {
      if (b.latest && *b.latest > st.LastConvAt) owed->Add(ln.raw(), *b.latest);
      return;
    }
  }
  const Rec* r = ln.Decode(internal::kConv);
  if (r == nullptr || (r->type != "user" && r->type != "assistant")) return;
  if (auto t = ParseTs(r->timestamp); t && *t > st.LastConvAt) st.LastConvAt = *t;
}

// Decodes the lines still owed, each unless LastConvAt has reached all it
// could hold by then. No Line may be live: making one resets the decoder.
void PayConvOwed(FileState& st, ConvOwed& owed) {
  for (size_t i = 0; i < owed.Size(); ++i) {
    if (owed.Latest(i) <= st.LastConvAt) continue;
    Line ln(owed.Raw(i));
    ConvAtStep(st, ln);
  }
}

bool RealTurn(const Rec& r) {
  return r.type == "assistant" && !r.is_sidechain && r.has_message && !r.msg_id.empty() &&
         RealModel(r.msg_model);
}

// Whether the record decided the limit state.
bool SettleLimit(FileState& st, Line& ln, const Rec& r) {
  if (r.is_sidechain) return false;
  if (r.is_api_error && StringValue(ln, r.error) == "rate_limit") {
    if (auto t = ParseTs(r.timestamp)) {
      st.LimitHitAt = *t;
      return true;
    }
  }
  if (RealTurn(r)) {
    st.LimitHitAt = Time{};
    return true;
  }
  return false;
}

// The ids already counted in a file, as a set once there are many.
class SeenSet {
 public:
  explicit SeenSet(FileState& st) : st_(st) {}
  // True when the id's hash was not seen; it is marked seen.
  bool Add(std::string_view id) {
    const uint64_t h = txindex::SeenHash(id);
    if (!set_ && st_.SeenIDs.size() > 32) set_.emplace(st_.SeenIDs.begin(), st_.SeenIDs.end());
    if (set_) {
      if (!set_->insert(h).second) return false;
    } else {
      for (uint64_t s : st_.SeenIDs) {
        if (s == h) return false;
      }
    }
    st_.SeenIDs.push_back(h);
    return true;
  }

 private:
  FileState& st_;
  std::optional<std::unordered_set<uint64_t>> set_;
};

// What Backfill's meta and name steps could take from a line the scan has:
// the thread id, the brief and the title (see Backfill).
void NoteLine(HeadNotes& n, Line& ln) {
  const size_t at = n.Lens.size();
  n.Lens.push_back(ln.raw().size());
  // Only a line that may hold what is still looked for is decoded for it:
  // a title needs the summary marker, an agent id the key agentId (letter
  // case aside), a brief the type "user"; or any of them spelt with an
  // escape, the one way a letter is written otherwise.
  const bool may = ln.Has(internal::kTypeSummary) ||
                   ((n.AgentAt == SIZE_MAX || n.BriefAt == SIZE_MAX) && ln.Has(internal::kEscapeU)) ||
                   (n.AgentAt == SIZE_MAX && ln.Has(internal::kAgentKey)) ||
                   (n.BriefAt == SIZE_MAX && ln.Has(internal::kUserValue));
  if (!may) return;
  const Rec* r = ln.Decode(internal::kTx);
  if (r == nullptr) return;
  if (n.AgentAt == SIZE_MAX && !r->agent_id.empty()) {
    n.AgentAt = at;
    n.Agent = std::string(r->agent_id);
  }
  if (n.BriefAt == SIZE_MAX && r->is_sidechain && r->type == "user" && r->has_message) {
    const std::string_view brief = StringValue(ln, TrimSpace(r->msg_content));
    if (!brief.empty()) {
      n.BriefAt = at;
      n.Brief = std::string(brief);
    }
  }
  if (ln.Has(internal::kTypeSummary) && r->type == "summary" && !TrimSpace(r->summary).empty()) {
    n.Titles.emplace_back(at, ClipName(r->summary));
  }
}

// One line of Scan; returns the samples added (0 or 1).
int64_t ScanLine(FileState& st, std::string_view raw, const OwnerSink* sink, SeenSet& seen,
                 HeadNotes* note, std::vector<HeadNotes::SeenLine>* lines, ConvOwed& owed) {
  if (!owed.Empty()) owed.Settle(st.LastConvAt);
  Line ln(raw);
  // The line lies in the read buffer with room after it: decoded in place.
  ln.decoder().ReadInPlace(raw, txpoll::kLinePadding);
  if (lines != nullptr) lines->push_back({raw.data(), raw.size(), ln.markers()});
  if (note != nullptr) NoteLine(*note, ln);
  if (st.SessionID.empty() || st.Cwd.empty() || IsZero(st.FirstAt)) MetaStep(st, ln);
  NameStep(st, ln);
  RecapTitleStep(st, ln);
  AgentStep(st, ln);
  internal::CaptureOwnerWords(st, ln, sink);
  ConvAtStep(st, ln, &owed);
  if (!ln.Has(internal::kAssistant)) return 0;
  const Rec* r = ln.Decode(internal::kTx);
  if (r == nullptr) {
    ++st.Unparsed;
    return 0;
  }
  SettleLimit(st, ln, *r);
  if (r->type != "assistant" || !r->has_message || r->msg_id.empty() || !RealModel(r->msg_model)) {
    return 0;
  }
  if (!seen.Add(r->msg_id)) return 0;
  const std::optional<Time> at = ParseTs(r->timestamp);
  if (!at) {
    ++st.Unparsed;
    return 0;
  }
  st.Model = std::string(r->msg_model);
  txindex::Sample s;
  s.Runtime = "claude";
  s.Model = st.Model;
  s.Session = std::string(r->session_id);
  s.At = *at;
  if (r->has_usage) {
    s.Input = r->input;
    s.Output = r->output;
    s.CacheRead = r->cache_read;
    s.CacheWrite = r->cache_creation;
  }
  st.Samples.push_back(std::move(s));
  return 1;
}

std::string ModelOf(Line& ln) {
  if (!ln.Has(internal::kAssistant)) return "";
  const Rec* r = ln.Decode(internal::kTx);
  if (r == nullptr || !RealModel(r->msg_model)) return "";
  return std::string(r->msg_model);
}

bool AllSet(const FileState& st) {
  return !st.SessionID.empty() && !st.Cwd.empty() && !IsZero(st.FirstAt) &&
         !st.FirstPrompt.empty() && !st.Title.empty() && !st.Agent.empty();
}

void ScanNames(FileState& st, int fd, const std::string& path, int64_t offset) {
  if (::lseek(fd, offset, SEEK_SET) < 0) return;
  int64_t count = 0;
  // A line over the limit ends the search; nothing else comes of it.
  (void)txread::ScanLines(fd, path, kNameLineInitial, kNameLineMax, [&](std::string_view l) {
    count += static_cast<int64_t>(l.size()) + 1;
    if (count > kNameScanBytes) return false;
    Line ln(l);
    NameStep(st, ln);
    return st.Title.empty() || st.FirstPrompt.empty();
  });
}

// The markers of a line lying in the bytes the scan kept: the scan's when
// it read that very line (a carriage return after it aside: no marker holds
// one), else found now. `next` is where the look goes on; lines are asked
// for in file order.
class NotedMarks {
 public:
  explicit NotedMarks(const HeadNotes* n) : n_(n) {}

  uint32_t Of(std::string_view raw) {
    if (n_ != nullptr) {
      const auto at = reinterpret_cast<uintptr_t>(raw.data());
      const std::vector<HeadNotes::SeenLine>& lines = n_->Lines;
      while (next_ < lines.size() && reinterpret_cast<uintptr_t>(lines[next_].at) < at) ++next_;
      if (next_ < lines.size() && reinterpret_cast<uintptr_t>(lines[next_].at) == at) {
        const HeadNotes::SeenLine& l = lines[next_];
        if (l.len == raw.size() || (l.len + 1 == raw.size() && raw.back() == '\r')) return l.marks;
      }
    }
    return internal::FindMarkers(raw);
  }

  // Starts the look again at the first line at or after p.
  void From(const char* p) {
    if (n_ == nullptr) return;
    const auto at = reinterpret_cast<uintptr_t>(p);
    const std::vector<HeadNotes::SeenLine>& lines = n_->Lines;
    next_ = static_cast<size_t>(
        std::partition_point(lines.begin(), lines.end(),
                             [at](const HeadNotes::SeenLine& l) {
                               return reinterpret_cast<uintptr_t>(l.at) < at;
                             }) -
        lines.begin());
  }

 private:
  const HeadNotes* n_;
  size_t next_ = 0;
};

// ScanNames over bytes at hand: the same lines (a carriage return before
// the newline dropped, a last line without one given too), to the same
// limit.
void ScanNamesIn(FileState& st, std::string_view rest, NotedMarks& marks) {
  marks.From(rest.data());
  int64_t count = 0;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    count += static_cast<int64_t>(l.size()) + 1;
    if (count > kNameScanBytes) return;
    Line ln(l, marks.Of(l));
    NameStep(st, ln);
    if (!st.Title.empty() && !st.FirstPrompt.empty()) return;
  }
}

}  // namespace

bool Match(std::string_view path) { return HasSuffix(path, ".jsonl"); }

bool IsSidechain(std::string_view path) { return Contains(path, "/subagents/"); }

std::string ProjectSlug(std::string_view cwd) {
  // Claude Code replaces each UTF-16 unit that is not an ASCII letter or
  // digit: one "-" a character, two for one beyond the basic plane.
  std::string out;
  out.reserve(cwd.size());
  for (unsigned char c : cwd) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else if ((c & 0xC0) == 0x80) {
      continue;  // the rest of a character already replaced
    } else {
      out += c >= 0xF0 ? "--" : "-";
    }
  }
  return out;
}

std::string ClipName(std::string_view text) {
  // The words (Fields) joined by one space, built only as far as the cut
  // can reach: past 80 bytes nothing more is kept.
  std::string s;
  size_t start = 0;
  bool in_word = false;
  auto take = [&](size_t end) {
    if (!s.empty()) s.push_back(' ');
    s.append(text.substr(start, end - start));
  };
  for (size_t i = 0; i < text.size() && s.size() <= 80;) {
    const auto c = static_cast<unsigned char>(text[i]);
    char32_t r = c;
    size_t size = 1;
    if (c >= 0x80) {
      const DecodedRune d = DecodeRune(text.substr(i));
      r = d.rune;
      size = static_cast<size_t>(d.size);
    }
    const bool space = r < 0x80 ? (r == ' ' || (r >= '\t' && r <= '\r')) : IsSpace(r);
    if (space) {
      if (in_word) take(i);
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      start = i;
    }
    i += size;
  }
  if (in_word && s.size() <= 80) take(text.size());
  if (s.size() <= 80) return s;
  const size_t space = std::string_view(s).substr(0, 80).rfind(' ');
  const size_t cut = (space == std::string_view::npos || space <= 40) ? 80 : space;
  return s.substr(0, cut) + "…";
}

std::string ClipRunes(std::string_view text, size_t n) {
  if (RuneCount(text) <= n) return std::string(text);
  std::string out;
  size_t runes = 0;
  for (size_t i = 0; i < text.size() && runes + 1 < n; ++runes) {
    const DecodedRune d = DecodeRune(text.substr(i));
    if (d.rune == kRuneError && d.size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(text.substr(i, static_cast<size_t>(d.size)));
    }
    i += static_cast<size_t>(d.size);
  }
  out += "…";
  return out;
}

Scanner::Scanner(txread::Roots roots, const Clock& clock) : roots_(std::move(roots)), clock_(&clock) {}

ScanResult Scanner::Scan(FileState& st, const OwnerSink* sink, HeadNotes* notes) const {
  ScanResult out;
  if (notes != nullptr) *notes = HeadNotes{.Horizon = notes->Horizon};
  struct stat sb {};
  Result<txread::OpenFile> opening = roots_.OpenBeneathOrCheck(st.Path, &sb);
  if (!opening) {
    out.Err = Fail(opening.error());
    return out;
  }
  txread::OpenFile opened = std::move(*opening);
  if (st.Offset == 0 && sink != nullptr && sink->Installed()) st.OwnerWordsLiveAt = kMetaCurrent;
  SeenSet seen(st);
  ConvOwed owed;
  bool first = true;
  HeadNotes* note = nullptr;
  size_t noted = 0;  // at most the head's bytes: empty lines and CRs are not counted
  auto on_line = [&](std::string_view line) {
    if (first) {
      // The read has stated the file (and begun again from its start if it
      // was replaced) before its first line.
      first = false;
      if (notes != nullptr && st.Offset == 0 && st.NeedsMeta() && st.ModTime >= notes->Horizon) {
        notes->Taken = true;
        notes->Inode = st.Inode;
        note = notes;
      }
    }
    if (note != nullptr && noted >= kEdgeBytes) note = nullptr;
    noted += line.size() + 1;
    out.Added += ScanLine(st, line, sink, seen, note,
                          notes != nullptr && notes->Taken ? &notes->Lines : nullptr, owed);
  };
  const txpoll::ReadOptions options{.keep_whole = notes != nullptr,
                                    .before_move = [&owed] { owed.Keep(); }};
  txpoll::ReadResult r = opened.fd() >= 0
                             ? txpoll::ReadOpened(st, opened.Release(), sb, on_line, options)
                             : txpoll::Read(st, on_line, options);
  PayConvOwed(st, owed);
  if (notes != nullptr && notes->Taken) {
    if (!r.whole.empty()) {
      notes->Whole = r.whole;
      notes->Serial = txpoll::ReadSerial();
    } else {
      notes->Lines.clear();  // their bytes have moved in the buffer since
    }
  }
  out.Err = std::move(r.status);
  return out;
}

bool Scanner::OwnerWordsDue(const FileState& st) const {
  if (!st.ThreadID.empty() || IsSidechain(st.Path)) return false;
  Time mod = st.ModTime;
  if (IsZero(mod)) {
    struct stat sb {};
    if (::stat(st.Path.c_str(), &sb) == 0) mod = FromUnix(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec);
  }
  if (IsZero(mod)) return true;
  return clock_->Now() - mod <= kOwnerWordsWindow;
}

bool Scanner::OwnerWordsOwed(const FileState& st) const {
  return st.OwnerWordsLiveAt < kMetaCurrent &&
         (st.MetaVersion == kMetaOwesWords || st.MetaVersion == kMetaOwesOptions) &&
         OwnerWordsDue(st);
}

bool Scanner::OwesOnlyTheOptions(const FileState& st) const {
  return OwnerWordsOwed(st) && st.MetaVersion == kMetaOwesOptions;
}

bool Scanner::StampsWithoutRead(const FileState& st) const {
  return (st.MetaVersion == kMetaOwesWords || st.MetaVersion == kMetaOwesOptions) &&
         !OwnerWordsDue(st);
}

void Scanner::StampOwnerWords(FileState& st, int64_t unparsed) {
  if (st.MetaVersion != kMetaOwesWords && st.MetaVersion != kMetaOwesOptions) return;
  st.MetaVersion = kMetaCurrent;
  st.MetaTried = true;
  st.Unparsed += unparsed;
}

void Scanner::Backfill(FileState& st, const HeadNotes* notes) const {
  const bool owner_only = st.MetaVersion == kMetaOwesWords || st.MetaVersion == kMetaOwesOptions;
  const bool owed = OwnerWordsDue(st) && st.OwnerWordsLiveAt < kMetaCurrent;
  if (owner_only && owed) return;  // waits for the owed-words pass
  st.MetaTried = true;
  st.MetaVersion = kMetaCurrent;
  if (owner_only) return;
  auto leave_owed = [&] {
    if (OwnerWordsDue(st) && st.OwnerWordsLiveAt < kMetaCurrent) st.MetaVersion = kMetaOwesWords;
  };
  // The bytes the scan just read stand for the file while it is still their
  // size: it is not opened again, and both ends come from them. Else it is
  // opened and its ends are read again.
  std::string_view whole;
  struct stat fb {};
  bool stated = false;
  if (notes != nullptr && notes->Taken && !notes->Whole.empty() &&
      notes->Serial == txpoll::ReadSerial() && ::stat(st.Path.c_str(), &fb) == 0 &&
      S_ISREG(fb.st_mode) && static_cast<uint64_t>(fb.st_ino) == notes->Inode &&
      fb.st_size == static_cast<off_t>(notes->Whole.size())) {
    stated = true;
    whole = notes->Whole;
  }
  txread::OpenFile file;
  if (whole.empty()) {
    Result<txread::OpenFile> f = roots_.Open(st.Path);
    if (!f) {
      leave_owed();
      return;
    }
    file = std::move(*f);
    stated = ::fstat(file.fd(), &fb) == 0;
  }
  const int fd = file.fd();
  // Each line's markers are found once; a step whose markers a line lacks
  // does nothing with it, so such a line is not made again for that step.
  struct Edge {
    std::vector<std::string_view> lines;
    std::vector<uint32_t> marks;
    void Mark(NotedMarks& noted) {
      marks.resize(lines.size());
      if (!lines.empty()) noted.From(lines.front().data());
      for (size_t i = 0; i < lines.size(); ++i) marks[i] = noted.Of(lines[i]);
    }
  };
  // The scan's notes stand for the head lines it read: of those lines the
  // meta step can still give only the thread id and the brief (the scan took
  // the rest from them already), the name step only the title (each summary
  // overwrites it again), and the agent step nothing.
  const HeadNotes* n = nullptr;
  if (notes != nullptr && notes->Taken && stated &&
      static_cast<uint64_t>(fb.st_ino) == notes->Inode) {
    n = notes;
  }
  // The scan just settled the limit over every line of these bytes, in
  // order, when they end with a line's end: the last line that decides it
  // is its last in the tail too, so the look from the tail's end settles
  // nothing new.
  const bool limit_settled = n != nullptr && !whole.empty() && whole.back() == '\n';
  std::string head_read;
  if (whole.empty()) head_read = txread::ReadAt(fd, 0, kEdgeBytes);
  const std::string_view head = whole.empty() ? std::string_view(head_read) : whole.substr(0, kEdgeBytes);
  Edge h{txread::SplitLines(head), {}};
  // In the bytes the scan kept, each line it read has the markers it found.
  NotedMarks noted(whole.empty() ? nullptr : n);
  h.Mark(noted);
  size_t k = 0;
  size_t title = 0;
  for (size_t i = 0; i < h.lines.size(); ++i) {
    const std::string_view raw = h.lines[i];
    if (raw.empty()) continue;
    // The head's last piece may be cut, and a line that ends in a carriage
    // return was read by the scan without it: from either on, lines are
    // decoded here.
    if (n != nullptr && (i + 1 == h.lines.size() || raw.back() == '\r' || k >= n->Lens.size() ||
                         n->Lens[k] != raw.size())) {
      n = nullptr;
    }
    if (n != nullptr) {
      const size_t at = k++;
      if (MetaOpen(st)) {
        if (st.ThreadID.empty() && at == n->AgentAt) st.ThreadID = n->Agent;
        if (st.Brief.empty() && at == n->BriefAt) st.Brief = n->Brief;
      }
      while (title < n->Titles.size() && n->Titles[title].first < at) ++title;
      if (title < n->Titles.size() && n->Titles[title].first == at) {
        st.Title = n->Titles[title].second;
      }
    } else {
      Line ln(raw, h.marks[i]);
      if (MetaOpen(st)) MetaStep(st, ln);
      NameStep(st, ln);
      AgentStep(st, ln);
    }
    if (AllSet(st)) break;
  }
  if (st.Title.empty() || st.FirstPrompt.empty()) {
    if (whole.empty()) {
      ScanNames(st, fd, st.Path, static_cast<int64_t>(head.size()));
    } else {
      ScanNamesIn(st, whole.substr(head.size()), noted);
    }
  }
  // A head that holds the whole file is its tail too: the same bytes, split
  // and marked already (most files are that small).
  std::string tail_read;
  Edge t;
  if (head.size() < kEdgeBytes && stated && fb.st_size <= static_cast<off_t>(head.size())) {
    if (!head.empty()) t = h;
  } else {
    bool tail_from_start = true;
    std::string_view tail;
    if (!whole.empty()) {
      const size_t start = whole.size() > kEdgeBytes ? whole.size() - kEdgeBytes : 0;
      tail = whole.substr(start);
      tail_from_start = start == 0;
    } else {
      tail_read = txread::ReadTail(fd, kEdgeBytes, &tail_from_start);
      tail = tail_read;
    }
    if (!tail.empty()) {
      t.lines = txread::SplitLines(tail);
      if (!tail_from_start) t.lines.erase(t.lines.begin());
    }
    t.Mark(noted);
  }
  // The lines of one end from its last, those holding all of `need`.
  auto from_last = [](const Edge& e, uint32_t need, const std::function<bool(Line&)>& step) {
    for (size_t i = e.lines.size(); i-- > 0;) {
      if ((e.marks[i] & need) != need) continue;
      Line ln(e.lines[i], e.marks[i]);
      if (step(ln)) return;
    }
  };
  if (st.Model.empty()) {
    auto model = [&](Line& ln) {
      st.Model = ModelOf(ln);
      return !st.Model.empty();
    };
    from_last(t, internal::kAssistant, model);
    for (size_t i = 0; i < h.lines.size() && st.Model.empty(); ++i) {
      if ((h.marks[i] & internal::kAssistant) == 0) continue;
      Line ln(h.lines[i], h.marks[i]);
      model(ln);
    }
  }
  if (IsZero(st.LastConvAt)) {
    from_last(t, internal::kTimestamp, [&](Line& ln) {
      ConvAtStep(st, ln);
      return !IsZero(st.LastConvAt);
    });
  }
  if (!limit_settled) {
    from_last(t, internal::kAssistant, [&](Line& ln) {
      const Rec* r = ln.Decode(internal::kTx);
      return r != nullptr && SettleLimit(st, ln, *r);
    });
  }
  auto recap_over = [&](const Edge& e) {
    if (!st.ThreadID.empty()) return;
    for (size_t i = 0; i < e.lines.size(); ++i) {
      if ((e.marks[i] & (internal::kAwaySummary | internal::kAITitle)) == 0) continue;
      Line ln(e.lines[i], e.marks[i]);
      RecapTitleStep(st, ln);
    }
  };
  recap_over(h);
  recap_over(t);
  leave_owed();
}

}  // namespace kesh::claudetx
