// Workspace suggestions from teams and from real editor workspace files
// beside real checkouts, their ids, and the test that drops the dismissed
// and the already kept.
#include "places/workspace_suggestions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "testing/git_repo.h"
#include "testing/temp_dir.h"
#include "workbridge/repository_index.h"

namespace kesh::places {
namespace suggestions_test {
namespace {

using kesh::testing::TempDir;
using kesh::testing::WriteFile;

// The cases cover comment marks inside strings, escaped quotes, an unclosed comment, commas before
// a bracket and a lone slash, which must pass through unchanged.
TEST(WorkspaceSuggestions, StripJSONCKeepsStrings) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"{\"a\": \"x//y\"} // end", "{\"a\": \"x//y\"} "},
      {"[1, // one\n2]", "[1, \n2]"},
      {"[1/* gone */,2]", "[1,2]"},
      {"{\"a\": \"/* kept */\", \"b\": 1,}", "{\"a\": \"/* kept */\", \"b\": 1}"},
      {"{\"q\": \"say \\\"//\\\" \\\\\"} //x", "{\"q\": \"say \\\"//\\\" \\\\\"} "},
      {"[1, 2 /* open", "[1, 2 "},
      {"[1 ,\n\t ]", "[1 \n\t ]"},
      {"[1, \"a,]\" ,]", "[1, \"a,]\" ]"},
      {"[1] ,  ", "[1] ,  "},  // a comma before nothing stays
      {"1/2", "1/2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StripJSONC(c.in), c.out);
  }
}

TEST(WorkspaceSuggestions, IDsHashTheSourceAndTheSetOfKeys) {
  EXPECT_EQ(ShortHash("abc"), "ba7816");  // SHA-256("abc") begins ba7816bf
  // The two lists differ in order, in the case of one letter and in a blank id, which has no key
  // and adds nothing to the hash.
  const std::string a = SuggestionID("team", "t1", {"remote:h.com/o/A", "remote:h.com/o/b", " "});
  const std::string b = SuggestionID("team", "t1", {"remote:h.com/o/b", "remote:h.com/o/a"});
  EXPECT_EQ(a, b);
  EXPECT_TRUE(std::regex_match(a, std::regex("sg:team:[0-9a-f]{6}:[0-9a-f]{4}"))) << a;
  // The evidence and source are the same here, so only the member part can make the ids differ.
  EXPECT_NE(a, SuggestionID("team", "t1", {"remote:h.com/o/a", "remote:h.com/o/c"}));
  EXPECT_NE(a.substr(0, 16), SuggestionID("team", "t2", {"remote:h.com/o/a"}).substr(0, 16));
  EXPECT_EQ(DedupeByKey({"remote:h.com/o/A", "", "remote:h.com/o/a", "remote:h.com/o/b"}),
            (std::vector<std::string>{"remote:h.com/o/A", "remote:h.com/o/b"}));
}

TEST(WorkspaceSuggestions, TeamsOfTwoOrMoreKeys) {
  SuggestionInputs in;
  // The first team names one repository in two spellings, so it has one key and gives no
  // suggestion; the second has two.
  in.Teams = {{"t1", "Core", {"remote:h.com/o/a", "remote:h.com/o/A"}},
              {"t2", "Site", {"remote:h.com/o/a", "remote:h.com/o/b"}}};
  std::vector<wire::WorkspaceSuggestion> s = TeamSuggestions(in);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].evidence, "team");
  EXPECT_EQ(s[0].name, "Site");
  EXPECT_EQ(s[0].sentence, "Your team Site shares 2 repositories.");
  EXPECT_EQ(s[0].id, SuggestionID("team", "t2", {"remote:h.com/o/a", "remote:h.com/o/b"}));
  EXPECT_EQ(WorkspaceEvidence(in), s);  // no resolver: no editor files
}

// The text after the last colon, which is the hash of the member keys.
std::string MemberPart(const std::string& id) { return id.substr(id.rfind(':') + 1); }
// The text between the last two colons. For "sg:team:aaaaaa:bbbb" the last colon is at 14 and the
// one before it at 7, so it takes 14 - 7 - 1 = 6 characters from position 8: "aaaaaa".
std::string SourcePart(const std::string& id) {
  const size_t end = id.rfind(':');
  return id.substr(id.rfind(':', end - 1) + 1, end - id.rfind(':', end - 1) - 1);
}

