#include "outputs/titles.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "outputs/internal/html_entities.h"
#include "repos/keep_out.h"

namespace kesh::outputs {
namespace {

constexpr size_t kHeadBytes = 64 * 1024;
constexpr size_t kMarkdownLine = 64 * 1024;
constexpr int kMarkdownLines = 40;
constexpr size_t kParagraphBytes = 1024 * 1024;

// Opens a file named by outside input without ever waiting on it: a FIFO or
// device is refused after a non-blocking open.
Result<int> TitlesOpenRegular(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(Error(Code::kInvalidArgument, "read " + path + ": not a regular file"));
  }
  return fd;
}

// At most max bytes from the start of a regular file.
Result<std::string> TitlesReadHead(const std::string& path, size_t max) {
  KESH_ASSIGN_OR_RETURN(int fd, TitlesOpenRegular(path));
  // The buffer grows with what is read: a markdown head may be megabytes
  // long, and filling that much for a file of a few lines costs more than
  // reading it.
  std::string out;
  size_t got = 0;
  int err = 0;
  while (got < max && err == 0) {
    size_t want = std::min(max - got, std::max<size_t>(got, 16 * 1024));
    bool end = false;
    out.resize_and_overwrite(got + want, [&](char* buf, size_t) {
      size_t have = got;
      while (have < got + want) {
        ssize_t n = ::read(fd, buf + have, got + want - have);
        if (n < 0) {
          if (errno == EINTR) continue;
          err = errno;
          break;
        }
        if (n == 0) {
          end = true;
          break;
        }
        have += static_cast<size_t>(n);
      }
      return have;
    });
    got = out.size();
    if (end) break;
  }
  ::close(fd);
  if (err != 0) return std::unexpected(PathError("read", path, err));
  return out;
}

Result<std::string> MarkdownTitle(const std::string& path) {
  // Enough for 40 lines of the longest length and their ends; a longer
  // line within them is a scan error.
  KESH_ASSIGN_OR_RETURN(std::string head,
                        TitlesReadHead(path, kMarkdownLines * (kMarkdownLine + 1)));
  std::string_view rest = head;
  for (int line = 0; line < kMarkdownLines && !rest.empty(); ++line) {
    size_t nl = rest.find('\n');
    std::string_view text = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    if (text.size() > kMarkdownLine) {
      return std::unexpected(Error(Code::kInvalidArgument, "read " + path + ": line too long"));
    }
    std::string_view trimmed = TrimSpace(text);
    if (HasPrefix(trimmed, "# ")) return std::string(TrimSpace(trimmed.substr(2)));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::string();
}

const RE2& HTMLStripPattern() {
  static const RE2 re(
      R"((?is)<!--.*?(?:-->|$)|<script(?:[\s/][^>]*)?>.*?(?:</script|$)|<style(?:[\s/][^>]*)?>.*?(?:</style|$))");
  return re;
}

Result<std::string> HTMLTitle(const std::string& path) {
  KESH_ASSIGN_OR_RETURN(std::string head, TitlesReadHead(path, kHeadBytes));
  static const RE2 head_end(R"((?i)</head|<body)");
  static const RE2 title(R"((?is)<title(?:\s[^>]*)?>(.*?)</title)");
  RE2::GlobalReplace(&head, HTMLStripPattern(), "");
  std::string text = head;
  {
    re2::StringPiece whole(text);
    re2::StringPiece m;
    if (head_end.Match(whole, 0, whole.size(), RE2::UNANCHORED, &m, 1)) {
      text.resize(static_cast<size_t>(m.data() - whole.data()));
    }
  }
  std::string got;
  if (!RE2::PartialMatch(text, title, &got)) return std::string();
  return CleanWhat(DecodeHTMLEntities(got));
}

std::string PageDescription(const std::string& page) {
  auto head = TitlesReadHead(page, kHeadBytes);
  if (!head) return "";
  static const RE2 meta(R"((?is)(<meta\b(?:[^>"']|"[^"]*"|'[^']*')*>))");
  static const RE2 attr(R"re((?is)([a-z][a-z0-9_:\-]*)\s*=\s*(?:"([^"]*)"|'([^']*)'))re");
  re2::StringPiece in(*head);
  re2::StringPiece tag;
  while (RE2::FindAndConsume(&in, meta, &tag)) {
    std::map<std::string, std::string> attrs;
    re2::StringPiece t = tag;
    std::string name;
    re2::StringPiece dqp, sqp;
    while (RE2::FindAndConsume(&t, attr, &name, &dqp, &sqp)) {
      attrs[ToLower(name)] = dqp.data() != nullptr ? std::string(dqp) : std::string(sqp);
    }
    auto n = attrs.find("name");
    auto c = attrs.find("content");
    if (n != attrs.end() && c != attrs.end() && EqualFold(TrimSpace(n->second), "description")) {
      return CleanWhat(DecodeHTMLEntities(c->second));
    }
  }
  return "";
}

bool StartsInlineTag(std::string_view line) {
  static const RE2 inline_tag(
      R"((?i)^</?(?:a|abbr|b|br|cite|code|del|em|i|ins|kbd|mark|q|s|small|span|strong|sub|sup|u)\b[^>]*>)");
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), inline_tag);
}

