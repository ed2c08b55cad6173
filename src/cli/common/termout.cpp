#include "cli/common/termout.h"

#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include <fmt/format.h>

#include "base/human_duration.h"
#include "base/text/outside_text.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/terminal.h"

namespace kesh::cli {

void Put(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

namespace {

std::atomic<bool> utc_display{false};

std::string LocalZoneName(const Zone& z) { return ZoneLabel(z); }

std::string SpacedLine(std::string_view s) { return ReplaceAll(s, "\n", " "); }

}  // namespace

void SetUTCDisplay(bool on) { utc_display.store(on, std::memory_order_relaxed); }
bool UTCDisplay() { return utc_display.load(std::memory_order_relaxed); }

std::string Stamp(Time t) {
  if (IsZero(t)) return "—";
  if (UTCDisplay()) {
    const Civil c = ToCivil(t);
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}Z", c.year, c.month, c.day, c.hour,
                       c.minute);
  }
  return LocalMinute(t);
}

std::string ZoneLegend() {
  if (UTCDisplay()) return "times in UTC — the clock `claude -p \"/usage\"` and Codex `/status` print";
  return "times in local zone (" + LocalZoneName(LocalZone(Now())) + ") · --utc for UTC";
}

std::string Short(Duration d) {
  if (d < Duration::zero()) d = -d;
  return HumanDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
}

std::string Dur(int64_t s) { return HumanDuration(s * kSecond); }

void AppendHumanAge(std::string& out, Duration d) {
  // Whole seconds: an age under a second reads "0s", as a column wants; the
  // larger unit alone keeps a board's column narrow.
  const std::string words =
      HumanDuration(std::chrono::duration_cast<std::chrono::seconds>(std::max(d, Duration::zero())));
  out.append(words, 0, words.find(' '));
}

std::string HumanAge(Duration d) {
  std::string out;
  AppendHumanAge(out, d);
  return out;
}

std::string RelativeWords(Time t, Time now) {
  const Duration d = now - t;
  if (d < Duration::zero()) return "in " + HumanAge(-d);
  return HumanAge(d) + " ago";
}

std::string Truncate(std::string_view s, size_t n) {
  if (n < 1) n = 1;
  std::string line = SpacedLine(TrimSpace(s));
  if (line.size() <= n) return line;
  std::string out(CutAtBytes(line, n - 1));
  out += "…";
  return out;
}

TakenFlag TakeFlag(const std::vector<std::string>& args, std::string_view flag) {
  TakenFlag got;
  const std::string with_eq = std::string(flag) + "=";
  auto refuse = [&](std::string_view why) {
    TakenFlag r;
    r.refusal = std::string(flag) + std::string(why);
    return r;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool bare = a == flag;
    if (!bare && !a.starts_with(with_eq)) {
      got.rest.push_back(a);
      continue;
    }
    if (got.given) return refuse(" is said once.");
    got.given = true;
    if (!bare) {
      got.value = a.substr(with_eq.size());
      continue;
    }
    if (i + 1 >= args.size() || args[i + 1].starts_with("--")) return refuse(" needs a value.");
    got.value = args[++i];
  }
  return got;
}

// ---------------------------------------------------------------------------
// Tables.

TextTable::TextTable(std::FILE* out, const std::vector<std::string>& header)
    : w_(out), columns_(header.empty() ? 0 : header.size() - 1) {
  Row(header);
}

void TextTable::Row(const std::vector<std::string>& cells) {
  std::string row = "  ";
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) row.push_back('\t');
    // Cells carry names and words from outside: a control character in one
    // is written visibly, never sent to the terminal as it came.
    row += VisibleControls(cells[i]);
  }
  row.push_back('\n');
  w_.Write(row);
}

void TextTable::Spacer() { w_.Write("  " + std::string(columns_, '\t') + "\n"); }

size_t OutputColumns() {
  if (const char* env = std::getenv("COLUMNS"); env != nullptr && *env != '\0') {
    size_t n = 0;
    const char* end = env + std::strlen(env);
    if (auto [p, ec] = std::from_chars(env, end, n); ec == std::errc() && p == end && n > 0) return n;
  }
  if (::isatty(STDOUT_FILENO) == 1) {
    if (int cols = platform::TerminalColumns(STDOUT_FILENO); cols > 0) return static_cast<size_t>(cols);
  }
  return 80;
}

namespace {

// The last n characters of s after "…".
std::string CutFront(std::string_view s, size_t n) {
  const std::string line = Ellipsis(s, std::string_view::npos);
  const size_t count = RuneCount(line);
  if (count <= n) return line;
  size_t at = 0;
  for (size_t skip = count - (n - 1); skip > 0 && at < line.size(); --skip) {
    at += static_cast<unsigned char>(line[at]) < 0x80 ? 1 : DecodeRune(std::string_view(line).substr(at)).size;
  }
  return "…" + line.substr(at);
}

std::string CutTo(std::string_view s, size_t n, bool front) {
  if (RuneCount(s) <= n) return std::string(s);
  if (n <= 1) return "…";
  return front ? CutFront(s, n) : Ellipsis(s, n - 1);
}

}  // namespace

