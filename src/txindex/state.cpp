#include "txindex/state.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include "base/hash.h"
#include "base/json.h"
#include "base/utf8.h"

namespace kesh::txindex {
namespace {

auto MetaTie(const FileState& s) {
  return std::tie(s.LastModel, s.Unparsed, s.SessionID, s.Cwd, s.Model, s.ThreadID, s.ThreadType,
                  s.ThreadPath, s.ThreadStartOrdinal, s.Brief, s.Title, s.FirstPrompt, s.Agent,
                  s.AgentSource, s.FirstAt, s.LastConvAt, s.LimitHitAt, s.Recap, s.RecapAt,
                  s.RecapSession, s.AITitle, s.AITitleSession, s.MetaTried, s.OwnerWordsLiveAt,
                  s.MetaVersion);
}

bool SameMeta(const FileState& a, const FileState& b) {
  // Equal fields give equal encodings; unequal ones usually do not, but two
  // texts with different invalid bytes encode alike, so the encodings decide.
  if (MetaTie(a) == MetaTie(b)) return true;
  Result<std::string> ea = MetaJSON(a);
  Result<std::string> eb = MetaJSON(b);
  return ea && eb && *ea == *eb;
}

}  // namespace

bool SameSample(const Sample& a, const Sample& b) {
  return a.Runtime == b.Runtime && a.Model == b.Model && a.Session == b.Session && a.At == b.At &&
         a.Input == b.Input && a.Output == b.Output && a.CacheRead == b.CacheRead &&
         a.CacheWrite == b.CacheWrite;
}

uint64_t SeenHash(std::string_view id) { return Fnv1a64(id); }

bool FileState::Seen(std::string_view id) const {
  const uint64_t h = SeenHash(id);
  return std::find(SeenIDs.begin(), SeenIDs.end(), h) != SeenIDs.end();
}

void FileState::MarkSeen(std::string_view id) { SeenIDs.push_back(SeenHash(id)); }

// The record encoder's bytes for a FileState, written member by member: a
// first fill encodes one per file, and the encoder's general walk over the
// descriptors was most of that. Keys are plain ASCII; strings go through the
// encoder's own string writer, times through its RFC 3339 form.
Result<std::string> MetaJSON(const FileState& s) {
  std::string out;
  out.reserve(64 + s.Cwd.size() + s.FirstPrompt.size() + s.Title.size() + s.Brief.size() +
              s.Recap.size() + s.ThreadPath.size() + 2 * s.AITitle.size());
  out.push_back('{');
  auto key = [&](std::string_view k) {
    if (out.size() > 1) out.push_back(',');
    out.push_back('"');
    out.append(k);
    out.append("\":");
  };
  auto text = [&](std::string_view k, const std::string& v) {
    if (v.empty()) return;
    key(k);
    json::AppendString(out, v);
  };
  auto number = [&](std::string_view k, int64_t v) {
    if (v == 0) return;
    key(k);
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  };
  auto time = [&](std::string_view k, Time t) {
    if (IsZero(t)) return;
    key(k);
    out.push_back('"');
    out.append(FormatRFC3339Nano(t));
    out.push_back('"');
  };
  text("LastModel", s.LastModel);
  number("Unparsed", s.Unparsed);
  text("SessionID", s.SessionID);
  text("Cwd", s.Cwd);
  text("Model", s.Model);
  text("ThreadID", s.ThreadID);
  text("ThreadType", s.ThreadType);
  text("ThreadPath", s.ThreadPath);
  number("ThreadStartOrdinal", s.ThreadStartOrdinal);
  text("Brief", s.Brief);
  text("Title", s.Title);
  text("FirstPrompt", s.FirstPrompt);
  text("Agent", s.Agent);
  text("AgentSource", s.AgentSource);
  time("FirstAt", s.FirstAt);
  time("LastConvAt", s.LastConvAt);
  time("LimitHitAt", s.LimitHitAt);
  text("Recap", s.Recap);
  time("RecapAt", s.RecapAt);
  text("RecapSession", s.RecapSession);
  text("AITitle", s.AITitle);
  text("AITitleSession", s.AITitleSession);
  if (s.MetaTried) {
    key("MetaTried");
    out.append("true");
  }
  number("OwnerWordsLiveAt", s.OwnerWordsLiveAt);
  number("MetaVersion", s.MetaVersion);
  out.push_back('}');
  return out;
}

namespace {

// The metadata as MetaJSON writes it is read here without a document: every
// index load reads one per file, and the general decoder's syntax check, DOM
// and per-key lookup were most of a warm load. Anything this reader is not
// sure of (another key spelling, an unknown key, a null, a number that is not
// a plain integer, a lone surrogate, invalid UTF-8, a time that does not
// parse) makes it give up, and the general decoder reads the text instead,
// so both give the same state and the same errors.
class MetaReader {
 public:
  explicit MetaReader(std::string_view src) : s_(src) {}