const RE2& ListMarker() {
  static const RE2 re(R"(^(?:[-*+]\s|\d+[.)]\s))");
  return re;
}

bool Prose(std::string_view line) {
  if (HasPrefix(line, "<")) return StartsInlineTag(line);
  if (HasPrefix(line, "#") || HasPrefix(line, "|") || HasPrefix(line, ">") ||
      HasPrefix(line, "![") || HasPrefix(line, "---")) {
    return false;
  }
  return !RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), ListMarker());
}

std::string FirstParagraph(const std::string& md) {
  auto body = TitlesReadHead(md, kParagraphBytes);
  if (!body) return "";
  std::vector<std::string_view> lines;
  std::string_view rest = *body;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    lines.push_back(nl == std::string_view::npos ? rest : rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  size_t start = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (HasPrefix(TrimSpace(lines[i]), "# ")) {
      start = i + 1;
      break;
    }
  }
  std::vector<std::string> para;
  bool fence = false, list = false, html = false;
  for (size_t i = start; i < lines.size(); ++i) {
    std::string_view raw = lines[i];
    std::string_view line = TrimSpace(raw);
    if (HasPrefix(line, "```") || HasPrefix(line, "~~~")) {
      if (!para.empty()) break;
      fence = !fence;
      continue;
    }
    if (fence) continue;
    if (line.empty()) {
      if (!para.empty()) break;
      list = html = false;
      continue;
    }
    if (html) continue;
    if (list && (HasPrefix(raw, " ") || HasPrefix(raw, "\t"))) continue;
    if (Prose(line)) {
      para.emplace_back(line);
      list = false;
      continue;
    }
    if (!para.empty()) break;
    list = RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), ListMarker()) ||
           HasPrefix(line, ">");
    html = HasPrefix(line, "<");
  }
  if (para.empty()) return "";
  std::string text = Join(para, " ");
  static const RE2 tags(
      R"((?i)</?(?:a|abbr|b|br|cite|code|del|em|i|ins|kbd|mark|q|s|small|span|strong|sub|sup|u)\b[^>]*>)");
  RE2::GlobalReplace(&text, tags, "");
  text = ReplaceAll(text, "**", "");
  return CleanWhat(text);
}

