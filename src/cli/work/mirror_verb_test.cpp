// `kesh mirror`: the list over a real workspaces.json, the request a
// stand-in daemon reads and the answers it gives, and the mirror switched
// through the real daemon, which records it.
#include "cli/work/mirror_verb.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/stand_in_daemon.h"
#include "testing/captured_file.h"
#include "testing/git_repo.h"
#include "testing/socket_client.h"
#include "testing/temp_dir.h"
#include "workspaces/store.h"

namespace kesh::cli::mirror_verb_test {
namespace {

using e2e::StandInDaemon;

workspaces::Workspace Ws(std::string key, std::string name, std::vector<std::string> repos,
                         std::optional<workspaces::Mirror> mirror = std::nullopt) {
  workspaces::Workspace w;
  w.Key = std::move(key);
  w.Name = std::move(name);
  w.Repositories = std::move(repos);
  w.Mirror = std::move(mirror);
  return w;
}

struct Ran {
  int code;
  std::string out, err;
};

class MirrorVerb : public ::testing::Test {
 protected:
  void SetUp() override {
    gh_was_ = mirrorGHFinder();
    mirrorGHFinder() = [] { return std::string("/fake/gh"); };
    cfg_.StateDir = dir_.Sub("state");
    workspaces::Store s;
    s.Workspaces = {Ws("ws:0000000a", "Platform", {"remote:github.com/Octo/App"},
                       workspaces::Mirror{"github", ""}),
                    Ws("ws:0000000b", "Docs", {"remote:github.com/octo/docs", "remote:github.com/octo/site"},
                       workspaces::Mirror{"github", "remote:github.com/octo/docs"}),
                    Ws("ws:0000000c", "docs", {"remote:github.com/octo/notes"})};
    ASSERT_TRUE(workspaces::Save(cfg_.StateDir, s));
  }
  Ran Run(const std::vector<std::string>& args, const std::string& socket, Duration bound = 25 * kSecond) {
    cfg_.Socket = socket;
    kesh::testing::CapturedFile out, err;
    const int code = mirrorCommand(args, out.file(), err.file(), cfg_, bound);
    return {code, out.text(), err.text()};
  }
  void TearDown() override { mirrorGHFinder() = gh_was_; }
  kesh::testing::TempDir dir_;
  config::Config cfg_;
  std::function<std::string()> gh_was_;
};

// A gh that answers nothing, on the PATH the binary is given: the mirror
// needs one to be on this machine.
std::string FakeGHPath(const e2e::Home& h) {
  const std::string dir = h.home() + "/fakes";
  std::filesystem::create_directories(dir);
  kesh::testing::WriteFile(dir + "/gh", "#!/bin/sh\nexit 1\n");
  std::filesystem::permissions(dir + "/gh", std::filesystem::perms::owner_all);
  return "PATH=" + dir + ":/usr/bin:/bin";
}

TEST_F(MirrorVerb, ListsEveryWorkspaceAndAMirrorWithoutATargetIsOff) {
  Ran r = Run({}, "");
  EXPECT_EQ(r.code, 0);
  // A headed table, the repository as owner/name.
  EXPECT_EQ(r.out,
            "  WORKSPACE  MIRROR  GITHUB ISSUES IN\n"
            "  Platform   off     —\n"
            "  Docs       github  octo/docs\n"
            "  docs       off     —\n");
}

// --json gives the same three facts per workspace as the text, and an
// empty machine an empty list rather than the sentence.
TEST_F(MirrorVerb, JsonListsTheSameWorkspaces) {
  Ran r = Run({"--json"}, "");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"workspaces":[{"name":"Platform","store":"off"},)"
            R"({"name":"Docs","store":"github","target":"remote:github.com/octo/docs"},)"
            R"({"name":"docs","store":"off"}]})"
            "\n");
  ASSERT_TRUE(workspaces::Save(cfg_.StateDir, workspaces::Store{}));
  r = Run({"--json"}, "");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"workspaces\":[]}\n");
}

