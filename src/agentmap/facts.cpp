/*
 * Finds each line of the collected instruction files that names an agent and shapes those lines,
 * with their neighbours and the opening of each charter, into size-limited text. matchersFor turns
 * the roster and aliases into patterns; factsWith then narrows in steps, from a whole-file check
 * to a scan for candidate lines to namesOn, which settles who is named. Cheap patterns may let too
 * much through, because the exact ones decide afterwards. The render functions give the text and
 * also its size, so bound measures with the same code that prints.
 */
#include "agentmap/facts.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>

#include "agentmap/folder.h"
#include "base/strings.h"

namespace kesh::agentmap {
namespace {

// Written out because RE2's \b knows only ASCII words. A hyphen counts as a bound, so "builder" is
// found in "builder-like", while "builder_2" does not name it.
constexpr std::string_view kNotWord = R"([^\p{L}\p{N}_])";

// Logging is off because a rejected pattern is reported through ok(), which compile turns into a
// null pointer.
RE2::Options options() {
  RE2::Options opts;
  opts.set_log_errors(false);
  // Room for the automaton of a whole roster's spellings, so that a line
  // naming nobody costs one fast scan.
  opts.set_max_mem(int64_t(64) << 20);
  return opts;
}

std::shared_ptr<const RE2> compile(const std::string& pattern) {
  auto re = std::make_shared<const RE2>(pattern, options());
  if (!re->ok()) return nullptr;
  return re;
}

// A lone spelling needs no group. With several, the group keeps "|" from splitting the bounds that
// are put around it.
std::string alternation(const std::vector<std::string>& spellings) {
  return spellings.size() == 1 ? spellings[0] : "(?:" + Join(spellings, "|") + ")";
}

// Any character but an ASCII word character. On ASCII text it bounds a
// spelling exactly as kNotWord does; on other text it lets more through.
// Its automaton is far cheaper to build than the Unicode classes'.
constexpr std::string_view kNotASCIIWord = "[^A-Za-z0-9_]";

// RE2 has no lookaround, so the bounding characters are part of the match, and the one capturing
// group marks the spelling alone. In "the builder." the match is " builder." and the group is
// "builder".
std::string embed(const std::vector<std::string>& spellings,
                  std::string_view notWord = kNotWord) {
  return "(?i)(?:^|" + std::string(notWord) + ")(" + alternation(spellings) + ")(?:" +
         std::string(notWord) + "|$)";
}

// A sieve that lets through every line the bounded form matches.
std::string sieve(const std::vector<std::string>& spellings) {
  return "(?i)(?:^|" + std::string(kNotASCIIWord) + ")" + alternation(spellings) + "(?:" +
         std::string(kNotASCIIWord) + "|$)";
}

// Read as unsigned, since with a signed char the bytes of non-ASCII text would be negative and
// never reach 0x80.
bool ascii(std::string_view line) {
  for (unsigned char c : line) {
    if (c >= 0x80) return false;
  }
  return true;
}

template <class T>
bool has(const std::vector<T>& list, const T& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Duplicates are judged by pattern, not by spelling: "code-reviewer" and "code reviewer" give the
// same pattern and are stored once. A spelling with no words in it is dropped, because its empty
// pattern would match everywhere.
void addSpelling(std::vector<std::string>& list, std::string_view spelling) {
  std::string p = namePattern(spelling);
  if (!p.empty() && !has(list, p)) list.push_back(std::move(p));
}

}  // namespace

// Most instruction files are ASCII, so the Unicode form is built only
// once a line needs it.
struct spelled {
  // Only the ASCII form is compiled here, so asciiForm is what callers test for failure; for the
  // Unicode form just the pattern text is kept.
  explicit spelled(const std::vector<std::string>& spellings)
      : asciiForm(compile(embed(spellings, kNotASCIIWord))), exact(embed(spellings)) {}
  const RE2* on(std::string_view line) const {
    if (ascii(line)) return asciiForm.get();
    // Several threads may share one matcher, and call_once has one of them compile while the
    // others wait. The result can be null, which spansOf checks.
    std::call_once(once, [&] { full = compile(exact); });
    return full.get();
  }
  std::shared_ptr<const RE2> asciiForm;
  std::string exact;
  mutable std::once_flag once;
  mutable std::shared_ptr<const RE2> full;
};

namespace {

// Adds a span for each match found, as byte offsets into the line that cover the spelling without
// its bounds. For "the builder." the match starts at 3 and the span is 4 to 11, end excluded.
void spansOf(const spelled& form, std::string_view line, const std::string& id, bool alias,
             std::vector<span>& out) {
  const RE2* found = form.on(line);
  if (!found) return;
  const RE2& re = *found;
  re2::StringPiece text(line.data(), line.size());
  re2::StringPiece m[2];
  size_t pos = 0;
  while (pos <= line.size() && re.Match(text, pos, line.size(), RE2::UNANCHORED, m, 2)) {
    const size_t start = size_t(m[0].data() - line.data());
    const size_t end = start + m[0].size();
    // The position has to grow on each turn, even after an empty match, or the loop would not end.
    pos = end > pos ? end : pos + 1;
    if (m[1].data() == nullptr) continue;
    const size_t s = size_t(m[1].data() - line.data());
    out.push_back(span{s, s + m[1].size(), id, alias});
  }
}

// Matches the rule under a table's header, such as "|---|:--:|"; the caller trims the line first.
// Built once and never destroyed, so it stays usable while the program shuts down.
const RE2& separatorRow() {
  static const RE2* re = new RE2(R"(^\|[\s:|-]+\|$)");
  return *re;
}

bool blank(std::string_view s) { return TrimSpace(s).empty(); }

// The pieces are views into text, which must outlive them. There is at least one piece, and text
// that ends in a line feed gives an empty last one: "a\n" yields "a" and "".
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// The lines of the text that name some agent, found in one scan of the
// whole text: a line feed is no word character, so it bounds a name as the
// line's own start and end would.
std::vector<size_t> namedLines(const RE2& any, std::string_view text,
                               const std::vector<std::string_view>& lines) {
  std::vector<size_t> out;
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece m;
  // Both only move forward, so finding the lines of all matches costs one walk over the list of
  // lines.
  size_t pos = 0, line = 0;
  // The whole match alone needs no submatch pass; a name holds no line
  // feed, so the match's first byte other than one is on the name's line.
  while (pos < text.size() && any.Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t at = size_t(m.data() - text.data());
    // A match may begin with the line feed that bounds the name, and that byte belongs to the line
    // before. In "x builder\nbuilder y" the second match starts at byte 9, the feed, and the name
    // at byte 10 is on the second line.
    if (text[at] == '\n') ++at;
    while (line + 1 < lines.size() && size_t(lines[line + 1].data() - text.data()) <= at) ++line;
    // The search then jumps to the end of this line, so a line is listed once however many names
    // it holds, and the result is in rising order.
    out.push_back(line);
    // Go on from this line's own line feed, which may bound a name that
    // starts the next line.
    const size_t end = size_t(lines[line].data() - text.data()) + lines[line].size();
    if (end >= text.size()) break;
    pos = end;
  }
  return out;
}

}  // namespace

// RE2::Set numbers its patterns in the order they are added, and "of" grows in step with it to
// lead from such a number back to an agent's matcher and to whether the pattern was for its
// aliases.
struct spellingSet {
  spellingSet() : set(options(), RE2::UNANCHORED) {}
  RE2::Set set;
  std::vector<std::pair<size_t, bool>> of;  // set index -> matcher, alias
};

// Builds a pattern in which hyphens, underscores and spaces are interchangeable and may be absent:
// "code-reviewer" becomes "code[-_ ]?reviewer", which also finds "code_reviewer" and
// "codereviewer". The words are quoted, so a name like "c++" is taken literally. A blank spelling,
// or one of separators alone, gives an empty string.
std::string namePattern(std::string_view spelling) {
  std::vector<std::string> words;
  std::string word;
  for (char ch : TrimSpace(spelling)) {
    if (ch == '-' || ch == '_' || ch == ' ') {
      if (!word.empty()) words.push_back(RE2::QuoteMeta(word));
      word.clear();
    } else {
      word += ch;
    }
  }
  if (!word.empty()) words.push_back(RE2::QuoteMeta(word));
  return Join(words, "[-_ ]?");
}

matchers matchersFor(const std::vector<RosterEntry>& roster,
                     const std::vector<FactAlias>& aliases) {
  std::unordered_map<std::string, std::vector<std::string>> byAgent;
  // Grouped by agent id; an alias whose agent is not on the roster is never looked up below and
  // has no effect.
  for (const FactAlias& a : aliases) addSpelling(byAgent[a.agent], a.alias);
  matchers out;
  auto set = std::make_shared<spellingSet>();
  bool setOK = true;
  auto addToSet = [&](const std::string& pattern, bool alias) {
    // Add gives -1 for a pattern it rejects. The numbering would then be out of step with "of", so
    // the whole set is given up.
    if (set->set.Add(pattern, nullptr) < 0) setOK = false;
    // The index is the place the matcher is about to take in out.each, so this must run before
    // that matcher is pushed.
    set->of.emplace_back(out.each.size(), alias);
  };
  std::vector<std::string> alternatives;
  for (const RosterEntry& e : roster) {
    std::vector<std::string> spellings;
    addSpelling(spellings, e.Name);
    for (const std::string& a : e.Aliases) addSpelling(spellings, a);
    if (spellings.empty()) continue;
    auto re = std::make_shared<const spelled>(spellings);
    if (!re->asciiForm) continue;
    addToSet(sieve(spellings), false);
    matcher m{e.ID, std::move(re), nullptr};
    auto group = byAgent.find(e.ID);
    if (group != byAgent.end() && !group->second.empty()) {
      m.alias = std::make_shared<const spelled>(group->second);
      // If the alias pattern fails to compile, the agent is still matched by its roster spellings.
      if (!m.alias->asciiForm) m.alias = nullptr;
      if (m.alias) {
        addToSet(sieve(group->second), true);
        alternatives.insert(alternatives.end(), group->second.begin(), group->second.end());
      }
    }
    out.each.push_back(std::move(m));
    alternatives.insert(alternatives.end(), spellings.begin(), spellings.end());
  }
  // "$.^" asks for a character after the end of the text and so matches nothing; a roster without
  // usable spellings thus names no line.
  out.union_ = compile(alternatives.empty() ? "$.^" : sieve(alternatives));
  if (!out.union_) out.union_ = compile("$.^");
  // A set can be searched only after Compile succeeds. Otherwise set_ stays null and namesOn tries
  // the patterns one by one.
  if (setOK && !set->of.empty() && set->set.Compile()) out.set_ = std::move(set);
  return out;
}

bool matchers::anyOn(std::string_view text) const {
  return union_ && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *union_);
}

// Gives two id lists for a line: all agents named, and those among them reached only through an
// alias. The set picks the candidates, the exact patterns give their spans, and overlapping spans
// are then settled by length.
std::pair<std::vector<std::string>, std::vector<std::string>> matchers::namesOn(
    std::string_view line, std::string_view own) const {
  std::vector<span> spans;
  std::vector<int> held;
  // Match returns false both when nothing matches and when it fails; the error kind tells them
  // apart, so a failure is not taken for a line without names.
  RE2::Set::ErrorInfo err{RE2::Set::kNoError};
  const bool some =
      set_ && set_->set.Match(re2::StringPiece(line.data(), line.size()), &held, &err);
  if (some) {
    for (int i : held) {
      const auto [at, alias] = set_->of[size_t(i)];
      const matcher& m = each[at];
      spansOf(alias ? *m.alias : *m.re, line, m.id, alias, spans);
    }
  } else if (!set_ || err.kind != RE2::Set::kNoError) {
    // Without the set, or when its automaton gave up, every pattern is tried.
    for (const matcher& m : each) {
      spansOf(*m.re, line, m.id, false, spans);
      if (m.alias) spansOf(*m.alias, line, m.id, true, spans);
    }
  }
  std::set<std::string> named, aliased;
  for (const span& s : spans) {
    bool beaten = false;
    for (const span& o : spans) {
      // A strictly longer overlapping span wins: in "code reviewer" the span 0 to 13 beats another
      // agent's "reviewer" at 5 to 13. Spans of equal length both stay, so a spelling shared by
      // two agents names both.
      if (o.start < s.end && o.end > s.start && o.end - o.start > s.end - s.start) {
        beaten = true;
        break;
      }
    }
    if (beaten) continue;
    (s.alias ? aliased : named).insert(s.id);
  }
  // The file's own agent is taken out only after the overlaps are settled, so its longer name
  // still hides a shorter name inside it.
  named.erase(std::string(own));
  aliased.erase(std::string(own));
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  // Walking the matchers puts the ids in roster order, and an id that occurs twice on the roster
  // is listed once.
  for (const matcher& m : each) {
    const bool n = named.contains(m.id);
    if (!n && !aliased.contains(m.id)) continue;
    if (has(out.first, m.id)) continue;
    out.first.push_back(m.id);
    if (!n) out.second.push_back(m.id);
  }
  return out;
}

// Takes the opening of an instruction file: a leading "---" block or HTML comment if there is one,
// then the first body lines that are not blank. Only whole lines are taken, within kMaxHeaderBytes
// and kMaxHeaderLines. A file of blank lines gives an empty header, which factsWith leaves out.
FactHeader headerOf(std::string_view text) {
  FactHeader h;
  std::vector<std::string_view> lines = splitLines(text);
  size_t first = 0;
  while (first < lines.size() && blank(lines[first])) ++first;
  if (first == lines.size()) return h;

  std::optional<size_t> leadEnd;
  const std::string_view head = TrimSpace(lines[first]);
  // If the closing mark is missing, leadEnd stays unset and the text is read as ordinary body from
  // its first line.
  if (head == "---") {
    for (size_t i = first + 1; i < lines.size(); ++i) {
      if (TrimSpace(lines[i]) == "---") {
        leadEnd = i;
        break;
      }
    }
  } else if (HasPrefix(head, "<!--")) {
    // Starts on the opening line itself, since a comment may close where it began.
    for (size_t i = first; i < lines.size(); ++i) {
      if (lines[i].find("-->") != std::string_view::npos) {
        leadEnd = i;
        break;
      }
    }
  }

  std::vector<std::string_view> kept;
  size_t total = 0, last = 0;
  // The extra byte is for the line feed that will join the lines.
  auto fits = [&](std::string_view l) { return total + l.size() + 1 <= kMaxHeaderBytes; };
  size_t body = 0;
  if (leadEnd) {
    for (size_t i = 0; i <= *leadEnd; ++i) {
      if (!fits(lines[i])) break;
      total += lines[i].size() + 1;
      kept.push_back(lines[i]);
      last = i;
    }
    body = *leadEnd + 1;
  }
  int bodyLines = 0;
  for (size_t i = body; i < lines.size() && bodyLines < kMaxHeaderLines; ++i) {
    // Blank lines are neither kept nor counted, so spacing does not use up the limit.
    if (blank(lines[i])) continue;
    if (!fits(lines[i])) break;
    total += lines[i].size() + 1;
    kept.push_back(lines[i]);
    last = i;
    ++bodyLines;
  }
  if (kept.empty()) return h;
  h.start_line = 1;
  h.end_line = int64_t(last) + 1;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) h.text += '\n';
    h.text += kept[i];
  }
  return h;
}