// Windows-1252 meanings of the C1 references, as HTML parsers give them.
constexpr char32_t kC1[32] = {
    0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

bool DroppedCodePoint(uint32_t n) {
  if ((n >= 0x1 && n <= 0x8) || (n >= 0xE && n <= 0x1F) || (n >= 0x7F && n <= 0x9F) ||
      (n >= 0xFDD0 && n <= 0xFDEF) || n == 0xB) {
    return true;
  }
  return (n & 0xFFFE) == 0xFFFE && n <= 0x10FFFF;
}

std::string NumericReference(std::string_view digits, bool hex) {
  uint64_t n = 0;
  for (char c : digits) {
    int d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    n = n * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    if (n > 0x110000) n = 0x110000;  // anything past the range reads the same
  }
  std::string out;
  if (n == 0) {
    AppendRune(out, 0xFFFD);
  } else if (n == 0x0D) {
    out = "\r";
  } else if (n >= 0x80 && n <= 0x9F) {
    AppendRune(out, kC1[n - 0x80]);
  } else if ((n >= 0xD800 && n <= 0xDFFF) || n > 0x10FFFF) {
    AppendRune(out, 0xFFFD);
  } else if (!DroppedCodePoint(static_cast<uint32_t>(n))) {
    AppendRune(out, static_cast<char32_t>(n));
  }
  return out;
}

const internal::HTMLEntity* FindEntity(std::string_view name) {
  const auto* begin = internal::kHTMLEntities;
  const auto* end = begin + internal::kHTMLEntityCount;
  const auto* it = std::lower_bound(begin, end, name, [](const internal::HTMLEntity& e,
                                                          std::string_view n) {
    return internal::EntityName(e) < n;
  });
  if (it != end && internal::EntityName(*it) == name) return it;
  return nullptr;
}

// Hashing that finds a string key from a view.
struct TitlesHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TitlesTable = std::unordered_map<std::string, V, TitlesHash, std::equal_to<>>;

// The parts of a file's status its identity is made of (device and inode,
// size, modification and change times): equal parts, equal identity,
// without writing the text out for every lookup.
struct TitleStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mod_ns = 0;
  int64_t change_ns = 0;
  friend bool operator==(const TitleStamp&, const TitleStamp&) = default;
};
TitleStamp StampOf(const struct stat& st) {
  auto ns = [](const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
  };
  return TitleStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                    static_cast<int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

struct TitleEntry {
  std::string title;
  TitleStamp identity;
};
struct TitleCache {
  std::mutex mu;
  TitlesTable<TitleEntry> entries;
};
TitleCache& Titles() {
  static TitleCache* c = new TitleCache;
  return *c;
}

struct FormatDir {
  Time mod;
  std::vector<std::string> names;
};
struct FormatDirCache {
  std::mutex mu;
  TitlesTable<FormatDir> dirs;
};
FormatDirCache& FormatDirs() {
  static FormatDirCache* c = new FormatDirCache;
  return *c;
}

// The names of dir's entries that are not folders, from the cache while
// the folder's modification time holds.
std::optional<std::vector<std::string>> ListFormatDir(const std::string& dir) {
  auto& cache = FormatDirs();
  auto st = FormatsStat()(dir);
  if (!st || !st->dir) {
    std::lock_guard lock(cache.mu);
    cache.dirs.erase(dir);
    return std::nullopt;
  }
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.dirs.find(dir);
    if (it != cache.dirs.end() && it->second.mod == st->mod) return it->second.names;
  }
  auto entries = FormatsReadDir()(dir);
  if (!entries) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (!e.dir) names.push_back(e.name);
  }
  std::lock_guard lock(cache.mu);
  if (cache.dirs.size() > kFormatDirCacheMax) cache.dirs.clear();
  cache.dirs[dir] = FormatDir{st->mod, names};
  return names;
}

const std::string& RowPath(const wire::Output& row) {
  static const std::string* none = new std::string;
  if (!row.resolved_path.empty()) return row.resolved_path;
  if (HasPrefix(row.ref, "/")) return row.ref;
  return *none;
}

int StateRank(std::string_view state) {
  if (state == "announced_and_detected") return 3;
  if (state == "announced_on_disk") return 2;
  if (state == "announced_only") return 1;
  return 0;
}

// Whether s ends with lower_suffix, ASCII letters of s taken in lower case.
bool TitlesEndsWithFold(std::string_view s, std::string_view lower_suffix) {
  if (s.size() < lower_suffix.size()) return false;
  std::string_view tail = s.substr(s.size() - lower_suffix.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_suffix[i]) return false;
  }
  return true;
}

std::pair<std::string_view, std::string_view> StemViewOf(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return {path, std::string_view()};
  }
  return {path.substr(0, dot), path.substr(dot + 1)};
}

