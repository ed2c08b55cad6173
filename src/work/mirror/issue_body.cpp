// The mirror's texts on GitHub: issue bodies, markers, claim lines, footer.

#include "work/mirror/issue_body.h"

#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "work/core/repository.h"

namespace kesh::work {
namespace {

// It ends in "key=", so parseIssueMarker finds no marker whose first field is something else.
// kMarkerWord still matches such a body, and issueMarkerRepository then answers "-".
constexpr std::string_view kMarkerStart = "<!-- kesh:task key=";
constexpr std::string_view kMarkerWord = "<!-- kesh:task";
// Holds a "\n", so a search for it needs text whose line ends are already normalised.
// IssueBodyText spells the same bytes out by hand, and the two must change together.
constexpr std::string_view kFooterStart = "---\nFiled by ";
constexpr std::string_view kDot = " \xC2\xB7 ";  // a space, U+00B7, a space
constexpr std::string_view kLineBlanks = " \t\r\n";

// Used for cutting and for measuring, so both reckon with the same length: 27 bytes of notice and
// four newlines, 31 bytes more than the marker alone.
std::string cutNoticeSuffix(std::string_view marker) {
  return fmt::format("\n\n{}\n\n{}", kCutNotice, marker);
}

// Moves a cut point back to the first byte of the character it falls in.
size_t characterStart(std::string_view text, size_t cut) {
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// Removes "-->" until none is left (a removal can join two halves into one).
std::string withoutCommentEnd(std::string text) {
  // Each search starts from the front again, since a joined "-->" can begin before the place of
  // the removal: "--->->" first becomes "-->", then nothing.
  for (size_t at; (at = text.find("-->")) != std::string::npos;) text.erase(at, 3);
  return text;
}

// Inner blanks go too, because ParseClaimLine splits fields at blanks. They go before "-->" does:
// "-- >" becomes a comment end only once its blank is out.
std::string claimField(std::string_view value) {
  std::string out;
  for (char c : TrimSpace(value)) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out += c;
  }
  return withoutCommentEnd(std::move(out));
}

std::string joinLines(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string BoundIssueText(std::string_view body, std::string_view marker, std::string_view separator) {
  if (body.size() + separator.size() + marker.size() <= kIssueTextBound)
    return fmt::format("{}{}{}", body, separator, marker);
  const std::string suffix = cutNoticeSuffix(marker);
  // Without the test the unsigned subtraction would wrap. A suffix that fills the bound leaves no
  // room for the body, and the result is then the suffix alone.
  size_t cut = suffix.size() < kIssueTextBound ? kIssueTextBound - suffix.size() : 0;
  // Takes effect only with a separator longer than the suffix's own 31 bytes; with a shorter one,
  // a body that gets here is longer than the cut.
  if (cut > body.size()) cut = body.size();
  cut = characterStart(body, cut);
  return std::string(TrimRight(body.substr(0, cut), kLineBlanks)) + suffix;
}

std::string TaskMarker(std::string_view key, std::string_view repository) {
  std::string out = fmt::format("{}{}", kMarkerStart, key);
  if (!repository.empty()) out += fmt::format(" repo={}", repository);
  out += " cap=pickup -->";
  return out;
}

std::string SendMarker(std::string_view key) { return fmt::format("<!-- kesh:send key={} -->", key); }

std::string IssueBodyText(std::string_view summary, std::string_view description, std::string_view acceptance,
                          std::string_view agent, std::string_view mac, std::string_view marker) {
  std::string text;
  if (std::string_view s = TrimSpace(summary); !s.empty()) text += fmt::format("{}\n\n", s);
  if (std::string_view d = TrimSpace(description); !d.empty()) text += fmt::format("## Description\n\n{}\n\n", d);
  if (std::string_view a = TrimSpace(acceptance); !a.empty()) text += fmt::format("## Done when\n\n{}\n\n", a);
  agent = TrimSpace(agent);
  text += fmt::format("---\nFiled by {}{}{}{}via Kesh", agent.empty() ? std::string_view("a session") : agent,
                      kDot, mac, kDot);
  // The footer stands last, so a body over the bound loses it first, then the acceptance, then the
  // end of the description. The marker survives as part of the suffix.
  return BoundIssueText(text, marker, "\n");
}

int issueHeading(std::string_view line) {
  line = TrimSpace(line);
  size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  if (hashes < 2 || hashes > 3 || hashes == line.size()) return 0;
  if (line[hashes] != ' ' && line[hashes] != '\t') return 0;
  // "## Done when ##" loses its closing hashes and then the blank before them, giving "Done when".
  // "## ##" comes out empty and is no heading.
  std::string_view rest = TrimSpace(TrimRight(TrimSpace(line.substr(hashes)), "#"));
  if (rest.empty()) return 0;
  if (EqualFold(rest, "Description")) return 1;
  if (EqualFold(rest, "Done when")) return 2;
  return 0;
}

ParsedIssueBody ParseIssueBody(std::string_view body) {
  ParsedIssueBody out;
  std::vector<std::string> lines;
  for (std::string& line : Split(NormaliseLineEnds(body), "\n")) {
    // Marker lines go before the cut notice is looked for, because the marker is written after the
    // notice and would otherwise be the last line.
    if (!HasPrefix(TrimSpace(line), kMarkerStart)) lines.push_back(std::move(line));
  }
  size_t end = lines.size();
  size_t last = end;
  while (last > 0 && TrimSpace(lines[last - 1]).empty()) --last;
  // The notice counts only as the last line that is not blank; the same words further up stay
  // ordinary text.
  if (last > 0 && TrimSpace(lines[last - 1]) == kCutNotice) {
    end = last - 1;
    out.Truncated = true;
  }
  std::string text = joinLines(lines, 0, end);
  // A body without words starts with its footer, so no newline stands before it. Elsewhere the
  // newline is required, and the last match wins, which leaves an earlier quoted footer among the
  // words.
  if (HasPrefix(text, kFooterStart)) {
    text.clear();
  } else if (size_t at = text.rfind(fmt::format("\n{}", kFooterStart)); at != std::string::npos) {
    text.resize(at);
  }
  std::string sections[3];
  bool started[3] = {false, false, false};
  bool headed = false;
  int current = 0;
  for (const std::string& line : Split(text, "\n")) {
    // A heading that is not recognised gives 0 and stays as a line of the current section. A
    // repeated one resumes its section, adding to what is there.
    if (int h = issueHeading(line); h != 0) {
      current = h;
      headed = true;
      continue;
    }
    if (started[current]) sections[current] += '\n';
    sections[current] += line;
    started[current] = true;
  }
  if (headed) {
    out.Body.Summary = std::string(TrimSpace(sections[0]));
    out.Body.Description = std::string(TrimSpace(sections[1]));
    out.Body.Acceptance = std::string(TrimSpace(sections[2]));
    out.Structured = true;
  } else {
    out.Body.Description = std::string(TrimSpace(text));
  }
  return out;
}

DescriptionShown issueDescriptionShown(std::string_view summary, std::string_view description,
                                       std::string_view body) {
  std::string prefix;
  if (std::string_view s = TrimSpace(summary); !s.empty()) prefix = fmt::format("{}\n\n", s);
  prefix += "## Description\n\n";
  const std::string_view trimmed = TrimSpace(description);
  const std::string text = prefix + std::string(trimmed);
  const std::optional<issueMarker> own = parseIssueMarker(body);
  const std::string marker =
      own ? own->raw : fmt::format("{}{} -->", kMarkerStart, std::string(64, '0'));
  const std::string suffix = cutNoticeSuffix(marker);
  if (suffix.size() > kIssueTextBound - 1) return {0, true};
  size_t cut = kIssueTextBound - suffix.size();
  // The suffix is reserved even for a body that needs no cut. That agrees with IssueBodyText:
  // after a description it writes at least 33 bytes besides the marker (blank line, footer,
  // newline), the suffix has 31, so a description in an uncut body also counts as whole here.
  if (cut >= text.size()) return {trimmed.size(), false};
  cut = characterStart(text, cut);
  const size_t kept = TrimRight(std::string_view(text).substr(0, cut), kLineBlanks).size();
  // A long summary can put the cut inside the prefix, where the subtraction would wrap; then
  // nothing of the description shows.
  return {kept > prefix.size() ? kept - prefix.size() : 0, true};
}

std::string NormaliseLineEnds(std::string_view text) {
  // The pair goes first; the other way round "\r\n" would turn into two line ends.
  return ReplaceAll(ReplaceAll(text, "\r\n", "\n"), "\r", "\n");
}

std::string normWords(std::string_view text) { return std::string(TrimSpace(NormaliseLineEnds(text))); }

bool SameWords(std::string_view a, std::string_view b) { return normWords(a) == normWords(b); }

std::optional<issueMarker> parseIssueMarker(std::string_view body) {
  const size_t at = body.rfind(kMarkerStart);
  if (at == std::string_view::npos) return std::nullopt;
  // Starts before "key=", not after it, so that the key is read by the same loop as the other
  // fields.
  const size_t fields_at = at + std::string_view("<!-- kesh:task ").size();
  const size_t end = body.find("-->", fields_at);
  if (end == std::string_view::npos) return std::nullopt;
  issueMarker m;
  m.raw = std::string(body.substr(at, end + 3 - at));
  bool key = false, repo = false, cap = false;
  for (const std::string& field : Fields(body.substr(fields_at, end - fields_at))) {
    const CutResult c = Cut(field, "=");
    bool* seen = c.before == "key" ? &key : c.before == "repo" ? &repo : c.before == "cap" ? &cap : nullptr;
    if (seen == nullptr) continue;
    // One bad field makes the whole marker unreadable; there is no falling back to an earlier
    // marker in the body.
    if (!c.found || c.after.empty() || *seen) return std::nullopt;
    *seen = true;
    (c.before == "key" ? m.key : c.before == "repo" ? m.repo : m.cap) = std::string(c.after);
  }
  // TaskMarker without a repository writes cap alone, which ends here as unreadable.
  if (!key || repo != cap) return std::nullopt;
  return m;
}

std::string issueMarkerRepository(std::string_view body) {
  if (std::optional<issueMarker> m = parseIssueMarker(body); m && !m->repo.empty()) return RepositoryKey(m->repo);
  return Contains(body, kMarkerWord) ? "-" : "";
}

std::string ClaimLine(const IssueClaim& claim, bool released) {
  std::string out = fmt::format("<!-- kesh:claim machine={} login={}", claimField(claim.Machine),
                                claimField(claim.Login));
  // Must stand before the name, since the reader takes everything after "name=" as the name.
  if (released) out += " released";
  std::string name = ReplaceAll(ReplaceAll(claim.Name, "\r", " "), "\n", " ");
  name = std::string(TrimSpace(withoutCommentEnd(std::move(name))));
  if (!name.empty()) out += fmt::format(" name={}", name);
  out += " -->";
  return out;
}

std::optional<ParsedClaim> ParseClaimLine(std::string_view body) {
  constexpr std::string_view kStart = "<!-- kesh:claim ";
  const size_t at = body.find(kStart);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t end = body.find("-->", at + kStart.size());
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view text = TrimSpace(body.substr(at + kStart.size(), end - at - kStart.size()));
  ParsedClaim out;
  // The blank before it tells the field from the tail of a word such as "surname=".
  if (size_t name = text.find("name="); name != std::string_view::npos && (name == 0 || text[name - 1] == ' ')) {
    out.Claim.Name = std::string(TrimSpace(text.substr(name + 5)));
    // Cutting the name off keeps its words from being read as fields, for instance a Mac named
    // "released".
    text = text.substr(0, name);
  }
  for (const std::string& field : Fields(text)) {
    if (HasPrefix(field, "machine=")) {
      out.Claim.Machine = field.substr(8);
    } else if (HasPrefix(field, "login=")) {
      out.Claim.Login = field.substr(6);
    } else if (field == "released") {
      out.Released = true;
    }
  }
  if (out.Claim.Login.empty()) return std::nullopt;
  return out;
}

std::optional<IssueFooter> ParseIssueFooter(std::string_view body) {
  const std::string text = NormaliseLineEnds(body);
  const size_t at = text.rfind(kFooterStart);
  if (at == std::string::npos) return std::nullopt;
  std::string_view line = std::string_view(text).substr(at + kFooterStart.size());
  line = line.substr(0, line.find('\n'));
  const std::vector<std::string> parts = Split(line, kDot);
  if (parts.size() < 3 || TrimSpace(parts.back()) != "via Kesh") return std::nullopt;
  IssueFooter out;
  out.Agent = std::string(TrimSpace(parts.front()));
  std::vector<std::string> middle(parts.begin() + 1, parts.end() - 1);
  // Only the first part is the agent and the last the closing words. "A · B · C · via Kesh" gives
  // agent "A" and Mac "B · C".
  out.Mac = std::string(TrimSpace(Join(middle, kDot)));
  if (out.Agent.empty()) return std::nullopt;
  return out;
}

}  // namespace kesh::work
