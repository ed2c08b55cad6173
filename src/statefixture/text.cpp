#include "statefixture/text.h"

#include <array>

#include "base/hash.h"
#include "base/strings.h"
#include "messaging/message_id.h"

namespace kesh::statefixture {
namespace {

constexpr std::string_view kWordText =
    "the a an and or but with from into over under after before while when then\n"
    "review page list card count number window row column button screen panel\n"
    "build test check measure record publish reply click answer question task\n"
    "agent session file folder report document draft plan summary note step part\n"
    "daemon app store topic payload line field value table index cache clock\n"
    "fast slow quiet busy ready blocked waiting done open closed new old first last\n"
    "owner team reader writer helper runner worker keeper watcher sender\n"
    "small large short long simple clear exact careful honest steady fresh stale\n"
    "morning evening today yesterday week hour minute second moment\n"
    "shows keeps moves adds drops reads writes counts names opens closes waits\n";

const std::vector<std::string_view>& WordList() {
  static const std::vector<std::string_view> words = [] {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < kWordText.size()) {
      while (i < kWordText.size() && (kWordText[i] == ' ' || kWordText[i] == '\n')) ++i;
      size_t j = i;
      while (j < kWordText.size() && kWordText[j] != ' ' && kWordText[j] != '\n') ++j;
      if (j > i) out.push_back(kWordText.substr(i, j - i));
      i = j;
    }
    return out;
  }();
  return words;
}

constexpr std::array<std::string_view, 16> kFirstSyllables = {"bo", "ca", "da", "fe", "ga", "hi", "ko", "lu",
                                                     "mi", "no", "pa", "ri", "su", "ta", "ve", "zo"};
constexpr std::array<std::string_view, 10> kSecondSyllables = {"ran", "len", "mor", "sik", "tun",
                                                      "vel", "dax", "lio", "pem", "rus"};

}  // namespace

std::span<const std::string_view> Words() { return WordList(); }

std::string Text(Rand& r, int64_t lo, int64_t hi, bool sentence) {
  if (hi < lo) hi = lo;
  int64_t target = lo;
  if (lo < hi) target = lo + r.Range(0, hi - lo);
  const auto& words = WordList();
  std::string out;
  while (static_cast<int64_t>(out.size()) < target) {
    std::string_view w = words[r.Below(words.size())];
    if (!out.empty() && static_cast<int64_t>(out.size() + 1 + w.size()) > hi - 1) break;
    if (!out.empty()) out += ' ';
    out += w;
  }
  if (sentence && !out.empty()) {
    if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    out += '.';
  }
  return out;
}

std::string CapWords(std::string_view s, size_t n) {
  std::vector<std::string> words = Fields(s);
  if (words.size() <= n) return std::string(s);
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  if (HasSuffix(s, ".") && !HasSuffix(out, ".")) out += '.';
  return out;
}

std::string UUID(Rand& r) {
  std::array<uint8_t, 16> b{};
  r.Fill(b);
  return messaging::FormatUUID(b);
}

std::string Hex(Rand& r, size_t n) {
  std::vector<uint8_t> b((n + 1) / 2);
  r.Fill(b);
  std::string out = HexEncode(b);
  out.resize(n);
  return out;
}

std::vector<std::string> AgentNames(size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string name(kFirstSyllables[i % 16]);
    name += kSecondSyllables[(i + i / 16) % 10];
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace kesh::statefixture
