// The install's guidance choice (on a real pseudo-terminal where it asks)
// and its styles, over real folders with a runner the test plays.

#include "cli/install/install_style.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "integrate/notes.h"
#include "cli/install/asset_work.h"
#include "cli/agentparts/chart_home.h"
#include "cli/common/install_opts.h"
#include "cli/install/repos_question.h"
#include "testing/captured_file.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace install_style_test {
namespace {

using kesh::testing::ReadFile;
using kesh::testing::WriteFile;

constexpr std::string_view kLogo = R"(<svg viewBox="0 0 24 24"><path d="M1 1 L2 2"/></svg>)";

// Builds an expected note the way InstallOpts::PrintWrapped prints one, two spaces, the wrapped
// text and a newline, so the expectations hold the sentences and not the places where they wrap.
std::string Note(std::string_view text) { return "  " + integrate::WrapNote(text) + "\n"; }

// The text written to a temporary file.
using kesh::testing::Drain;

// Whether thread tid of this process is blocked in a read of fd.
bool ReadingFd(pid_t tid, int fd) {
  // Zero means the thread has not stored its id yet, so there is nothing to look up.
  if (tid == 0) return false;
  // For a blocked thread the kernel writes the number of the system call and then its arguments in
  // hex, so a read of descriptor 5 on x86-64 begins "0 0x5 ". The space at the end of the prefix
  // keeps descriptor 0x5 from matching 0x51.
  const std::string now = ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
  return now.starts_with(fmt::format("{} {:#x} ", SYS_read, fd));
}

class InstallStyle : public ::testing::Test {
 protected:
  InstallStyle() : out_(std::tmpfile()), empty_in_(std::tmpfile()) {
    saved_ = TerminalCanAskFn();
    opts.out = out_;
    opts.in = empty_in_;
  }
  ~InstallStyle() override {
    TerminalCanAskFn() = saved_;
    std::fclose(out_);
    std::fclose(empty_in_);
  }
  std::string Repo(const std::string& name) {
    const std::string r = base.Sub(name);
    std::filesystem::create_directories(r);
    return r;
  }
  assetWork Work(const std::string& repo) {
    // A pending icon is what makes settleGuidance and settleStyles consider a repository, so the
    // list must not be empty.
    assetWork w;
    w.repo = repo;
    w.pendingIcons = {"ostra"};
    return w;
  }
  std::string Out() { return Drain(out_); }