Time ModTimeUTC(const std::string& path) {
  auto st = fs::Real().Stat(path);
  if (!st || !st->regular) return Time{};
  return st->mod;
}

}  // namespace

namespace {

bool ClosingMarkAt(const std::u32string& s, size_t i, size_t* width) {
  char32_t c = s[i];
  if (c == U'"' || c == U'\'' || c == U')' || c == U'\u201D') {
    *width = 1;
    return true;
  }
  if (c == U'*' && i + 1 < s.size() && s[i + 1] == U'*') {
    *width = 2;
    return true;
  }
  return false;
}

bool Abbreviation(const std::u32string& s, size_t dot) {
  size_t start = dot;
  while (start > 0 && !IsSpace(s[start - 1])) --start;
  std::string word;
  for (size_t k = start; k <= dot; ++k) AppendRune(word, s[k]);
  word = ToLower(word);
  std::string_view w = word;
  while (!w.empty()) {
    if (w[0] == '(' || w[0] == '"' || w[0] == '\'' || w[0] == '*') {
      w.remove_prefix(1);
    } else if (HasPrefix(w, "\u201C") || HasPrefix(w, "\u2018")) {
      w.remove_prefix(3);
    } else {
      break;
    }
  }
  return w == "e.g." || w == "i.e." || w == "etc." || w == "vs." || w == "cf.";
}

// The position after a sentence ending at i, or 0 when none ends there.
size_t SentenceEnd(const std::u32string& s, size_t i) {
  char32_t c = s[i];
  if (c != U'.' && c != U'!' && c != U'?') return 0;
  if (c == U'.' && (i + 1 == s.size() || IsSpace(s[i + 1])) && Abbreviation(s, i)) return 0;
  size_t j = i + 1;
  size_t w = 0;
  while (j < s.size() && ClosingMarkAt(s, j, &w)) j += w;
  if (j < s.size() && !IsSpace(s[j])) return 0;
  return j;
}

std::u32string Runes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    out.push_back(r.rune);
    s.remove_prefix(static_cast<size_t>(r.size > 0 ? r.size : 1));
  }
  return out;
}

std::string Utf8Of(const std::u32string& s, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < s.size(); ++i) AppendRune(out, s[i]);
  return out;
}

}  // namespace

CappedSummary CapSummary(std::string_view text) {
  std::string_view t = TrimSpace(text);
  std::u32string s = Runes(t);
  if (s.size() <= kSummaryMax) return {std::string(t), false};
  size_t best = 0;
  for (size_t i = 0; i < kSummaryMax; ++i) {
    size_t end = SentenceEnd(s, i);
    if (end != 0 && end <= kSummaryMax) best = end;
  }
  if (best != 0) return {std::string(TrimSpace(Utf8Of(s, 0, best))), true};
  size_t cut = kSummaryMax - 1;
  for (size_t i = cut; i-- > 1;) {
    if (IsSpace(s[i])) {
      cut = i;
      break;
    }
  }
  return {std::string(TrimSpace(Utf8Of(s, 0, cut))) + "\u2026", true};
}

std::string DecodeHTMLEntities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    size_t p = amp + 1;
    if (p < text.size() && text[p] == '#') {
      size_t q = p + 1;
      bool hex = q < text.size() && (text[q] == 'x' || text[q] == 'X');
      if (hex) ++q;
      size_t d = q;
      while (d < text.size() &&
             (hex ? std::isxdigit(static_cast<unsigned char>(text[d])) != 0
                  : (text[d] >= '0' && text[d] <= '9'))) {
        ++d;
      }
      if (d == q) {
        out.push_back('&');
        i = p;
        continue;
      }
      out.append(NumericReference(text.substr(q, d - q), hex));
      i = d < text.size() && text[d] == ';' ? d + 1 : d;
      continue;
    }
    // A name: up to 32 bytes of anything but white space, "<", "&", "#"
    // and ";", with its ";" when there is one.
    size_t q = p;
    while (q < text.size() && q - p < 32 && std::strchr("\t\n\f <&#;", text[q]) == nullptr) ++q;
    if (q == p) {
      out.push_back('&');
      i = p;
      continue;
    }
    size_t name_end = q < text.size() && text[q] == ';' ? q + 1 : q;
    std::string_view name = text.substr(p, name_end - p);
    if (const auto* e = FindEntity(name)) {
      out.append(internal::EntityValue(*e));
      i = name_end;
      continue;
    }
    bool found = false;
    for (size_t len = name.size() - 1; len > 1; --len) {
      if (const auto* e = FindEntity(name.substr(0, len))) {
        out.append(internal::EntityValue(*e));
        out.append(name.substr(len));
        found = true;
        break;
      }
    }
    if (!found) {
      out.push_back('&');
      out.append(name);
    }
    i = name_end;
  }
  return out;
}