// A machine with no workspaces yet is told why the list is empty and what
// the verb does once there is one.
TEST(MirrorVerbE2E, AnEmptyListSaysWhyAndWhatComesNext) {
  e2e::Home h;
  const kesh::testing::ProgramResult r = h.Kesh({"mirror"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "no workspace on this machine has a mirror setting yet.\n"
            "`kesh mirror <repository> --store github --target Owner/name` mirrors the tasks of a "
            "repository Kesh found (as `kesh snapshot` lists them) to that repository's issues.\n");
}

TEST_F(MirrorVerb, UsageErrorsAndUnknownOrAmbiguousNamesSendNothing) {
  const std::string help =
      "kesh mirror — this machine's workspace mirror settings\n\n"
      "  kesh mirror [--json]\n"
      "  kesh mirror <workspace> --store github --target Owner/name\n"
      "  kesh mirror <workspace> --store off\n"
      "\n"
      "<workspace> is a workspace's name or key, or a repository Kesh found (its name,\n"
      "Owner/name or checkout folder, as `kesh snapshot` lists them); a repository is\n"
      "then kept as a workspace of its own, with its mirror setting.\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      {{"help"}, 0, help, ""},
      {{"Platform"}, 2, "", "kesh mirror: missing --store github|off\nRun \"kesh mirror --help\" for the usage.\n"},
      {{"Platform", "--store", "off", "stray"}, 2, "",
       "kesh mirror: \"stray\" is extra\nRun \"kesh mirror --help\" for the usage.\n"},
      {{"Platform", "--store", "gitlab"}, 2, "",
       "kesh mirror: --store is github or off, not \"gitlab\"\nRun \"kesh mirror --help\" for the usage.\n"},
      {{"--store", "off"}, 2, "",
       "kesh mirror: the workspace comes first, before --store\nRun \"kesh mirror --help\" for the usage.\n"},
      {{"docs", "--store", "off"}, 1, "", "kesh mirror: That workspace name is ambiguous; use its key.\n"},
      // Without a daemon, a name the file does not hold cannot be looked
      // for among the repositories Kesh found; the refusal says so.
      {{"Nope", "--store", "off"}, 1, "",
       "kesh mirror: Kesh does not know the workspace \"Nope\" (the daemon was not running, so the repositories "
       "it found were not looked at). `kesh mirror` lists the workspaces and `kesh snapshot` the repositories Kesh "
       "found; either name does.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.args.size()));
    Ran r = Run(c.args, "/nonexistent/kesh.sock");
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  Ran bad = Run({"Platform", "--stor", "off"}, "");
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: --stor"), std::string::npos) << bad.err;
}

// The request's id, read from the stand-in's request line.
std::string IDOf(const std::string& request) {
  const size_t at = request.find(R"("id":")");
  return at == std::string::npos ? "" : request.substr(at + 6, 32);
}

TEST_F(MirrorVerb, TheRequestAndTheDaemonsAnswers) {
  auto answer = [](std::vector<std::string> lines_for_id) {
    return [lines_for_id](const std::string& req) {
      std::vector<std::string> out;
      for (std::string l : lines_for_id) {
        if (size_t at = l.find("ID"); at != std::string::npos) l.replace(at, 2, IDOf(req));
        out.push_back(l + "\n");
      }
      return out;
    };
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> lines;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      {"one member, no target: its own spelling, lower-cased prefix",
       {"Platform", "--store", "github"},
       {R"({"type":"command_result","id":"other","ok":false})", R"({"type":"command_result","ok":false})",
        R"({"type":"command_result","id":"ID","ok":true})"},
       0, "Platform mirrors to GitHub issues in Octo/App.\n", ""},
      {"owner/name becomes the GitHub id", {"ws:0000000c", "--store", "github", "--target", "octo/notes"},
       {R"({"type":"command_result","id":"ID","ok":true})"}, 0, "docs mirrors to GitHub issues in octo/notes.\n", ""},
      {"off", {"ws:0000000b", "--store", "off"}, {R"({"type":"command_result","id":"ID","ok":true})"}, 0,
       "Docs: mirroring off.\n", ""},
      {"refusal sentence", {"ws:0000000b", "--store", "github", "--target", "octo/elsewhere"},
       {R"({"type":"workspace_refused","id":"ID","sentence":"octo/elsewhere is not in Docs."})"}, 1, "",
       "kesh mirror: octo/elsewhere is not in Docs.\n"},
      {"server error without an id", {"ws:0000000b", "--store", "off"}, {R"({"type":"error","error":"bad line"})"}, 1, "",
       "kesh mirror: bad line\n"},
      {"not ok", {"ws:0000000b", "--store", "off"}, {R"({"type":"command_result","id":"ID","ok":false})"}, 1, "",
       "kesh mirror: Kesh refused the mirror setting.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::StandInDaemonByRequest d(answer(c.lines));
    Ran r = Run(c.args, d.path());
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    ASSERT_EQ(d.requests().size(), 1u);
    const std::string req = d.requests()[0];
    EXPECT_EQ(IDOf(req).find_first_not_of("0123456789abcdef"), std::string::npos) << req;
    EXPECT_EQ(IDOf(req).size(), 32u);
    if (std::string(c.name) == "owner/name becomes the GitHub id") {
      EXPECT_EQ(req, R"({"type":"workspace_mirror","store":"github","target":"remote:github.com/octo/notes",)"
                     R"("key":"ws:0000000c","id":")" + IDOf(req) + "\"}\n");
    }
    if (std::string(c.name).starts_with("one member")) {
      EXPECT_EQ(req.find("target"), std::string::npos) << req;
    }
  }
  StandInDaemon quiet({}, StandInDaemon::End::kHold);
  Ran r = Run({"ws:0000000b", "--store", "off"}, quiet.path(), 200 * kMillisecond);
  EXPECT_EQ(r.err, "kesh mirror: Kesh did not answer; check the mirror setting before trying again.\n");
  r = Run({"ws:0000000b", "--store", "off"}, dir_.Sub("no.sock"));
  EXPECT_EQ(r.err, "kesh mirror: Kesh is not running, so the mirror setting was not changed.\n");
  EXPECT_EQ(r.code, 1);
}

// Through the real binary and the real daemon: the setting is recorded in
// workspaces.json, and listed.
TEST(MirrorVerbE2E, TheRealDaemonRecordsTheMirror) {
  e2e::Home h;
  workspaces::Store s;
  s.Workspaces = {Ws("ws:0000000d", "Apps", {"remote:github.com/octo/app", "remote:github.com/octo/web"})};
  ASSERT_TRUE(workspaces::Save(h.state(), s));
  kesh::testing::ProgramResult r = h.Kesh({"mirror", "Apps", "--store", "github"}, "", {FakeGHPath(h)});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "kesh mirror: Kesh is not running, so the mirror setting was not changed.\n");
  // Off where nothing mirrors is nothing to change, daemon or not.
  r = h.Kesh({"mirror", "Apps", "--store", "off"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "kesh mirror: Apps is not mirrored, so nothing was changed.\n");

  e2e::Serving serving = e2e::StartServing(h);
  ASSERT_TRUE(serving);
  r = h.Kesh({"mirror", "apps", "--store", "github", "--target", "octo/app"}, "", {FakeGHPath(h)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Apps mirrors to GitHub issues in octo/app.\n");
  r = h.Kesh({"mirror"});
  EXPECT_EQ(r.out, "  WORKSPACE  MIRROR  GITHUB ISSUES IN\n  Apps       github  octo/app\n");
  Result<workspaces::Store> saved = workspaces::Load(h.state());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->Workspaces.size(), 1u);
  EXPECT_EQ(saved->Workspaces[0].Mirror, (workspaces::Mirror{"github", "remote:github.com/octo/app"}));
  e2e::StopAndExpectDrain(*serving.daemon);
}

// A repository the daemon found and nobody kept is mirrored from the
// terminal under each name a person would try: kept as a workspace of its
// own with the setting, through the request the app sends to keep one.
TEST(MirrorVerbE2E, ARepositoryTheDaemonFoundIsMirroredAndKept) {
  e2e::Home h;
  const std::string repo = h.home() + "/repo";
  std::filesystem::create_directories(repo);
  kesh::testing::InitRepo(repo);
  kesh::testing::Git(repo, {"remote", "add", "origin", "https://github.com/octo/hello.git"});
  e2e::DaemonWithSession d = e2e::StartWithSession(h, "cc-mirror-1");
  ASSERT_TRUE(d.seen);
  // Selected, as the owner does.
  ASSERT_EQ(h.Kesh({"repos", "add", repo}).exit_code, 0);
  // Wait for the daemon to show the repository on its workspaces topic.
  auto c = kesh::testing::SocketClient::Connect(h.socket());
  ASSERT_TRUE(c) << c.error().text();
  c->Send(R"({"type":"subscribe","topics":["workspaces"],"client":"e2e"})");
  bool shown = false;
  while (!shown) {
    std::optional<std::string> line = c->ReadLine(30 * kSecond);
    ASSERT_TRUE(line) << "the workspaces topic never named the repository";
    shown = line->find("remote:github.com/octo/hello") != std::string::npos;
  }
  kesh::testing::ProgramResult r = h.Kesh({"mirror", "nope", "--store", "github"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Kesh does not know the workspace \"nope\". `kesh mirror` lists"), std::string::npos) << r.err;
  // Under each of its names: off changes nothing while nothing is kept.
  for (const char* name : {"octo-hello", "octo/hello", "remote:github.com/octo/hello", "hello"}) {
    SCOPED_TRACE(name);
    r = h.Kesh({"mirror", name, "--store", "off"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kesh mirror: hello is not mirrored, so nothing was changed.\n");
  }
  r = h.Kesh({"mirror", "octo-hello", "--store", "github", "--target", "octo/hello"}, "", {FakeGHPath(h)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "hello mirrors to GitHub issues in octo/hello.\nKesh keeps hello as a workspace now; `kesh mirror` lists it.\n");
  r = h.Kesh({"mirror"});
  EXPECT_EQ(r.out, "  WORKSPACE  MIRROR  GITHUB ISSUES IN\n  hello      github  octo/hello\n");
  Result<workspaces::Store> saved = workspaces::Load(h.state());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->Workspaces.size(), 1u);
  EXPECT_EQ(saved->Workspaces[0].Mirror, (workspaces::Mirror{"github", "remote:github.com/octo/hello"}));
  // Kept now, it is found in the file and switched off there.
  r = h.Kesh({"mirror", "hello", "--store", "off"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "hello: mirroring off.\n");
  // Off again finds it off: nothing to change, and said so.
  r = h.Kesh({"mirror", "hello", "--store", "off"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kesh mirror: hello is not mirrored, so nothing was changed.\n");
  // Without gh on this machine the mirror is refused, and the file keeps
  // its setting (off).
  bool gh_here = false;
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
    gh_here = gh_here || std::filesystem::exists(std::string(dir) + "/gh");
  if (!gh_here) {
    r = h.Kesh({"mirror", "hello", "--store", "github", "--target", "octo/hello"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("kesh mirror: hello cannot mirror to GitHub issues: the GitHub CLI (gh) is not on this "
                         "machine, so nothing was changed."),
              std::string::npos)
        << r.err;
    saved = workspaces::Load(h.state());
    ASSERT_TRUE(saved);
    EXPECT_FALSE(workspaces::On(saved->Workspaces[0].Mirror));
  }
  e2e::StopAndExpectDrain(*d.daemon);
}

}  // namespace
}  // namespace kesh::cli::mirror_verb_test