  kesh::testing::TempDir base;
  InstallOpts opts;
  std::FILE* out_;
  std::FILE* empty_in_;
  std::function<bool(int)> saved_;
};

TEST_F(InstallStyle, OnATerminalTheOwnerIsAskedOnceAndTheThirdFollowsTheAnswer) {
  const std::string a = Repo("alpha"), b = Repo("beta"), c = Repo("gamma");
  WriteFile(a + "/logo.svg", std::string(kLogo));
  WriteFile(b + "/assets/logo.svg", std::string(kLogo));
  struct Case {
    std::string answer;
    // The repository gamma must follow. "2" picks the second candidate, while 0 and 9 are out of
    // range, "x" is no number and an empty line gives none, so those four fall back to the first.
    std::string want;
  } cases[] = {{"2", b}, {"0", a}, {"9", a}, {"x", a}, {"", a}};
  // The pseudo-terminal is a real one, so the real check is installed here and has to recognise
  // it.
  TerminalCanAskFn() = TerminalCanAsk;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.answer);
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    InstallOpts o;
    // Each stream gets its own duplicate, because fclose closes the descriptor under it and the
    // two streams are closed one after the other.
    o.in = ::fdopen(::dup(slave), "r");
    o.out = ::fdopen(::dup(slave), "w");
    // Only the install's side holds the terminal now: once it is done the
    // reads below end instead of waiting.
    ::close(slave);
    // Taken before the thread starts: the thread closes o.in, after which fileno could not be
    // asked.
    const int in_fd = ::fileno(o.in);
    LineReader in(in_fd);
    guidanceGuide guide;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread t([&] {
      // The kernel's thread id, not the std::thread id, is what names the folder under
      // /proc/self/task that ReadingFd looks in.
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      guide = settleGuidance(o, {Work(a), Work(b), Work(c)}, {a, b}, in);
      // Closing both streams drops the last holders of the slave side, so a read of the master
      // fails instead of blocking when the install ends without asking.
      std::fclose(o.in);
      std::fclose(o.out);
      done = true;
    });
    std::string seen;
    char buf[1024];
    // The prompt has no newline and may arrive in pieces, so output is collected until the prompt
    // is in it. A read that gives nothing ends the loop, and the expectation on the text then
    // reports what was seen.
    while (!Contains(seen, "  [1] ")) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    // What is typed before the question drops its type-ahead is lost: type
    // once the install waits in its read of the terminal.
    while (!done && !ReadingFd(tid, in_fd)) std::this_thread::yield();
    // A terminal in line mode hands input over once the newline arrives, so even the empty answer
    // has to send one.
    const std::string line = cs.answer + "\n";
    EXPECT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // The thread writes guide, so it must have ended before guide is read below.
    t.join();
    ::close(master);
    // The terminal turns each newline the install writes into a carriage return and a newline;
    // this undoes it before comparing.
    seen = ReplaceAll(seen, "\r\n", "\n");
    EXPECT_TRUE(seen.starts_with(
        Note("more than one repository carries design guidance, and the others declare no preference. Which should "
             "the icons follow?") +
        "    1) alpha (logo.svg)\n    2) beta (assets/logo.svg)\n  [1] "))
        << seen;
    // Alpha and beta carry guidance of their own, so the answer must not move them: it settles
    // gamma alone.
    EXPECT_EQ(guide.at(a).Repo, a);
    EXPECT_EQ(guide.at(b).Repo, b);
    EXPECT_EQ(guide.at(c).Repo, cs.want);
  }
}

// Two ways to go without a question, with a different note for each: no terminal to ask on, and a
// dry run on one. The input is empty in both.
TEST_F(InstallStyle, WithoutATerminalOrInADryRunTheFirstIsUsedAndNothingRead) {
  const std::string a = Repo("alpha"), b = Repo("beta"), c = Repo("gamma");
  WriteFile(a + "/logo.svg", std::string(kLogo));
  WriteFile(b + "/logo.svg", std::string(kLogo));
  LineReader in(::fileno(empty_in_));
  TerminalCanAskFn() = [](int) { return false; };
  guidanceGuide guide = settleGuidance(opts, {Work(a), Work(b), Work(c)}, {a, b, c}, in);
  EXPECT_EQ(guide.at(c).Repo, a);
  EXPECT_EQ(Out(), Note("two repositories carry design guidance and nobody could be asked which, so the first is "
                        "used: alpha (logo.svg).") +
                       Note("style guidance: alpha (logo.svg); nothing in gamma, so it follows it"));

  // Both steps are needed before the second half: rewinding alone would leave the old text in the
  // file, and truncating alone would leave the write position beyond its new end.
  std::rewind(out_);
  ASSERT_EQ(::ftruncate(::fileno(out_), 0), 0);
  // The terminal now says it can ask, so the dry run is the one thing left that holds the question
  // back.
  TerminalCanAskFn() = [](int) { return true; };
  opts.dryRun = true;
  // Gamma alone has icons to draw, yet alpha and beta are still candidates, because the ticked
  // folders are looked at too.
  guide = settleGuidance(opts, {Work(c)}, {a, b, c}, in);
  EXPECT_EQ(guide.at(c).Repo, a);
  EXPECT_EQ(Out(), Note("more than one repository carries design guidance and the others declare no preference, so "
                        "a real run would ask which the icons should follow (alpha (logo.svg); beta (logo.svg)); "
                        "this dry run asks nothing and uses the first: alpha (logo.svg).") +
                       Note("style guidance: alpha (logo.svg); nothing in gamma, so it follows it"));
}

