#include "work/core/words.h"
#include "base/strings.h"

#include <re2/re2.h>

namespace kesh::work {
namespace {

bool Whole(std::string_view s, const re2::RE2& re) { return re2::RE2::FullMatch(s, re); }

}  // namespace

const std::vector<std::string>& endedStates() {
  static const auto* kWords = new std::vector<std::string>{"completed", "failed", "folded", "declined"};
  return *kWords;
}

const std::string& endedPlaceholders() {
  static const auto* kText = [] {
    auto* s = new std::string;
    for (size_t i = 0; i < endedStates().size(); ++i) *s += i ? ",?" : "?";
    return s;
  }();
  return *kText;
}

const std::vector<std::string>& notATurn() {
  static const auto* kWords = new std::vector<std::string>{
      "answered", "rerouted", "addendum_added", "folded", "absorbed", "release_due",
      "released", "waits_added", "filed",          "declined", "amended"};
  return *kWords;
}

const std::vector<std::string>& askerNotATurn() {
  static const auto* kWords = [] {
    auto* v = new std::vector<std::string>(notATurn());
    v->push_back("hold_released");
    v->push_back("lease_expired");
    return v;
  }();
  return *kWords;
}

std::string quotedList(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ",";
    // A quote inside a word is doubled, as an SQL literal needs.
    out += '\'';
    for (char c : words[i]) {
      out += c;
      if (c == '\'') out += '\'';
    }
    out += '\'';
  }
  return out;
}

bool MatchesExplorationID(std::string_view s) {
  static const re2::RE2 kRE("^E-[1-9][0-9]*$");
  return Whole(s, kRE);
}
bool MatchesRoundKey(std::string_view s) {
  static const re2::RE2 kRE("^round-([1-9][0-9]*)(-pr)?$");
  return Whole(s, kRE);
}
bool MatchesBranchName(std::string_view s) {
  static const re2::RE2 kRE("^[A-Za-z0-9][A-Za-z0-9._/-]*$");
  return Whole(s, kRE);
}
bool MatchesStepKey(std::string_view s) {
  // ^[a-z0-9][a-z0-9-]{0,39}$ checked by hand: every wait of every plan on
  // a teammate's board is checked each time the board arrives.
  const auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (s.empty() || s.size() > 40 || !lowerOrDigit(s.front())) return false;
  for (char c : s.substr(1))
    if (!lowerOrDigit(c) && c != '-') return false;
  return true;
}
bool MatchesPlanID(std::string_view s) {
  static const re2::RE2 kRE("^P-[1-9][0-9]*$");
  return Whole(s, kRE);
}

std::string joinAnd(const std::vector<std::string>& names) {
  if (names.empty()) return "someone";
  if (names.size() == 1) return names.front();
  std::vector<std::string> head(names.begin(), names.end() - 1);
  return Join(head, ", ") + " and " + names.back();
}

const std::vector<std::string>& StepKinds() {
  static const std::vector<std::string> kinds = {"task", "gate", "handoff", "launch", "check", "milestone"};
  return kinds;
}

}  // namespace kesh::work
