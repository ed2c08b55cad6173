// The owner's settings files through `kesh integrate install` and then
// `kesh integrate uninstall` of the installed copy, in a temp HOME: each
// case ends with every file compared byte for byte against what the owner
// had, or against the exact text the owner's own edit leaves.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/install/testing/install_setting.h"
#include "testing/case_name.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

namespace fs = std::filesystem;
using kesh::testing::ReadFile;
using kesh::testing::WriteFile;

// The owner of the machine: pretty-printed with one-line arrays and
// objects, a hook of their own, and a member after "hooks".
constexpr std::string_view kPretty =
    "{\n  \"permissions\": {\n    \"allow\": [\"Bash(ls)\", \"Read(*)\"],\n    \"deny\": []\n  },\n"
    "  \"hooks\": {\n    \"PreToolUse\": [\n      {\"matcher\": \"Bash\", \"hooks\": [{\"type\": "
    "\"command\", \"command\": \"my-check \\u0026 log\"}]}\n    ]\n  },\n  \"model\": \"opus\"\n}\n";
// Comments, a trailing remark and a table make this sensitive to rewriting: a TOML parser that
// writes its values back would lose the comments.
constexpr std::string_view kCodexConfig =
    "# my Codex settings\nmodel = \"o3\"  # the big one\n\n[profiles.fast]\nmodel = \"o4-mini\"\n";
// Indented by four spaces where the Claude file uses two, and without a final line end, so neither
// a fixed indent nor an added newline goes unnoticed.
constexpr std::string_view kCodexHooks =
    "{\n    \"hooks\": {\n        \"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": "
    "\"notify-me\"}]}]\n    }\n}";
constexpr std::string_view kClaudeMd = "# my notes\n\nno final newline";
// Ends in two blank lines, the counterpart of the missing final newline above. Removing a block
// from the end must neither trim these nor add to them.
constexpr std::string_view kAgentsMd = "# codex notes\n\n\n";

struct Setting {
  e2e::InstallSetting s;
  std::string config() const { return s.home() + "/.codex/config.toml"; }
  std::string agentsMd() const { return s.home() + "/.codex/AGENTS.md"; }
  // Both the snapshot and the final comparison walk this list, so a file that is not in it is not
  // checked. Some may be absent; a case can remove them.
  std::vector<std::string> files() const {
    return {s.settings(), s.codexHooks(), config(), s.claudeMd(), agentsMd()};
  }
  // The extra environment: no daemon start, no repository question.
  testing::ProgramResult Install() const {
    return s.Install({"--no-repos"}, {"KESH_SKIP_AUTOSTART=1"});
  }
  testing::ProgramResult Uninstall() const {
    return s.Kesh({"integrate", "uninstall"}, {"KESH_SKIP_AUTOSTART=1"});
  }
};

// What a path is: its kind, the bytes it leads to, its mode, its link text.
struct Seen {
  bool exists = false;
  bool link = false;
  std::string link_text;
  // Kept apart from exists: a dangling link is there itself but leads to nothing, so exists is
  // true and this is false.
  bool target_exists = false;
  std::string bytes;
  mode_t mode = 0;
  nlink_t links = 0;  // other names for the same file keep seeing it
  // Compares every field, so a new field becomes part of each before-and-after check without
  // further code.
  bool operator==(const Seen&) const = default;
};

Seen Look(const std::string& p) {
  Seen s;
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it. A path that is absent returns with
  // all defaults, so two absent files compare equal.
  if (::lstat(p.c_str(), &st) != 0) return s;
  s.exists = true;
  if (S_ISLNK(st.st_mode)) {
    s.link = true;
    s.link_text = fs::read_symlink(p).string();
  }
  // This call overwrites st with the target's data, so the link test above has to come first. It
  // fails for a dangling link, which then keeps empty bytes and mode 0.
  if (::stat(p.c_str(), &st) == 0) {
    s.target_exists = true;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644
    // becomes 0644.
    s.mode = st.st_mode & 07777;
    s.links = st.st_nlink;
    // A FIFO is never opened: that would wait for a writer.
    s.bytes = S_ISREG(st.st_mode) ? ReadFile(p) : "(not a regular file)";
  }
  return s;
}