// Sets up two real checkouts side by side under src, app and api, each with its own origin, and an
// empty state folder. Each test then writes the editor files it needs around them.
class EditorFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical, so that the paths built from it hold no symbolic links.
    home_ = std::filesystem::canonical(dir_.path()).string();
    src_ = home_ + "/src";
    for (const char* name : {"app", "api"}) {
      const std::string repo = src_ + "/" + name;
      kesh::testing::InitRepo(repo);
      kesh::testing::Git(repo, {"remote", "add", "origin",
                                std::string("https://github.com/acme/") + name + ".git"});
    }
    state_ = home_ + "/state";
    std::filesystem::create_directories(state_);
  }
  TempDir dir_{"/var/tmp"};
  std::string home_, src_, state_;
};

TEST_F(EditorFiles, ScanFindsTheTeamFile) {
  // One file brings together a line comment, a block comment, trailing commas, a "./" path and a
  // folder that holds no repository. Two of its three folders must remain as members.
  WriteFile(src_ + "/team.code-workspace",
            "// ours\n{\"folders\": [{\"path\": \"app\"}, {\"path\": \"./api\",},\n"
            "/* old */ {\"path\": \"/nowhere\"}],}");
  const std::string app = workbridge::RepositoryIDOf(src_ + "/app");
  const std::string api = workbridge::RepositoryIDOf(src_ + "/api");
  ASSERT_FALSE(app.empty());
  // Were the two ids equal, the file would have one member and no suggestion could come of it.
  ASSERT_NE(app, api);

  WorkspaceScan scan = ScanWorkspaces(state_, {src_ + "/app", src_ + "/api"}, {});
  // The state folder has no workspaces file, and that must not count as an error.
  ASSERT_FALSE(scan.Err);
  ASSERT_EQ(scan.Suggestions.size(), 1u);
  const wire::WorkspaceSuggestion& s = scan.Suggestions[0];
  EXPECT_EQ(s.evidence, "editor_file");
  EXPECT_EQ(s.name, "team");
  EXPECT_EQ(s.sentence, "team.code-workspace groups 2 repositories.");
  EXPECT_TRUE(std::regex_match(s.id, std::regex("sg:editor_file:[0-9a-f]{6}:[0-9a-f]{4}")))
      << s.id;
  ASSERT_EQ(s.repositories.size(), 2u);
  EXPECT_EQ(s.repositories[0].id, app);
  EXPECT_EQ(s.repositories[1].id, api);
  // Nothing is dismissed or kept yet, so the filter has nothing to drop.
  EXPECT_EQ(scan.Evidence, scan.Suggestions);

  // The same two folders in the other order, and "~/x" read beside the file.
  WriteFile(src_ + "/b.code-workspace",
            "{\"folders\": [{\"path\": \"" + src_ + "/api\"}, {\"path\": \"app\"}, "
            "{\"path\": \"~/app\"}, {\"path\": \"  \"}]}");
  // Makes a real folder called "~" beside the editor file, so the path exists when it is read as a
  // plain relative one.
  WriteFile(src_ + "/~/app/.keep", "");
  WriteFile(src_ + "/.code-workspace", "{\"folders\": [{\"path\": \"api\"}, {\"path\": \"app\"}]}");
  // This file and the next two must add nothing: one does not decode, one names a single
  // repository twice and one is a folder.
  WriteFile(src_ + "/broken.code-workspace", "{\"folders\": [");
  WriteFile(src_ + "/one.code-workspace", "{\"folders\": [{\"path\": \"app\"}, {\"path\": \"app/\"}]}");
  std::filesystem::create_directories(src_ + "/dir.code-workspace");
  // The root "/nowhere" resolves to no repository and is left out without failing the scan.
  scan = ScanWorkspaces(state_, {src_ + "/app", src_ + "/api", "/nowhere"}, {});
  ASSERT_EQ(scan.Suggestions.size(), 3u);
  EXPECT_EQ(scan.Suggestions[0].name, "");  // ".code-workspace" sorts first
  EXPECT_EQ(scan.Suggestions[1].name, "b");
  EXPECT_EQ(scan.Suggestions[2].name, "team");
  // Both files group app and api in opposite order, so their member parts agree, while the source
  // parts differ because the file's path is hashed.
  EXPECT_EQ(MemberPart(scan.Suggestions[1].id), MemberPart(scan.Suggestions[2].id));
  EXPECT_NE(SourcePart(scan.Suggestions[1].id), SourcePart(scan.Suggestions[2].id));
  EXPECT_EQ(scan.Suggestions[1].repositories.size(), 2u);  // "~/app" is no repository
}