StatPathFn& StatPath() {
  static StatPathFn fn = [](const std::string& path) -> Result<struct stat> {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
    return st;
  };
  return fn;
}

StatAtFn& StatAt() {
  static StatAtFn fn = [](int dir_fd, const char* name, struct stat* st) {
    return ::fstatat(dir_fd, name, st, 0) == 0;
  };
  return fn;
}

NamesAtFn& NamesAt() {
  static NamesAtFn fn = [](int dir_fd, size_t most,
                           const std::function<void(std::string_view)>& each) {
    // The held descriptor only names the folder; reading it takes its own.
    int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return false;
    }
    size_t n = 0;
    bool whole = true;
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) whole = false;
        break;
      }
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      if (++n > most) {
        whole = false;
        break;
      }
      each(name);
    }
    ::closedir(d);
    return whole;
  };
  return fn;
}

FormatsStatFn& FormatsStat() {
  static FormatsStatFn fn = [](const std::string& path) { return fs::Real().Stat(path); };
  return fn;
}

FormatsReadDirFn& FormatsReadDir() {
  static FormatsReadDirFn fn = [](const std::string& dir) { return fs::Real().List(dir); };
  return fn;
}

std::string TitleOf(std::string_view kind, const std::string& ref) {
  Result<struct stat> st;
  return TitleOf(kind, ref, [&st](const std::string& path) -> const struct stat* {
    st = StatPath()(path);
    return st ? &*st : nullptr;
  });
}

std::string TitleOf(std::string_view kind, const std::string& ref, const TitleStatusFn& status) {
  if (kind != "file" && kind != "report" && kind != "document") return "";
  // Only the ending counts, and no rune outside ASCII lowers into one of
  // these letters, so the ASCII fold answers as the full one would.
  bool html = TitlesEndsWithFold(ref, ".html");
  if (!html && !TitlesEndsWithFold(ref, ".md")) return "";
  if (KeepOut(ref)) return "";
  const struct stat* st = status(ref);
  if (st == nullptr) return "";
  TitleStamp identity = StampOf(*st);
  auto& cache = Titles();
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.entries.find(ref);
    if (it != cache.entries.end() && it->second.identity == identity) return it->second.title;
  }
  auto title = html ? HTMLTitle(ref) : MarkdownTitle(ref);
  if (!title) return "";
  std::lock_guard lock(cache.mu);
  if (cache.entries.size() > kTitleCacheMax) cache.entries.clear();
  cache.entries[ref] = TitleEntry{*title, identity};
  return *title;
}

std::pair<std::string, std::string> StemOf(std::string_view path) {
  auto [stem, label] = StemViewOf(path);
  return {std::string(stem), std::string(label)};
}

void AppendFormat(std::vector<wire::OutputFormat>& formats, std::string_view label,
                  std::string_view path) {
  for (const auto& f : formats) {
    if (f.path == path) return;
  }
  formats.push_back(wire::OutputFormat{std::string(label), std::string(path)});
  std::stable_sort(formats.begin(), formats.end(),
                   [](const auto& a, const auto& b) { return a.label < b.label; });
}