// Climbs from a table row to the nearest separator row and gives the 0-based indexes of the header
// and the separator. With the header on row 4 and the separator on row 5, row 7 gives 4 and 5. A
// line that does not open with "|" ends the table, and the climb with it; the header row itself
// gives nothing, as the search starts above it.
std::optional<std::pair<size_t, size_t>> tableHeader(const std::vector<std::string_view>& lines,
                                                     size_t row) {
  if (row >= lines.size() || !HasPrefix(TrimSpace(lines[row]), "|")) return std::nullopt;
  // Tests before it decrements, so the unsigned index visits row - 1 down to 0 without wrapping
  // round.
  for (size_t r = row; r-- > 0;) {
    std::string_view t = TrimSpace(lines[r]);
    if (t.empty() || !HasPrefix(t, "|")) return std::nullopt;
    if (RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), separatorRow())) {
      if (r > 0 && HasPrefix(TrimSpace(lines[r - 1]), "|")) return std::pair{r - 1, r};
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Builds the facts in file order, then the headers in roster order, and trims last. The same line
// found in several places is kept once, with the later places listed on it.
Facts factsWith(const matchers& m, const std::vector<RosterEntry>& roster, const Closure& closure) {
  Facts f;
  std::map<std::string, std::string> charterAgent;
  for (const RosterEntry& e : roster) {
    f.roster.push_back(FactAgent{e.ID, e.Name, e.Summary, e.Charter, e.BuiltIn});
    if (e.Synthesised) f.roster_synthesised = true;
    // If two agents share a charter, the later one on the roster counts as its owner.
    if (!e.Charter.empty()) charterAgent[e.Charter] = e.ID;
  }
  std::unordered_map<std::string, size_t> byKey;  // trimmed hit text → index in lines
  std::vector<int64_t> counts(closure.Files.size(), 0);
  for (size_t fi = 0; fi < closure.Files.size(); ++fi) {
    const File& file = closure.Files[fi];
    // A file that names nobody is skipped here with a count of 0, but it is still listed among
    // f.files below.
    if (!m.anyOn(file.Text)) continue;
    const std::vector<std::string_view> lines = splitLines(file.Text);
    auto ownIt = charterAgent.find(file.Path);
    const std::string own = ownIt == charterAgent.end() ? "" : ownIt->second;
    std::map<size_t, std::pair<std::vector<std::string>, std::vector<std::string>>> hits;
    for (size_t r : namedLines(*m.union_, file.Text, lines)) {
      auto names = m.namesOn(lines[r], own);
      // The scan can offer a line that names nobody in the end, for instance one with only the
      // file's own agent, so hits are counted after namesOn has decided.
      if (!names.first.empty()) hits.emplace(r, std::move(names));
    }
    counts[fi] = int64_t(hits.size());
    if (hits.empty()) continue;
    // An ordered set, so rows come out in file order and once each: with hits on rows 3 and 5, row
    // 4 is context for both but is written once.
    std::set<size_t> rows;
    for (const auto& [r, _] : hits) {
      if (r > 0 && !blank(lines[r - 1])) rows.insert(r - 1);
      rows.insert(r);
      if (r + 1 < lines.size() && !blank(lines[r + 1])) rows.insert(r + 1);
      if (auto th = tableHeader(lines, r)) {
        rows.insert(th->first);
        rows.insert(th->second);
      }
    }
    for (size_t r : rows) {
      const int64_t number = int64_t(r) + 1;
      auto hit = hits.find(r);
      if (hit == hits.end()) {
        f.lines.push_back(FactLine{file.Path, number, std::string(lines[r]), {}, {}, {}});
        continue;
      }
      const auto& [ids, aliasOnly] = hit->second;
      // Repeats are found by trimmed text, across files as well, so the same sentence with another
      // indent counts as one fact. Context lines are never entered here and may be repeated.
      std::string key(TrimSpace(lines[r]));
      auto seen = byKey.find(key);
      if (seen == byKey.end()) {
        byKey.emplace(std::move(key), f.lines.size());
        f.lines.push_back(FactLine{file.Path, number, std::string(lines[r]), ids, aliasOnly, {}});
        continue;
      }
      FactLine& first = f.lines[seen->second];
      first.also_at.push_back(FactWhere{file.Path, number});
      // The same text can name different agents in different files, because each charter leaves
      // out its own agent: a line seen first in the builder's charter gains builder when it turns
      // up elsewhere.
      for (const std::string& id : ids) {
        if (!has(first.names, id)) first.names.push_back(id);
      }
      for (const std::string& id : ids) {
        if (!has(aliasOnly, id)) {
          std::erase(first.via_alias, id);
        } else if (!has(first.via_alias, id) && first.also_at.size() == 1) {
          first.via_alias.push_back(id);
        }
      }
    }
  }
  for (const RosterEntry& e : roster) {
    // An agent without a charter, or whose charter the walk did not collect, gets no header.
    if (e.Charter.empty()) continue;
    for (const File& file : closure.Files) {
      if (file.Path != e.Charter) continue;
      FactHeader h = headerOf(file.Text);
      if (!h.text.empty()) {
        h.agent = e.ID;
        h.path = e.Charter;
        f.headers.push_back(std::move(h));
      }
      break;
    }
  }
  for (size_t fi = 0; fi < closure.Files.size(); ++fi) {
    const File& file = closure.Files[fi];
    f.files.push_back(FactFile{file.Path, file.SHA, file.Hop, file.NamedBy, counts[fi]});
  }
  // Must come last: the cost of a line includes the notes on whose file it is in, and those are
  // drawn from the roster and files filled in above.
  f.bound();
  return f;
}

Facts FactsFor(const std::vector<RosterEntry>& roster, const Closure& closure,
               const std::vector<FactAlias>& aliases) {
  Facts f = factsWith(matchersFor(roster, aliases), roster, closure);
  // Set after the trimming, which is unaffected: aliases are not part of the rendered excerpts.
  f.aliases = aliases;
  return f;
}

// Works out whose file each path is, for the notes in the rendered text. Only a charter carries an
// agent's name on to the files it points at; a file named solely by other files gets no entry.
Attribution Facts::attribution() const {
  Attribution a;
  for (const FactAgent& g : roster) {
    if (!g.charter.empty() && !g.name.empty()) a.charterOf[g.charter] = g.name;
  }
  for (const FactFile& file : files) {
    std::vector<std::string> names;
    for (const std::string& by : file.named_by) {
      auto it = a.charterOf.find(by);
      if (it != a.charterOf.end()) names.push_back(it->second);
    }
    if (!names.empty()) a.namedBy[file.path] = std::move(names);
  }
  return a;
}

std::string Attribution::suffix(const std::string& path) const {
  // Checked first, so a charter that another charter also points at is shown as its own agent's.
  if (auto it = charterOf.find(path); it != charterOf.end()) {
    return " \u2014 the charter of " + it->second;
  }
  auto it = namedBy.find(path);
  if (it == namedBy.end() || it->second.empty()) return "";
  if (it->second.size() == 1) return " \u2014 named by " + it->second[0] + "'s charter";
  return " \u2014 named by the charters of " + Join(it->second, ", ");
}

std::string Attribution::parenthetical(const std::string& path) const {
  if (auto it = charterOf.find(path); it != charterOf.end()) return " (" + it->second + "'s charter)";
  auto it = namedBy.find(path);
  if (it == namedBy.end() || it->second.empty()) return "";
  return " (named by " + Join(it->second, ", ") + ")";
}

std::string FactLine::render(const Attribution& attr) const {
  std::string out = std::to_string(line) + "| " + text + "\n";
  for (const FactWhere& w : also_at) {
    out += "     also at " + w.path + ":" + std::to_string(w.line) + attr.parenthetical(w.path) +
           "\n";
  }
  return out;
}

std::string FactHeader::render(const Attribution& attr) const {
  std::string out = "----- " + path + " lines " + std::to_string(start_line) + "\u2013" +
                    std::to_string(end_line) + attr.suffix(path) + " -----\n" + text;
  // Ends the text with a line feed, so what follows starts on a line of its own.
  if (text.empty() || text.back() != '\n') out += '\n';
  return out;
}

std::string FactHeader::renderNumbered(const Attribution& attr) const {
  std::string out = "----- " + path + attr.suffix(path) + " -----\n";
  int64_t n = start_line;
  for (std::string_view piece : splitLines(text)) {
    if (n > end_line) break;
    out += std::to_string(n) + "| ";
    out += piece;
    out += '\n';
    ++n;
  }
  return out;
}

int64_t Facts::headerBytes() const {
  const Attribution a = attribution();
  int64_t n = 0;
  for (const FactHeader& h : headers) n += int64_t(h.render(a).size());
  return n;
}

// Counts the rendered headers and lines only; the titles and file banners that renderExcerpts puts
// between them are not included.
int64_t Facts::PromptBytes() const {
  const Attribution a = attribution();
  int64_t n = headerBytes();
  for (const FactLine& l : lines) n += int64_t(l.render(a).size());
  return n;
}

// Headers are charged first and never cut, so lines get what is left: with 10 KiB of headers, 246
// KiB. The first line that goes over the limit is dropped along with all after it, even shorter
// ones that would fit; a total of exactly the limit is kept. The message spells out 256 KiB and
// has to change with kMaxFactBytes.
void Facts::bound() {
  const Attribution a = attribution();
  int64_t total = headerBytes();
  for (size_t i = 0; i < lines.size(); ++i) {
    total += int64_t(lines[i].render(a).size());
    if (total > int64_t(kMaxFactBytes)) {
      lines.erase(lines.begin() + ptrdiff_t(i), lines.end());
      bounded = "the facts stopped at 256 KiB";
      return;
    }
  }
}

void Facts::renderExcerpts(std::string& out) const {
  const Attribution a = attribution();
  out += "HEADERS \u2014 how each agent's own instruction file opens.\n";
  for (const FactHeader& h : headers) {
    out += '\n';
    out += h.render(a);
  }
  out += "\nFACTS \u2014 every line of this repository's instructions that names an agent,\n"
         "with one line either side for context. Each file says whose it is.\n";
  // A banner is written whenever the path changes, which gives one banner per file because
  // factsWith adds the lines file by file.
  const std::string* prev = nullptr;
  for (const FactLine& l : lines) {
    if (prev == nullptr || *prev != l.path) {
      out += "\n===== " + l.path + a.suffix(l.path) + " =====\n";
    }
    prev = &l.path;
    out += l.render(a);
  }
  if (!bounded.empty()) out += "\n(" + bounded + ", so some lines below that point are not here.)\n";
}

// The facts are stored under their repository_id. FactsFor does not set it, so the caller fills it
// in before saving.
Status SaveFacts(std::string_view state_dir, const Facts& facts) {
  return save(state_dir, facts.repository_id, kFactsFile, facts);
}

std::vector<FactHash> Facts::hashes() const {
  std::vector<FactHash> out;
  for (const FactHeader& h : headers) out.push_back(FactHash{h.path, 0, h.text});
  for (const FactLine& l : lines) {
    out.push_back(FactHash{l.path, l.line, l.text});
    // Only the path and line of a repeat were kept, so it is listed without text of its own.
    for (const FactWhere& w : l.also_at) out.push_back(FactHash{w.path, w.line, ""});
  }
  return out;
}

}  // namespace kesh::agentmap