FittedTable FitToWidth(const std::vector<std::vector<std::string>>& rows,
                       const std::vector<FitColumn>& columns, size_t width) {
  const size_t n = columns.size();
  std::vector<size_t> natural(n, 0), floor(n, 0);
  for (const std::vector<std::string>& row : rows) {
    for (size_t i = 0; i < n && i < row.size(); ++i) natural[i] = std::max(natural[i], RuneCount(row[i]));
  }
  for (size_t i = 0; i < n; ++i) {
    const size_t header = rows.empty() || i >= rows[0].size() ? 0 : RuneCount(rows[0][i]);
    floor[i] = columns[i].floor == 0 ? natural[i] : std::min(natural[i], std::max(columns[i].floor, header));
  }
  std::vector<bool> kept(n, true);
  // Laid out: two blanks, then every kept column but the last padded by two.
  auto total = [&](const std::vector<size_t>& w) {
    size_t sum = 2, count = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!kept[i]) continue;
      sum += w[i];
      ++count;
    }
    return count == 0 ? sum : sum + 2 * (count - 1);
  };
  while (total(floor) > width) {
    size_t drop = n;
    for (size_t i = 0; i < n; ++i) {
      if (kept[i] && columns[i].keep > 0 && (drop == n || columns[i].keep < columns[drop].keep)) drop = i;
    }
    if (drop == n) break;
    kept[drop] = false;
  }
  std::vector<size_t> w = natural;
  while (total(w) > width) {
    size_t widest = n;
    for (size_t i = 0; i < n; ++i) {
      if (kept[i] && w[i] > floor[i] && (widest == n || w[i] > w[widest])) widest = i;
    }
    if (widest == n) break;
    --w[widest];
  }
  FittedTable out;
  for (size_t i = 0; i < n; ++i) {
    if (!kept[i] && !rows.empty() && i < rows[0].size()) out.left_out.push_back(rows[0][i]);
  }
  out.rows.reserve(rows.size());
  for (const std::vector<std::string>& row : rows) {
    std::vector<std::string>& cells = out.rows.emplace_back();
    for (size_t i = 0; i < n && i < row.size(); ++i) {
      if (kept[i]) cells.push_back(CutTo(row[i], w[i], columns[i].cut_front));
    }
  }
  return out;
}

std::string HangingLines(std::string_view lead, std::string_view text, size_t width, std::string_view unit_sep) {
  const size_t indent = RuneCount(lead);
  std::string out(lead);
  if (width < indent + 20) {
    out.append(text);
    out.push_back('\n');
    return out;
  }
  const size_t room = width - indent;
  // What a line may break between: words, or whole units (each but the last
  // ending in the separator's mark) where a unit fits on a line.
  std::vector<std::string> tokens;
  const auto words = [&tokens](std::string_view s) {
    for (std::string& w : Split(s, " "))
      if (!w.empty()) tokens.push_back(std::move(w));
  };
  if (unit_sep.empty()) {
    words(text);
  } else {
    const std::vector<std::string> units = Split(text, unit_sep);
    for (size_t i = 0; i < units.size(); ++i) {
      std::string unit(TrimSpace(units[i]));
      if (i + 1 < units.size()) unit += " " + std::string(TrimSpace(unit_sep));
      if (RuneCount(unit) <= room) {
        tokens.push_back(std::move(unit));
      } else {
        words(unit);
      }
    }
  }
  size_t used = 0;
  for (const std::string& token : tokens) {
    const size_t w = RuneCount(token);
    if (used > 0 && used + 1 + w > room) {
      out.push_back('\n');
      out.append(indent, ' ');
      used = 0;
    } else if (used > 0) {
      out.push_back(' ');
      ++used;
    }
    out.append(token);
    used += w;
  }
  out.push_back('\n');
  return out;
}

// ---------------------------------------------------------------------------
// JSON.

json::Options EmitOptions() { return json::Options::Indented("", "  "); }

int EmitEncoded(const Result<std::string>& doc, std::FILE* out, std::FILE* err) {
  std::string why;
  if (!doc) {
    why = doc.error().text();
  } else {
    // Written as it is with the line feed after: a copy to append it would
    // be a second whole document in fresh memory.
    const std::string& text = *doc;
    errno = 0;
    const bool wrote = std::fwrite(text.data(), 1, text.size(), out) == text.size() &&
                       std::fputc('\n', out) != EOF;
    if (std::fflush(out) == 0 && wrote) return 0;
    const int e = errno != 0 ? errno : EIO;
    std::clearerr(out);
    why = "write /dev/stdout: " + ErrnoText(e);
  }
  std::fputs(("kesh: " + why + "\n").c_str(), err);
  std::fflush(err);
  return 1;
}

wire::Envelope TopicEnvelope(std::string_view topic, json::Raw data, Time at) {
  wire::Envelope env;
  env.type = std::string(wire::kTypeSnapshot);
  env.at = at;
  env.topic = std::string(topic);
  env.data = std::move(data);
  return env;
}

}  // namespace kesh::cli