void AttachFormats(std::vector<wire::Output>& rows) {
  // Each folder listed once per call, its files grouped by stem, so a row
  // looks only at its own twins.
  using ByStem = TitlesTable<std::vector<wire::OutputFormat>>;
  TitlesTable<std::optional<ByStem>> listed;
  // A path's folder as written -> its listing, so that the many rows of
  // one folder find it without making the folder's name again.
  TitlesTable<const std::optional<ByStem>*> by_written;
  for (auto& row : rows) {
    if (row.kind != "report" && row.kind != "document" && row.kind != "file") continue;
    const std::string& path = RowPath(row);
    if (path.empty()) continue;
    auto [stem, label] = StemViewOf(path);
    // Up to and with the last slash: the folder depends on nothing else.
    size_t slash = path.rfind('/');
    std::string_view written = std::string_view(path).substr(
        0, slash == std::string::npos ? 0 : slash + 1);
    const std::optional<ByStem>* held = nullptr;
    if (auto w = by_written.find(written); w != by_written.end()) held = w->second;
    if (held == nullptr) {
      std::string dir = kesh::path::Dir(path);
      auto it = listed.find(dir);
      if (it == listed.end()) {
        std::optional<ByStem> by_stem;
        if (auto names = ListFormatDir(dir)) {
          by_stem.emplace();
          for (const auto& name : *names) {
            std::string joined = kesh::path::Join(dir, name);
            auto [other_stem, other_label] = StemViewOf(joined);
            if (other_label.empty()) continue;
            auto at = by_stem->find(other_stem);
            if (at == by_stem->end()) at = by_stem->try_emplace(std::string(other_stem)).first;
            std::string label(other_label);  // before joined, which it views, moves
            at->second.push_back(wire::OutputFormat{std::move(label), std::move(joined)});
          }
        }
        it = listed.emplace(dir, std::move(by_stem)).first;
      }
      held = &it->second;
      by_written.emplace(written, held);
    }
    if (!*held) continue;
    auto twins = (*held)->find(stem);
    if (twins == (*held)->end()) continue;
    for (const auto& f : twins->second) {
      if (f.path == path || f.label == label) continue;
      row.formats.push_back(f);
    }
    std::stable_sort(row.formats.begin(), row.formats.end(),
                     [](const auto& a, const auto& b) { return a.label < b.label; });
  }
}

std::vector<wire::Output> CollapseFormatTwins(std::vector<wire::Output> rows) {
  // In place: the rows that stay close up towards the front, so a list
  // without twins moves nothing.
  size_t out = 0;
  std::unordered_map<std::string, size_t> kept;  // stem -> index of the row kept
  for (size_t i = 0; i < rows.size(); ++i) {
    wire::Output& row = rows[i];
    const std::string& path = RowPath(row);
    if (row.class_ != "review" || path.empty()) {
      if (out != i) rows[out] = std::move(row);
      ++out;
      continue;
    }
    auto [it, fresh] = kept.try_emplace(std::string(StemViewOf(path).first), out);
    if (fresh) {
      if (out != i) rows[out] = std::move(row);
      ++out;
      continue;
    }
    wire::Output& keep = rows[it->second];
    if (StateRank(keep.state) < StateRank(row.state)) {
      std::string keep_path = RowPath(keep);
      AppendFormat(row.formats, StemOf(keep_path).second, keep_path);
      keep = std::move(row);
    } else {
      AppendFormat(keep.formats, StemOf(path).second, path);
    }
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(out), rows.end());
  return rows;
}

std::string PlanSummary(const std::string& plan_md) {
  if (plan_md.empty()) return "";
  std::string page = kesh::path::Join(kesh::path::Dir(plan_md), "plan.html");
  std::string desc = PageDescription(page);
  if (!desc.empty()) return CapSummary(desc).text;
  return CapSummary(FirstParagraph(plan_md)).text;
}

PlanRead PlanStamp(const std::string& plan_md) {
  std::string page = kesh::path::Join(kesh::path::Dir(plan_md), "plan.html");
  return PlanRead{ModTimeUTC(page), ModTimeUTC(plan_md)};
}

size_t TitleCacheSize() {
  std::lock_guard lock(Titles().mu);
  return Titles().entries.size();
}

size_t FormatDirCacheSize() {
  std::lock_guard lock(FormatDirs().mu);
  return FormatDirs().dirs.size();
}

}  // namespace kesh::outputs