std::string Describe(const Seen& s) {
  if (!s.exists) return "(absent)";
  std::string out = s.link ? "link to " + s.link_text + ", " : "";
  if (!s.target_exists) return out + "dangling";
  char mode[8];
  // The mode was masked to at most 07777, so it takes four digits and the terminator and fits the
  // buffer.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(s.mode));
  return out + "mode " + mode + ", links " + std::to_string(s.links) + ", bytes:\n" + s.bytes;
}

struct Case {
  // The fields are used in the order owner, snapshot, install, between, uninstall, compare. A case
  // that sets only name and owner expects both commands to succeed and all five files to come back
  // unchanged.
  std::string name;
  // Writes the owner's files (the setting has written its defaults).
  std::function<void(const Setting&)> owner;
  // What the owner does between install and uninstall.
  std::function<void(const Setting&)> between = nullptr;
  // Files expected to differ from before, with their exact text.
  std::map<std::string, std::string> expect = {};
  // Applies to install alone. Uninstall has to give 0 in every case, even after an install that
  // gave 1.
  int install_exit = 0;
  // Text install's or uninstall's output must hold, with the home as {H}.
  std::vector<std::string> install_says = {};
  std::vector<std::string> uninstall_says = {};
  // After install: a file that must hold the hooks.
  std::string hooked = "";
  bool install_twice = false;
  // After install: text settings.json must hold.
  std::string settings_holds = "";
};

// The output with its wrapped lines joined, for finding a sentence in it.
std::string Flat(std::string_view text) {
  // Each run of spaces and line ends becomes one space, and a leading run is dropped: "Codex\n
  // /x" becomes "Codex /x". The expected sentence and the output both pass through here, so where
  // the output wraps makes no difference. Tabs are kept.
  std::string out;
  for (char ch : text) {
    const bool space = ch == ' ' || ch == '\n';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out.push_back(space ? ' ' : ch);
  }
  return out;
}

std::string InHome(const Setting& st, std::string text) {
  // Searches from the start again after each replacement, which comes to an end because the home
  // path does not contain the mark itself. The 3 is the mark's length.
  for (size_t at = text.find("{H}"); at != std::string::npos; at = text.find("{H}"))
    text.replace(at, 3, st.s.home());
  return text;
}

// Gives all five files known contents. The cases call this first and then overwrite or remove the
// files they are about, so the remaining ones are still checked against real text.
void Defaults(const Setting& st) {
  WriteFile(st.s.settings(), std::string(kPretty));
  WriteFile(st.s.codexHooks(), std::string(kCodexHooks));
  WriteFile(st.config(), std::string(kCodexConfig));
  WriteFile(st.s.claudeMd(), std::string(kClaudeMd));
  WriteFile(st.agentsMd(), std::string(kAgentsMd));
}

// Moves a file into a dotfiles folder and leaves a link (absolute or
// relative) in its place.
void LinkInto(const Setting& st, const std::string& file, bool relative) {
  const std::string dots = st.s.home() + "/dotfiles";
  fs::create_directories(dots);
  const std::string target = dots + "/" + fs::path(file).filename().string();
  // A rename keeps the file's bytes and mode, so only the path to it changes.
  fs::rename(file, target);
  // A relative link is resolved from the folder that holds it. From .claude or .codex, one step up
  // is the home, so "../dotfiles/settings.json" reaches the moved file. It would not fit a file
  // that lies deeper.
  fs::create_symlink(relative ? "../dotfiles/" + fs::path(file).filename().string() : target,
                     file);
}

void HardLink(const std::string& file, const std::string& other) {
  // Both names now belong to one file with a link count of 2. Writing a new file over one name
  // would drop that to 1, which the links field of Seen shows.
  fs::create_hard_link(file, other);
}

