#include "onboard/repo_list.h"

#include <unistd.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "onboard/candidates.h"
#include "onboard/canonical.h"
#include "onboard/typed_paths.h"
#include "platform/terminal.h"
#include "platform/words.h"

namespace kesh::onboard {

namespace {

constexpr char kEsc = 27;
constexpr std::string_view kListHelp =
    "[↑↓] move   [space] toggle   [a] all   [n] none   [enter] confirm   [q] quit install";
constexpr std::string_view kEditHelp =
    "type a path   [tab] complete   [enter] add it   [esc] go back";

std::string Counted(int64_t n, std::string_view one, std::string_view many) {
  return n == 1 ? fmt::format("1 {}", one) : fmt::format("{} {}", Comma(n), many);
}

bool IsEnter(char c) { return c == 13 || c == 10; }

}  // namespace

bool AddState::Submit() {
  Result<std::string> r = Resolve ? Resolve(Text) : ResolveCheckout(Text, Home);
  if (!r) {
    Message = r.error().text();
    return false;
  }
  Editing = false;
  Text.clear();
  Added = *r;
  Message = "added the checkout at " + DisplayPath(*r, Home);
  return true;
}

std::vector<Candidate> Offered(const std::vector<Candidate>& all) {
  std::vector<Candidate> out;
  for (const Candidate& c : all)
    if (c.Excluded.empty()) out.push_back(c);
  return out;
}

std::string Evidence(const Candidate& c, Time now) {
  std::vector<std::string> parts;
  parts.push_back(c.Declared == 0 ? "no agents" : Counted(c.Declared, "agent declared", "agents declared"));
  if (c.Sessions == 0) {
    parts.push_back(c.Added ? "no sessions yet" : "no sessions");
  } else {
    parts.push_back(Counted(c.Sessions, "session", "sessions"));
  }
  if (!IsZero(c.LastActivity)) parts.push_back("last " + LastWords(c.LastActivity, now));
  return Join(std::span<const std::string>(parts), " · ");
}

std::string NotListed(const std::vector<Candidate>& all) {
  std::map<std::string, Exclusion> by;
  for (const Candidate& c : all) {
    if (c.Excluded.empty()) continue;
    Exclusion& e = by[c.Excluded];
    e.Reason = c.Excluded;
    e.Sessions += c.Sessions;
    ++e.Paths;
  }
  std::vector<std::string> parts;
  for (std::string_view reason : ExcludedOrder()) {
    auto it = by.find(std::string(reason));
    if (it == by.end()) continue;
    const Exclusion& e = it->second;
    const std::string count = e.Sessions > 0 ? Counted(e.Sessions, "session", "sessions")
                                             : Counted(e.Paths, "place", "places");
    parts.push_back(count + " " + ExcludedPhrase(reason));
  }
  if (parts.empty()) return "";
  return "not listed: " + Join(std::span<const std::string>(parts), " · ");
}

std::string TickedSentence(const std::vector<Candidate>& offered, const Ticks& ticks, bool answered) {
  if (answered) return "Ticked: repositories Kesh may write in.";
  bool more = false, fewer = false;
  for (size_t i = 0; i < offered.size(); ++i) {
    const bool ticked = i < ticks.size() && ticks[i];
    more = more || (ticked && !offered[i].Preselected);
    fewer = fewer || (!ticked && offered[i].Preselected);
  }
  std::string out(kTickedDeclared.substr(0, kTickedDeclared.size() - 1));
  if (more) out += ", and those Kesh may already write in";
  if (fewer) out += " — except where Kesh may not write yet: one removed, or a workspace's member not yet selected";
  return out + ".";
}

std::vector<std::string> RenderList(const std::vector<Candidate>& all, const Ticks& ticks,
                                    int cursor, const AddState* add, std::string_view home,
                                    Time now, std::string_view ticked) {
  const std::vector<Candidate> rows = Offered(all);
  std::vector<std::string> out;
  out.push_back(fmt::format("Kesh has seen sessions in {}. It will write only where you say.",
                            Counted(static_cast<int64_t>(rows.size()), "place", "places")));
  out.push_back(std::string(ticked));
  out.push_back("");
  std::vector<std::string> shown;
  size_t width = 0;
  for (const Candidate& c : rows) {
    shown.push_back(DisplayPath(c.Path, home));
    width = std::max(width, shown.back().size());
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const bool ticked = i < ticks.size() && ticks[i];
    const size_t chars = RuneCount(shown[i]);
    out.push_back(fmt::format("{} {} {}{}   {}", static_cast<int>(i) == cursor ? ">" : " ",
                              ticked ? "[x]" : "[ ]", shown[i],
                              std::string(width > chars ? width - chars : 0, ' '),
                              Evidence(rows[i], now)));
  }
  if (std::string nl = NotListed(all); !nl.empty()) out.push_back("  " + nl);
  if (add != nullptr) {
    const char* mark = cursor == static_cast<int>(rows.size()) ? ">" : " ";
    out.push_back("");
    out.push_back(add->Editing ? fmt::format("{} [+] path: {}", mark, add->Text)
                               : fmt::format("{} [+] add a repository by path…", mark));
    if (!add->Message.empty()) out.push_back("      " + add->Message);
  }
  out.push_back("");
  out.push_back("Kesh writes a small contract block into the charters of the repositories");
  out.push_back("you select. Nothing else is touched. Change this later with " +
                std::string(platform::kWords.repos_place) + ".");
  return out;
}

KeyResult PromptKey(std::string_view key, int rows, int& cursor, Ticks& ticks, AddState* add) {
  if (key.empty()) return KeyResult::kIgnored;
  const char c = key[0];
  if (add != nullptr && add->Editing) {
    if (c == 3) return KeyResult::kQuit;
    if (c == kEsc) {
      if (key.size() > 1) return KeyResult::kIgnored;
      add->Editing = false;
      add->Text.clear();
      add->Message.clear();
      return KeyResult::kMoved;
    }
    if (c == 8 || c == 127) {
      if (!add->Text.empty()) {
        const DecodedRune last = DecodeLastRune(add->Text);
        add->Text.resize(add->Text.size() - static_cast<size_t>(std::max(last.size, 1)));
      }
      return KeyResult::kMoved;
    }
    if (c == 9) {
      add->Text = CompleteDir(add->Text, add->Home);
      return KeyResult::kMoved;
    }
    if (IsEnter(c)) return add->Submit() ? KeyResult::kAdded : KeyResult::kMoved;
    for (char b : key) {
      const auto u = static_cast<unsigned char>(b);
      if (u >= 32 && u != 127) add->Text += b;
    }
    return KeyResult::kMoved;
  }
  if (key.size() >= 3 && c == kEsc && key[1] == '[' && key[2] == 'A') {
    cursor = std::max(cursor - 1, 0);
    return KeyResult::kMoved;
  }
  if (key.size() >= 3 && c == kEsc && key[1] == '[' && key[2] == 'B') {
    cursor = std::min(cursor + 1, rows);
    return KeyResult::kMoved;
  }
  const bool on_add = cursor == rows;
  switch (c) {
    case 3:
    case 'q':
    case 'Q':
      return KeyResult::kQuit;
    case 13:
    case 10:
      if (on_add && add != nullptr) {
        add->Editing = true;
        add->Message.clear();
        return KeyResult::kMoved;
      }
      return KeyResult::kConfirm;
    case ' ':
      if (on_add) {
        if (add != nullptr) {
          add->Editing = true;
          add->Message.clear();
        }
      } else if (cursor >= 0 && static_cast<size_t>(cursor) < ticks.size()) {
        ticks[static_cast<size_t>(cursor)] = !ticks[static_cast<size_t>(cursor)];
      }
      return KeyResult::kMoved;
    case 'a':
    case 'A':
      std::fill(ticks.begin(), ticks.end(), true);
      return KeyResult::kMoved;
    case 'n':
    case 'N':
      std::fill(ticks.begin(), ticks.end(), false);
      return KeyResult::kMoved;
    default:
      return KeyResult::kIgnored;
  }
}

ListState AcceptAdded(ListState s, std::string_view p) {
  const std::string want = Canonical(p);
  for (size_t i = 0; i < s.rows.size(); ++i) {
    if (Canonical(s.rows[i].Path) != want) continue;
    if (i < s.ticks.size()) s.ticks[i] = true;
    s.cursor = static_cast<int>(i);
    return s;
  }
  s.all.push_back(CandidateFor(p));
  s.rows = Offered(s.all);
  s.ticks.push_back(true);
  s.cursor = static_cast<int>(s.rows.size()) - 1;
  return s;
}

Answer PromptRepos(const std::vector<Candidate>& all, const Ticks& ticks, std::string_view home,
                   Time now, int in, std::FILE* out) {
  auto print = [out](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), out);
    std::fflush(out);
  };
  ListState s{all, Offered(all), ticks, 0};
  auto unticked = [&s] { return Ticks(s.rows.size(), false); };
  Result<std::unique_ptr<platform::RawMode>> raw = platform::EnterRawMode(in);
  if (!raw) {
    for (const std::string& line : RenderList(s.all, s.ticks, -1, nullptr, home, now))
      print(line + "\n");
    print("  (this terminal cannot be put in raw mode; nothing was selected —\n");
    print("   re-run with --repos <path,…> or --all-repos)\n");
    return {unticked(), s.rows, true};
  }
  AddState add;
  add.Home = std::string(home);
  size_t drawn = 0;
  auto draw = [&] {
    if (drawn > 0) print(fmt::format("\x1b[{}A\x1b[J", drawn));
    int width = platform::TerminalColumns(in);
    if (width <= 0) width = 80;
    std::vector<std::string> lines = RenderList(s.all, s.ticks, s.cursor, &add, home, now);
    lines.emplace_back(add.Editing ? kEditHelp : kListHelp);
    drawn = 0;
    for (const std::string& line : lines) {
      print("\x1b[2K" + line + "\r\n");
      const size_t chars = RuneCount(line);
      drawn += std::max<size_t>(1, (chars + static_cast<size_t>(width) - 1) / static_cast<size_t>(width));
    }
  };
  draw();
  platform::DiscardTypeAhead(in, nullptr);
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n <= 0) break;
    switch (PromptKey(std::string_view(buf, static_cast<size_t>(n)),
                      static_cast<int>(s.rows.size()), s.cursor, s.ticks, &add)) {
      case KeyResult::kIgnored:
        break;
      case KeyResult::kAdded: {
        std::string added = std::move(add.Added);
        add.Added.clear();
        if (!added.empty()) s = AcceptAdded(std::move(s), added);
        draw();
        break;
      }
      case KeyResult::kConfirm:
        draw();
        (*raw)->Restore();
        print("\n");
        return {s.ticks, s.rows, true};
      case KeyResult::kQuit:
        (*raw)->Restore();
        print("\n");
        return {s.ticks, s.rows, false};
      case KeyResult::kMoved:
        draw();
        break;
    }
  }
  (*raw)->Restore();
  return {unticked(), s.rows, true};
}

}  // namespace kesh::onboard