TEST_F(InstallStyle, ThreeRepositoriesFollowingOneSourceCostOneRunAndEachGetsItsFile) {
  const std::string team = Repo("team"), b = Repo("beta"), c = Repo("gamma"), own = Repo("own");
  WriteFile(team + "/design-tokens.json", "{\"ink\":\"#123\"}");
  // A committed style file is no design guidance: this repository is listed as following team, but
  // its own file decides its style later.
  const std::string own_style = "[icons]\npalette = \"red\"\n";
  WriteFile(own + "/.kesh/style.toml", own_style);
  LineReader in(::fileno(empty_in_));
  const std::vector<assetWork> work = {Work(team), Work(b), Work(c), Work(own)};
  const guidanceGuide guide = settleGuidance(opts, work, {}, in);
  EXPECT_EQ(Out(), Note("style guidance: team (design-tokens.json); nothing in beta, gamma, own, so they follow it"));

  std::vector<std::string> prompts;
  // Keeps each prompt so the runs can be counted, and answers with bold and list marks so that the
  // cleaning of the answer is covered on the way.
  const runtimechoice::Runner run = [&](const std::string& p) -> Result<std::string> {
    prompts.push_back(p);
    return std::string("**palette:** ink and ochre\n- feel: geometric\ntone: calm\n");
  };
  std::rewind(out_);
  ASSERT_EQ(::ftruncate(::fileno(out_), 0), 0);
  const std::map<std::string, iconStyle> styles = settleStyles(opts, work, guide, run);
  // Team, beta and gamma share one source folder, so the first answer serves all three; own needs
  // no run because its file exists.
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_TRUE(prompts[0].starts_with("Read the design guidance below and answer in EXACTLY three lines, nothing "
                                     "else:\n\npalette: <the team's colors, in a few words>\n"));
  EXPECT_TRUE(prompts[0].ends_with("inventing a brand.\n\nThe team's committed design guidance, from team:\n\n"
                                   "--- design-tokens.json (tokens) ---\n{\"ink\":\"#123\"}\n"))
      << prompts[0];
  // In order: palette, feel, tone, the record of the guidance files, and the name of the source.
  const iconStyle want{"ink and ochre", "geometric", "calm", "team: design-tokens.json", "team"};
  for (const std::string& r : {team, b, c}) {
    SCOPED_TRACE(r);
    EXPECT_EQ(styles.at(r), want);
    // Reads the written file back, which shows that the style survives the trip through
    // style.toml.
    EXPECT_EQ(readStyle(r), want);
  }
  // An existing style file must keep its exact bytes, and no note below claims it was written.
  EXPECT_EQ(ReadFile(own + "/.kesh/style.toml"), own_style);
  EXPECT_EQ(styles.at(own).Palette, "red");
  EXPECT_EQ(Out(), Note("wrote .kesh/style.toml in team — geometric · calm · ink and ochre (source: team). Commit "
                        "it; every later icon reads it instead of asking.") +
                       Note("wrote .kesh/style.toml in beta — geometric · calm · ink and ochre (source: team). Commit "
                            "it; every later icon reads it instead of asking.") +
                       Note("wrote .kesh/style.toml in gamma — geometric · calm · ink and ochre (source: team). "
                            "Commit it; every later icon reads it instead of asking."));
}