// The fake rewrites settings.json as Claude Code does: in its own layout,
// with the two plugin members, which its removal leaves empty.
void ClaudeRewrites(const Setting& st) {
  st.s.More("claude",
            "rw() { python3 - \"$HOME/.claude/settings.json\" \"$1\" <<'PY'\n"
            "import json, sys\np, op = sys.argv[1], sys.argv[2]\nd = json.load(open(p))\n"
            "if op == 'add':\n  d.setdefault('enabledPlugins', {})['kesh-protocol@kesh'] = True\n"
            "  d.setdefault('extraKnownMarketplaces', {})['kesh'] = {'source': {'source': 'directory'}}\n"
            "elif op == 'rm':\n  d.get('enabledPlugins', {}).pop('kesh-protocol@kesh', None)\n"
            "else:\n  d.get('extraKnownMarketplaces', {}).pop('kesh', None)\n"
            "open(p, 'w').write(json.dumps(d, indent=2))\nPY\n}\n"
            "case \"$1 $2 $3\" in\n\"plugin install \"*) rw add ;;\n"
            "\"plugin uninstall \"*) rw rm ;;\n\"plugin marketplace remove\") rw mk ;;\nesac\n");
}

// Builds the table of cases. Names have to stay distinct once they are turned into test names,
// since GoogleTest refuses duplicates in a suite.
std::vector<Case> Cases() {
  std::vector<Case> out;
  out.push_back({.name = "the owner's pretty-printed files", .owner = Defaults});
  // Has no spaces or line breaks between members, so an edit that lays out the whole file afresh
  // would show at once.
  out.push_back({.name = "a compact one-line file", .owner = [](const Setting& st) {
                   Defaults(st);
                   WriteFile(st.s.settings(),
                             "{\"model\":\"opus\",\"hooks\":{\"Stop\":[{\"hooks\":[{\"type\":"
                             "\"command\",\"command\":\"x\"}]}]},\"env\":{}}\n");
                 }});
  // The text ends at the brace, and uninstall must not leave a line end after it.
  out.push_back({.name = "no final newline", .owner = [](const Setting& st) {
                   Defaults(st);
                   WriteFile(st.s.settings(), "{\n  \"model\": \"opus\"\n}");
                 }});
  out.push_back({.name = "CRLF line ends", .owner = [](const Setting& st) {
                   Defaults(st);
                   WriteFile(st.s.settings(), "{\r\n  \"model\": \"opus\",\r\n  \"env\": {}\r\n}\r\n");
                   // An object without members but with a line break inside: removing the hooks
                   // has to bring back exactly that break, carriage return included.
                   WriteFile(st.s.codexHooks(), "{\r\n}\r\n");
                 }});
  out.push_back({.name = "a byte-order mark", .owner = [](const Setting& st) {
                   Defaults(st);
                   // The three bytes in front of the brace have to survive both commands. The last
                   // escape ends there because a brace is not a hexadecimal digit.
                   WriteFile(st.s.settings(), "\xEF\xBB\xBF{\n  \"model\": \"opus\"\n}\n");
                 }});
  // An empty hooks object looks the same as one left over after removal. This one was there before
  // install, so it must stay.
  out.push_back({.name = "the owner's empty hooks object stays", .owner = [](const Setting& st) {
                   Defaults(st);
                   WriteFile(st.s.settings(), "{\n  \"hooks\": {},\n  \"model\": \"opus\"\n}\n");
                 },
                 .between = [](const Setting& st) {
                   // Any edit makes the removal go entry by entry.
                   WriteFile(st.s.settings(), ReadFile(st.s.settings()) + "\n");
                 },
                 .expect = {{"settings", "{\n  \"hooks\": {},\n  \"model\": \"opus\"\n}\n\n"}}});
  // The second install finds Kesh's hooks already in the files. It must not take that state for
  // the owner's own, or the single uninstall would restore files with hooks in them.
  out.push_back({.name = "install twice, then uninstall once", .owner = Defaults,
                 .install_twice = true});
  out.push_back(
      {.name = "the owner adds a key and swaps two between install and uninstall",
       .owner = [](const Setting& st) {
         Defaults(st);
         WriteFile(st.s.settings(),
                   "{\n  \"a\": 1,\n  \"b\": 2,\n  \"hooks\": {\n    \"Stop\": [{\"hooks\": "
                   "[{\"type\": \"command\", \"command\": \"mine\"}]}]\n  }\n}\n");
       },
       .between = [](const Setting& st) {
         std::string t = ReadFile(st.s.settings());
         const std::string was = "  \"a\": 1,\n  \"b\": 2,\n";
         // Install has to leave the owner's two lines exactly as they were. If it did not, find
         // would give npos and replace would throw.
         t.replace(t.find(was), was.size(), "  \"b\": 2,\n  \"a\": 1,\n  \"c\": 3,\n");
         WriteFile(st.s.settings(), t);
       },
       .expect = {{"settings",
                   "{\n  \"b\": 2,\n  \"a\": 1,\n  \"c\": 3,\n  \"hooks\": {\n    \"Stop\": "
                   "[{\"hooks\": [{\"type\": \"command\", \"command\": \"mine\"}]}]\n  }\n}\n"}}});
  out.push_back(
      {.name = "settings.json is not JSON",
       .owner = [](const Setting& st) {
         Defaults(st);
         // The doubled comma makes the file invalid. Install gives 1 for it and still adds the
         // Codex hooks, so one refused file does not hold up the other runtime.
         WriteFile(st.s.settings(), "{\"model\": \"opus\",,}\n");
       },
       .install_exit = 1,
       .install_says = {"{H}/.claude/settings.json is not a JSON object Kesh can edit safely",
                        "Codex\n  {H}/.codex/hooks.json\n  added "},
       .uninstall_says = {"{H}/.claude/settings.json is not JSON Kesh can read, and Kesh never "
                          "wrote into it"}});
  out.push_back({.name = "settings.json is read-only",
                 .owner = [](const Setting& st) {
                   Defaults(st);
                   // Replaces the whole mode, leaving 0400. The final comparison includes the
                   // mode, so making the file writable and leaving it so would fail the case.
                   fs::permissions(st.s.settings(), fs::perms::owner_read);
                 },
                 .install_exit = 1,
                 .install_says = {"{H}/.claude/settings.json is read-only",
                                  "Codex\n  {H}/.codex/hooks.json\n  added "}});
  // Gives four kinds of link for each of two files, eight cases in all.
  for (const std::string which : {"settings", "config"}) {
    // Captures the name by value, because the lambda is called long after this loop has ended.
    auto file = [which](const Setting& st) {
      return which == "settings" ? st.s.settings() : st.config();
    };
    // The hooks are looked for in the moved file, not at the link, and afterwards the link must
    // still be a link with the same text. Only settings.json receives hooks, so the config cases
    // leave that check empty.
    out.push_back({.name = which + ": a symbolic link into a dotfiles folder",
                   .owner = [file](const Setting& st) {
                     Defaults(st);
                     LinkInto(st, file(st), false);
                   },
                   .hooked = which == "settings" ? "{H}/dotfiles/settings.json" : ""});
    out.push_back({.name = which + ": a relative link", .owner = [file](const Setting& st) {
                     Defaults(st);
                     LinkInto(st, file(st), true);
                     // Sets the mode of the moved file outright to 0644. Look reads the mode
                     // through the link, so the comparison is about this file.
                     fs::permissions(st.s.home() + "/dotfiles/" + fs::path(file(st)).filename().string(),
                                     fs::perms::owner_read | fs::perms::owner_write |
                                         fs::perms::group_read | fs::perms::others_read);
                   },
                   .hooked = which == "settings" ? "{H}/dotfiles/settings.json" : ""});
    // The hooks must appear under the other name as well, which happens only if install writes
    // into the existing file and does not put a new one in its place.
    out.push_back({.name = which + ": a hard link", .owner = [file](const Setting& st) {
                     Defaults(st);
                     fs::create_directories(st.s.home() + "/dotfiles");
                     HardLink(file(st), st.s.home() + "/dotfiles/other-name");
                   },
                   .hooked = which == "settings" ? "{H}/dotfiles/other-name" : ""});
    out.push_back({.name = which + ": a dangling link", .owner = [file](const Setting& st) {
                     Defaults(st);
                     // The default file has to go first, since a link cannot be created over an
                     // existing path. Install then writes through the link and creates the target,
                     // and uninstall must remove that target again so that the link dangles as
                     // before.
                     fs::remove(file(st));
                     fs::create_directories(st.s.home() + "/dotfiles");
                     fs::create_symlink(st.s.home() + "/dotfiles/not-yet", file(st));
                   },
                   .hooked = which == "settings" ? "{H}/dotfiles/not-yet" : ""});
  }
  out.push_back({.name = "tab indents, white space only, an empty object",
                 .owner = [](const Setting& st) {
                   Defaults(st);
                   WriteFile(st.s.settings(), "{\n\t\"model\": \"opus\",\n\t\"env\": {\"A\": \"\\u00e9\"}\n}\n");
                   // Not valid JSON, yet install is expected to succeed on it, and uninstall has
                   // to restore these four characters exactly.
                   WriteFile(st.s.codexHooks(), " \n\t\n");
                   // The file exists but is empty, so uninstall must leave an empty file here and
                   // not remove it.
                   WriteFile(st.s.claudeMd(), "");
                 }});
  out.push_back({.name = "settings.json is a folder, hooks.json a FIFO",
                 .owner = [](const Setting& st) {
                   Defaults(st);
                   fs::remove(st.s.settings());
                   fs::create_directories(st.s.settings());
                   fs::remove(st.s.codexHooks());
                   // The old file was removed first because mkfifo fails on a path that exists. A
                   // failed assertion here leaves only this lambda; the test body goes on and
                   // reports it.
                   ASSERT_EQ(::mkfifo(st.s.codexHooks().c_str(), 0644), 0);
                 },
                 .install_exit = 1,
                 .install_says = {"read {H}/.claude/settings.json: not a regular file",
                                  "read {H}/.codex/hooks.json: not a regular file",
                                  "Codex roles (so a Codex session can start a helper as a "
                                  "declared agent)\n  {H}/.codex/config.toml\n  added "},
                 .uninstall_says = {"{H}/.claude/settings.json cannot be read"}});
  out.push_back({.name = "duplicate hooks keys are refused",
                 .owner = [](const Setting& st) {
                   Defaults(st);
                   // Many parsers accept this and keep only the last of the two values. Editing
                   // from such a reading could drop the owner's other one, so install refuses the
                   // file, and uninstall then finds nothing to remove.
                   WriteFile(st.s.settings(), "{\"hooks\": {}, \"model\": \"x\", \"hooks\": {}}\n");
                 },
                 .install_exit = 1,
                 .install_says = {"{H}/.claude/settings.json has the key \"hooks\" twice"},
                 .uninstall_says = {"nothing of Kesh's is installed here"}});
  // Uninstall has to go back to zero bytes, not to an empty JSON object and not to a missing file.
  out.push_back({.name = "an empty file stays empty", .owner = [](const Setting& st) {
                   Defaults(st);
                   WriteFile(st.s.settings(), "");
                   WriteFile(st.config(), "");
                 }});
  out.push_back({.name = "a 0644 file stays 0644", .owner = [](const Setting& st) {
                   Defaults(st);
                   // All five files get the mode, so an install that created its replacement with
                   // tighter rights would show in whichever file it touched.
                   for (const std::string& f : st.files())
                     fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write |
                                            fs::perms::group_read | fs::perms::others_read);
                 }});
  // An absent path gives a default Seen, so the final comparison holds only if uninstall removes
  // all the files that install created.
  out.push_back({.name = "files install made go again", .owner = [](const Setting& st) {
                   Defaults(st);
                   for (const std::string& f : st.files()) fs::remove(f);
                 }});
  out.push_back(
      {.name = "an owner's edit elsewhere: the block and its blank line go, nothing else",
       .owner = Defaults,
       .between = [](const Setting& st) {
         // With a line put in front, the file is no longer what install wrote, so the old content
         // cannot simply be put back. The marked block has to be cut out, and the expected text is
         // the new line followed by all of kAgentsMd with both its blank lines.
         WriteFile(st.agentsMd(), "# mine first\n" + ReadFile(st.agentsMd()));
       },
       .expect = {{"agents", "# mine first\n# codex notes\n\n\n"}},
       .uninstall_says = {"removed the marked block from {H}/.codex/AGENTS.md"}});
  out.push_back({.name = "the guidance block edited by hand is left",
                 .owner = Defaults,
                 .between = [](const Setting& st) {
                   std::string t = ReadFile(st.agentsMd());
                   // Changes the heading inside the marked block; 7 is the length of "## Kesh".
                   // The block is then partly the owner's text, so uninstall reports it and leaves
                   // it in place.
                   t.replace(t.find("## Kesh"), 7, "## MINE");
                   WriteFile(st.agentsMd(), t);
                 },
                 .expect = {{"agents", "<edited>"}},
                 .uninstall_says = {"{H}/.codex/AGENTS.md: the Kesh block was edited by hand"}});
  out.push_back({.name = "the guidance block without its end marker is left",
                 .owner = Defaults,
                 .between = [](const Setting& st) {
                   std::string t = ReadFile(st.s.claudeMd());
                   // With no count given, erase removes the marker and everything after it.
                   // Without an end marker nothing shows where the block stops, so uninstall must
                   // not guess and cut into the owner's notes.
                   t.erase(t.find("<!-- kesh:guidance:end -->"));
                   WriteFile(st.s.claudeMd(), t);
                 },
                 .expect = {{"claude", "<edited>"}},
                 .uninstall_says = {"{H}/.claude/CLAUDE.md: the Kesh block has no end marker"}});
  out.push_back(
      {.name = "Claude Code rewrites settings.json in its own layout during install",
       .owner = [](const Setting& st) {
         Defaults(st);
         ClaudeRewrites(st);
       },
       .settings_holds = "\"enabledPlugins\": {\n    \"kesh-protocol@kesh\": true\n  }"});
  // The edit from opus to haiku rules out going back to the old bytes. The rewritten layout
  // therefore stays, with a plain & and no final line end, while Kesh's hooks and the two emptied
  // plugin members are gone.
  out.push_back(
      {.name = "Claude Code's rewrite, then an owner's edit: its emptied members go too",
       .owner = [](const Setting& st) {
         Defaults(st);
         ClaudeRewrites(st);
       },
       .between = [](const Setting& st) {
         WriteFile(st.s.settings(), ReplaceAll(ReadFile(st.s.settings()), "\"opus\"", "\"haiku\""));
       },
       .expect = {{"settings", "{\n  \"permissions\": {\n    \"allow\": [\n      \"Bash(ls)\",\n      \"Read(*)\"\n    ],\n    \"deny\": []\n  },\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\n        \"matcher\": \"Bash\",\n        \"hooks\": [\n          {\n            \"type\": \"command\",\n            \"command\": \"my-check & log\"\n          }\n        ]\n      }\n    ]\n  },\n  \"model\": \"haiku\"\n}"}}});
  return out;
}