  // Sets the members the text names, the others left as they are. False:
  // not sure; some members may be set already.
  bool Read(FileState* out) {
    if (!ValidUTF8(s_)) return false;
    Space();
    if (!Eat('{')) return false;
    Space();
    if (Eat('}')) return End();
    for (;;) {
      std::string_view key;
      if (!Key(&key)) return false;
      Space();
      if (!Eat(':')) return false;
      Space();
      if (!Member(key, out)) return false;
      Space();
      if (Eat(',')) {
        Space();
        continue;
      }
      if (Eat('}')) return End();
      return false;
    }
  }

 private:
  bool End() {
    Space();
    return i_ == s_.size();
  }
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool Eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // A key without escapes.
  bool Key(std::string_view* key) {
    if (!Eat('"')) return false;
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] != '"') {
      if (s_[i_] == '\\' || static_cast<unsigned char>(s_[i_]) < 0x20) return false;
      ++i_;
    }
    if (i_ == s_.size()) return false;
    *key = s_.substr(start, i_ - start);
    ++i_;
    return true;
  }
  bool Hex4(char32_t* r) {
    if (s_.size() - i_ < 4) return false;
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<char32_t>(c - 'A' + 10);
      else return false;
    }
    *r = v;
    return true;
  }
  bool String(std::string* out) {
    if (!Eat('"')) return false;
    out->clear();
    for (;;) {
      const size_t start = i_;
      while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\') {
        if (static_cast<unsigned char>(s_[i_]) < 0x20) return false;
        ++i_;
      }
      out->append(s_.substr(start, i_ - start));
      if (i_ == s_.size()) return false;
      if (s_[i_++] == '"') return true;
      if (i_ == s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          char32_t r = 0;
          if (!Hex4(&r)) return false;
          if (r >= 0xDC00 && r <= 0xDFFF) return false;
          if (r >= 0xD800 && r <= 0xDBFF) {
            char32_t lo = 0;
            if (!Eat('\\') || !Eat('u') || !Hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
          }
          AppendRune(*out, r);
          break;
        }
        default:
          return false;
      }
    }
  }
  bool Int(int64_t* out) {
    const size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    const size_t digits = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    if (i_ == digits || (s_[digits] == '0' && i_ - digits > 1)) return false;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    const auto r = std::from_chars(s_.data() + start, s_.data() + i_, *out);
    return r.ec == std::errc() && r.ptr == s_.data() + i_;
  }
  bool Bool(bool* out) {
    if (s_.substr(i_, 4) == "true") {
      i_ += 4;
      *out = true;
      return true;
    }
    if (s_.substr(i_, 5) == "false") {
      i_ += 5;
      *out = false;
      return true;
    }
    return false;
  }
  bool At(Time* out) {
    if (!String(&scratch_)) return false;
    if (scratch_ == "0001-01-01T00:00:00Z") {
      *out = Time{};
      return true;
    }
    Result<Time> t = ParseRFC3339(scratch_);
    if (!t) return false;
    *out = *t;
    return true;
  }
  bool Member(std::string_view k, FileState* s) {
    if (k == "LastModel") return String(&s->LastModel);
    if (k == "Unparsed") return Int(&s->Unparsed);
    if (k == "SessionID") return String(&s->SessionID);
    if (k == "Cwd") return String(&s->Cwd);
    if (k == "Model") return String(&s->Model);
    if (k == "ThreadID") return String(&s->ThreadID);
    if (k == "ThreadType") return String(&s->ThreadType);
    if (k == "ThreadPath") return String(&s->ThreadPath);
    if (k == "ThreadStartOrdinal") return Int(&s->ThreadStartOrdinal);
    if (k == "Brief") return String(&s->Brief);
    if (k == "Title") return String(&s->Title);
    if (k == "FirstPrompt") return String(&s->FirstPrompt);
    if (k == "Agent") return String(&s->Agent);
    if (k == "AgentSource") return String(&s->AgentSource);
    if (k == "FirstAt") return At(&s->FirstAt);
    if (k == "LastConvAt") return At(&s->LastConvAt);
    if (k == "LimitHitAt") return At(&s->LimitHitAt);
    if (k == "Recap") return String(&s->Recap);
    if (k == "RecapAt") return At(&s->RecapAt);
    if (k == "RecapSession") return String(&s->RecapSession);
    if (k == "AITitle") return String(&s->AITitle);
    if (k == "AITitleSession") return String(&s->AITitleSession);
    if (k == "MetaTried") return Bool(&s->MetaTried);
    if (k == "OwnerWordsLiveAt") return Int(&s->OwnerWordsLiveAt);
    if (k == "MetaVersion") return Int(&s->MetaVersion);
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string scratch_;
};

}  // namespace