TEST_F(InstallStyle, StyleFromAFolderWithoutGuidanceWritesTheDefaultsEverywhere) {
  const std::string a = Repo("alpha"), b = Repo("beta"), empty = Repo("plain");
  WriteFile(a + "/logo.svg", std::string(kLogo));
  // The trailing slash is kept in the note, which repeats the path as it was given.
  opts.styleFrom = empty + "/";
  LineReader in(::fileno(empty_in_));
  const std::vector<assetWork> work = {Work(a), Work(b)};
  const guidanceGuide guide = settleGuidance(opts, work, {a, b}, in);
  EXPECT_EQ(Out(), Note("style guidance: --style-from " + empty +
                        "/ holds none that Kesh can read, so the stated defaults are used: geometric · calm · one "
                        "color"));
  int runs = 0;
  // Were the runtime asked, x, y and z would turn up in the styles; with the count at zero, the
  // defaults can have come from nowhere else.
  const std::map<std::string, iconStyle> styles = settleStyles(opts, work, guide, [&](const std::string&) {
    ++runs;
    return Result<std::string>(std::string("palette: x\nfeel: y\ntone: z\n"));
  });
  EXPECT_EQ(runs, 0);
  for (const std::string& r : {a, b}) {
    SCOPED_TRACE(r);
    EXPECT_EQ(styles.at(r), defaultStyle());
    EXPECT_EQ(readStyle(r), defaultStyle());
  }
}

TEST_F(InstallStyle, NoGuidanceAnywhereIsTheDefaultsNote) {
  const std::string a = Repo("alpha");
  LineReader in(::fileno(empty_in_));
  const guidanceGuide guide = settleGuidance(opts, {Work(a)}, {}, in);
  // The repository still has its entry in the guide, holding a source that is not Found, so at()
  // does not throw.
  EXPECT_FALSE(guide.at(a).Found());
  EXPECT_EQ(Out(), Note("no design guidance found in the repositories you selected, so the stated defaults are "
                        "used: geometric · calm · one color"));
}

TEST(DeriveStyle, AMissingAnswerOrAFailedRunKeepsTheDefaultsWithTheRecord) {
  const styleguide::Source src{"/r/team", "team", {{"brand.md", "guidelines", "Ink."}}};
  iconStyle with_record = defaultStyle();
  with_record.Guidance = "team: brand.md";
  // Feel is missing, so the palette and tone that were answered are dropped as well: a style is
  // taken whole or not at all. The record still names the guidance that was read.
  EXPECT_EQ(deriveStyle(src, [](const std::string&) { return Result<std::string>(std::string("palette: ink\ntone: calm")); }),
            with_record);
  EXPECT_EQ(deriveStyle(src, [](const std::string&) -> Result<std::string> { return Fail(Code::kUnavailable, "down"); }),
            with_record);
  // Without a runner, or without guidance, not even the record is kept.
  EXPECT_EQ(deriveStyle(src, nullptr), defaultStyle());
  EXPECT_EQ(deriveStyle(styleguide::Source{}, [](const std::string&) { return Result<std::string>(std::string()); }),
            defaultStyle());
}

// The second case shows a key found behind another word, and a value that is split at the first
// colon and stripped at its ends, so "_teal_: and sand" keeps its inner underscore. In the third,
// a palette line with no value does not count as the first one, the second tone is ignored and an
// unknown key is skipped.
TEST(ParseStyleAnswer, DropsMarkdownAndKeepsTheFirstOfEachKey) {
  struct Case {
    std::string answer;
    std::string palette, feel, tone;
  } cases[] = {
      {"**palette:** ochre and ink\n- feel: geometric\ntone: calm", "ochre and ink", "geometric", "calm"},
      {"## Glyph Feel: `rounded`\r\n* Tone: \"playful\"\npalette: _teal_: and sand", "teal_: and sand", "rounded",
       "playful"},
      {"palette:\npalette: second\ntone: one\ntone: two\ncolour: x", "second", "", "one"},
      {"no colon here\n", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const iconStyle s = parseStyleAnswer(c.answer);
    EXPECT_EQ(s.Palette, c.palette);
    EXPECT_EQ(s.Feel, c.feel);
    EXPECT_EQ(s.Tone, c.tone);
  }
}

}  // namespace
}  // namespace install_style_test
}  // namespace kesh::cli