// A case's name as a test name.
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  // GoogleTest allows only letters, digits and underscores in a parameter's name, so the sentence
  // has to be converted.
  return kesh::testing::CaseName(info.param.name);
}

// GoogleTest finds this by argument type when it prints a parameter. Without it, a Case would be
// shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Each case has its own HOME, so ctest runs them side by side.
class IntegrateRestore : public ::testing::TestWithParam<Case> {};

TEST_P(IntegrateRestore, EveryCaseGivesTheOwnersFilesBack) {
  {
    const Case& c = GetParam();
    SCOPED_TRACE(c.name);
    Setting st;
    c.owner(st);
    std::map<std::string, Seen> before;
    // Taken after the owner's files are written and before install runs. Any later and the
    // comparison would accept Kesh's own changes.
    for (const std::string& f : st.files()) before[f] = Look(f);

    testing::ProgramResult install = st.Install();
    EXPECT_EQ(install.exit_code, c.install_exit) << install.out << install.err;
    if (c.install_twice) {
      // Overwrites the first result, so the sentences checked below are looked for in the second
      // run's output.
      install = st.Install();
      EXPECT_EQ(install.exit_code, c.install_exit) << install.out << install.err;
    }
    for (const std::string& says : c.install_says)
      EXPECT_NE(Flat(install.out).find(Flat(InHome(st, says))), std::string::npos)
          << InHome(st, says) << "\n---\n" << install.out;
    if (!c.hooked.empty()) {
      // Reads through the real file named by the case, which proves that install followed the link
      // and did not replace it.
      EXPECT_NE(ReadFile(InHome(st, c.hooked)).find(" hook Stop --runtime claude_code"),
                std::string::npos);
    }
    if (!c.settings_holds.empty()) {
      EXPECT_NE(ReadFile(st.s.settings()).find(c.settings_holds), std::string::npos);
    }
    if (c.between) c.between(st);
    std::map<std::string, std::string> edited;
    // Turns the short keys into paths; any key but the three named here means config.toml. This
    // has to run after the owner's edit and before uninstall, because "<edited>" stands for
    // whatever the file holds at this moment.
    for (const auto& [key, text] : c.expect) {
      const std::string f = key == "settings" ? st.s.settings()
                            : key == "agents" ? st.agentsMd()
                            : key == "claude" ? st.s.claudeMd()
                                              : st.config();
      edited[f] = text == "<edited>" ? ReadFile(f) : text;
    }

    const testing::ProgramResult un = st.Uninstall();
    EXPECT_EQ(un.exit_code, 0) << un.out << un.err;
    for (const std::string& says : c.uninstall_says)
      EXPECT_NE(Flat(un.out).find(Flat(InHome(st, says))), std::string::npos)
          << InHome(st, says) << "\n---\n" << un.out;
    for (const std::string& f : st.files()) {
      SCOPED_TRACE(f);
      const Seen now = Look(f);
      // An edited file is held to its exact text and its earlier mode. All others must match in
      // every field, link text and link count included.
      if (auto e = edited.find(f); e != edited.end()) {
        EXPECT_EQ(now.bytes, e->second);
        EXPECT_EQ(now.mode, before[f].mode);
      } else {
        EXPECT_EQ(now, before[f]) << "before: " << Describe(before[f]) << "\nafter: "
                                  << Describe(now) << "\n---\n" << install.out << un.out;
      }
    }
    // Whatever was linked to keeps its bytes and mode too.
    const std::string dots = st.s.home() + "/dotfiles";
    // Only the link cases create this folder.
    if (fs::exists(dots)) {
      for (const auto& e : fs::directory_iterator(dots)) {
        if (e.path().filename().string().find(".kesh-backup-") != std::string::npos) continue;
        EXPECT_TRUE(fs::is_regular_file(e.path())) << e.path();
      }
    }
  }
}