TEST_F(EditorFiles, FilesAboveTheRootAreFoundOnce) {
  WriteFile(home_ + "/all.code-workspace",
            "{\"folders\": [{\"path\": \"src/app\"}, {\"path\": \"src/api\"}]}");
  SuggestionInputs in;
  // The file lies in the home folder, which is reached only as the parent of src, the third root.
  // src itself comes up three times, twice as a parent and once as a root, and is listed once.
  in.Roots = {{"a", src_ + "/app"}, {"b", src_ + "/api"}, {"c", src_}};
  in.Resolve = workbridge::RepositoryIDOf;
  std::vector<wire::WorkspaceSuggestion> s = EditorFileSuggestions(in);
  ASSERT_EQ(s.size(), 1u);  // found from src/ as its parent, listed once
  EXPECT_EQ(s[0].name, "all");
  // A missing folder and a missing file both read as empty.
  EXPECT_TRUE(EditorFilesIn(home_ + "/gone").empty());
  EXPECT_TRUE(EditorFileMembers(home_ + "/gone.code-workspace", in.Resolve).empty());
}

TEST_F(EditorFiles, AnUnreadableWorkspacesFileIsReturned) {
  WriteFile(state_ + "/workspaces.json", "{not json");
  // This file would give a suggestion if the scan got that far, so the empty lists below show that
  // it stopped at the broken store.
  WriteFile(src_ + "/team.code-workspace", "{\"folders\": [{\"path\": \"app\"}, {\"path\": \"api\"}]}");
  WorkspaceScan scan = ScanWorkspaces(state_, {src_ + "/app"}, {});
  ASSERT_TRUE(scan.Err);
  EXPECT_TRUE(scan.Suggestions.empty());
  EXPECT_TRUE(scan.Evidence.empty());
  ASSERT_NE(scan.File, nullptr);
  EXPECT_EQ(scan.File->Version, 1);
  EXPECT_TRUE(scan.File->Workspaces.empty());
}

TEST(WorkspaceSuggestions, StillWorthSuggesting) {
  auto sugg = [](std::string id, std::vector<std::string> ids) {
    wire::WorkspaceSuggestion s{.id = std::move(id), .evidence = "team"};
    for (std::string& r : ids) s.repositories.push_back({.id = std::move(r)});
    return s;
  };
  workspaces::Store file;
  file.Dismissed = {{"sg:team:aaaaaa:bbbb", {}}};
  file.Workspaces = {{.Key = "ws:1", .Name = "W",
                      .Repositories = {"remote:h.com/o/A", "remote:h.com/o/b"}}};
  // In order: dismissed by its id; the same members under an id that differs in case, which stays;
  // the kept workspace's members in another order and case with a blank id added, which goes; and
  // one of that workspace's two members, which stays because the sets differ.
  std::vector<wire::WorkspaceSuggestion> in{
      sugg("sg:team:aaaaaa:bbbb", {"remote:h.com/o/x", "remote:h.com/o/y"}),
      sugg("sg:team:aaaaaa:BBBB", {"remote:h.com/o/x", "remote:h.com/o/y"}),
      sugg("sg:2", {"remote:h.com/o/B", "remote:h.com/o/a", ""}),
      sugg("sg:3", {"remote:h.com/o/a"}),
  };
  std::vector<wire::WorkspaceSuggestion> out = StillWorthSuggesting(in, file);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, "sg:team:aaaaaa:BBBB");  // ids compare exactly
  EXPECT_EQ(out[1].id, "sg:3");
}

}  // namespace
}  // namespace suggestions_test
}  // namespace kesh::places