Status ParseMetaJSON(std::string_view text, FileState* out) {
  // A member the quick reader set before giving up is set again, alike, by
  // the general decoder from the same text.
  if (MetaReader(text).Read(out)) return Ok();
  return json::DecodeInto(text, *out);
}

bool Same(const FileState* a, const FileState* b) {
  if (a == b) return true;
  // Against no state, a state that was ever read differs in a field the
  // empty one leaves at zero: settled before one is built (a first flush
  // asks this of every file).
  if (const FileState* only = a == nullptr ? b : (b == nullptr ? a : nullptr);
      only != nullptr && (only->Inode != 0 || only->Size != 0 || only->Offset != 0 ||
                          !only->Samples.empty() || !only->SeenIDs.empty())) {
    return false;
  }
  FileState empty;
  if (a == nullptr) {
    empty.Path = b->Path;
    a = &empty;
  } else if (b == nullptr) {
    empty.Path = a->Path;
    b = &empty;
  }
  if (a->Path != b->Path || a->Inode != b->Inode || a->Size != b->Size ||
      a->Offset != b->Offset || a->ModTime != b->ModTime ||
      a->Samples.size() != b->Samples.size() || a->SeenIDs != b->SeenIDs) {
    return false;
  }
  for (size_t i = 0; i < a->Samples.size(); ++i) {
    if (!SameSample(a->Samples[i], b->Samples[i])) return false;
  }
  return SameMeta(*a, *b);
}

bool SamplesPrefix(const std::vector<Sample>& old, const std::vector<Sample>& next) {
  if (next.size() < old.size()) return false;
  for (size_t i = 0; i < old.size(); ++i) {
    if (!SameSample(old[i], next[i])) return false;
  }
  return true;
}

Time FileState::RecordTime() const {
  Time t = LastConvAt > FirstAt ? LastConvAt : FirstAt;
  if (!Samples.empty() && Samples.back().At > t) t = Samples.back().At;
  if (IsZero(t)) return ModTime;
  return !IsZero(ModTime) && t > ModTime ? ModTime : t;
}

}  // namespace kesh::txindex