// The whole table is built once and copied when the tests are registered, before any of them runs.
// That is why the cases hold functions that take a Setting and not ready-made paths.
INSTANTIATE_TEST_SUITE_P(Cases, IntegrateRestore, ::testing::ValuesIn(Cases()), CaseName);

// With nothing installed, an uninstall changes no file and says so.
TEST(IntegrateRestore, UninstallWithNothingInstalledChangesNothing) {
  Setting st;
  // The owner's own hooks are in both files and no install has run, so anything uninstall removed
  // here would be the owner's.
  Defaults(st);
  std::map<std::string, Seen> before;
  for (const std::string& f : st.files()) before[f] = Look(f);
  const testing::ProgramResult un = st.Uninstall();
  EXPECT_EQ(un.exit_code, 0) << un.out << un.err;
  for (const std::string& f : st.files()) EXPECT_EQ(Look(f), before[f]) << f;
  EXPECT_NE(un.out.find("Claude Code\n  " + st.s.settings() +
                        "\n  nothing of Kesh's is installed here\n"),
            std::string::npos)
      << un.out;
  EXPECT_NE(un.out.find("Codex\n  " + st.s.codexHooks() + "\n  nothing of Kesh's is installed here\n"),
            std::string::npos)
      << un.out;
}

// A path that is not valid UTF-8 cannot be named in a settings file.
TEST(IntegrateRestore, DaemonPathThatIsNotUTF8IsRefused) {
  Setting st;
  Defaults(st);
  // The byte 0xff occurs nowhere in valid UTF-8, so this name cannot be written into JSON text.
  const std::string odd = st.s.home() + "/.local/bin/k\xff";
  // A real, executable copy of the program stands at the odd path, so the refusal can only be
  // about the name and not about a missing or unusable file.
  fs::copy_file(st.s.kesh(), odd);
  fs::permissions(odd, fs::perms::owner_all);
  const std::string settings = ReadFile(st.s.settings());
  const testing::ProgramResult r =
      st.s.Install({"--no-repos", "--daemon-path", odd}, {"KESH_SKIP_AUTOSTART=1"});
  // A refused argument gives 2, where a settings file that install cannot edit gives 1. The
  // unchanged settings below show that it was refused before anything was written there.
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("is not valid UTF-8"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(st.s.settings()), settings);
}

}  // namespace
}  // namespace kesh::cli
