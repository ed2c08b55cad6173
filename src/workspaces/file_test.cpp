/*
 * Checks the workspaces file on a real temporary directory: the exact bytes written, what decoding
 * accepts or rejects, and when the cache goes back to disk. RewriteBehind changes the file without
 * going through Save, and RecordingFileSystem counts reads, so a cached answer can be told from a
 * fresh one. The last tests cover lookups that swallow read errors and readers running beside a
 * writer.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/process.h"
#include "testing/recording_fs.h"
#include "testing/temp_dir.h"
#include "workspaces/internal/store_internal.h"
#include "workspaces/store.h"

namespace kesh::workspaces {
namespace {

using testing::ReadFile;
using testing::RecordingFileSystem;
using testing::TempDir;
using testing::WriteFile;
using Step = RecordingFileSystem::Step;

// Another process rewrites the file: cp of new bytes, then the given
// modification time, so the cache's key moves only as the test says.
void RewriteBehind(const TempDir& dir, const std::string& file, const std::string& bytes,
                   const std::string& mod) {
  const std::string src = dir.Sub("incoming.json");
  WriteFile(src, bytes);
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"cp", src, file}, {"touch", "-d", mod, file}}) {
    testing::ProgramResult r = testing::RunProgram(argv, {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
  }
}

// Both stamps are left at zero, so two stores built here differ in encoded size only by the length
// of the name.
Store OneWorkspace(const std::string& name) {
  Store s;
  s.Version = 1;
  s.Workspaces.push_back({"ws:0000000a", std::nullopt, name, {"remote:github.com/o/a"}, {}, {}});
  return s;
}

TEST(WorkspacesFile, MissingFileIsVersionOneAndSavesTheBareDocument) {
  TempDir dir;
  const std::string state = dir.Sub("state");
  Result<Store> s = Load(state);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->Version, 1);
  EXPECT_TRUE(s->Workspaces.empty() && s->Kept.empty() && s->Dismissed.empty() && s->Added.empty());
  struct stat st;
  // The state directory itself must still be absent, since Load has no need to create it. Save
  // below does.
  EXPECT_NE(::stat(state.c_str(), &st), 0) << "a read writes nothing";

  Result<std::shared_ptr<const Store>> cached = LoadCached(state);
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)->Version, 1);
  EXPECT_FALSE(internal::cached(Path(state))) << "a missing file is not cached";

  ASSERT_TRUE(Save(state, *s));
  // "added" is missing because an empty list is omitted there, while the other three lists appear
  // as [].
  EXPECT_EQ(ReadFile(Path(state)),
            "{\n  \"version\": 1,\n  \"workspaces\": [],\n  \"kept\": [],\n  \"dismissed\": []\n}\n");
  ASSERT_EQ(::stat(Path(state).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WorkspacesFile, WritesEveryRecordInFieldOrderWithLocalStamps) {
  TempDir dir;
  // The instant is midnight UTC, so at +02:00 it prints as 02:00:00.12, with the trailing zeros of
  // the fraction cut. The first workspace's Updated has offset 0 and prints with Z.
  const LocalTime stamp{FromUnix(1767225600, 120000000), 2 * 3600};  // .12 s, +02:00
  Store s;
  s.Version = 1;
  s.Workspaces.push_back({"ws:0123abcd", Mirror{"github", "remote:github.com/o/a"}, "A<b>&c\u2028",
                          {"remote:github.com/o/a"}, stamp, {FromUnix(1767225600), 0}});
  s.Workspaces.push_back({"ws:00000002", std::nullopt, "Plain", {}, stamp, stamp});
  s.Kept.push_back({" Remote:X ", stamp});
  s.Dismissed.push_back({"sg:a", stamp});
  s.Added.push_back({"remote:github.com/o/a", "/src/a", stamp});
  Result<std::string> text = internal::encode(s);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, R"({
  "version": 1,
  "workspaces": [
    {
      "key": "ws:0123abcd",
      "mirror": {
        "store": "github",
        "target": "remote:github.com/o/a"
      },
      "name": "A\u003cb\u003e\u0026c\u2028",
      "repositories": [
        "remote:github.com/o/a"
      ],
      "created": "2026-01-01T02:00:00.12+02:00",
      "updated": "2026-01-01T00:00:00Z"
    },
    {
      "key": "ws:00000002",
      "name": "Plain",
      "repositories": [],
      "created": "2026-01-01T02:00:00.12+02:00",
      "updated": "2026-01-01T02:00:00.12+02:00"
    }
  ],
  "kept": [
    {
      "id": " Remote:X ",
      "since": "2026-01-01T02:00:00.12+02:00"
    }
  ],
  "dismissed": [
    {
      "id": "sg:a",
      "at": "2026-01-01T02:00:00.12+02:00"
    }
  ],
  "added": [
    {
      "id": "remote:github.com/o/a",
      "path": "/src/a",
      "since": "2026-01-01T02:00:00.12+02:00"
    }
  ]
}
)");
  Result<Store> back = internal::decode(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s) << "stamps keep their offsets through a round trip";
}

TEST(WorkspacesFile, UnknownTopLevelKeysSurviveInByteOrder) {
  TempDir dir;
  const std::string state = dir.Sub("state");
  // "Workspaces" and "NAME" differ from the field names only in case and still fill them. "zeta"
  // has no field, and "colour" is unknown inside a workspace, where nothing collects it.
  WriteFile(Path(state), R"({"zeta": {"a":[1,2]}, "version": 1,
    "Workspaces": [{"key": "ws:0000000a", "NAME": "App", "repositories": ["remote:github.com/o/a"],
                    "colour": "red", "created": "2026-01-01T00:00:00Z", "updated": "2026-01-01T00:00:00Z"}],
    "kept": [], "dismissed": []})");
  Result<Store> s = Load(state);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->Workspaces.size(), 1u) << "the capital W still fills the field";
  EXPECT_EQ(s->Workspaces[0].Name, "App");
  ASSERT_EQ(s->Extra.size(), 2u);
  EXPECT_EQ(s->Extra.at("zeta").bytes, R"({"a":[1,2]})");
  // The capital spelling is kept as an extra as well, because it is not exactly a known key. The
  // saved file therefore holds both "Workspaces" and "workspaces".
  EXPECT_TRUE(s->Extra.contains("Workspaces"));

  ASSERT_TRUE(Save(state, *s));
  const std::string saved = ReadFile(Path(state));
  std::vector<size_t> at;
  for (const char* key : {"\"Workspaces\"", "\"dismissed\"", "\"kept\"", "\"version\"",
                          "\"workspaces\"", "\"zeta\""}) {
    // The newline and two spaces pin each match to the top level, so a key of the same name deeper
    // in the file is not found. Rising positions then prove the byte order, with the capital W
    // first.
    at.push_back(saved.find(std::string("\n  ") + key + ": "));
    ASSERT_NE(at.back(), std::string::npos) << key << " in\n" << saved;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << saved;
  const size_t field = saved.find("\n  \"workspaces\": ");
  // The search is limited to the stretch from "workspaces" to "zeta", because the extra
  // "Workspaces" was kept as raw text and still contains "colour".
  EXPECT_EQ(saved.substr(field, saved.find("\n  \"zeta\": ") - field).find("colour"),
            std::string::npos)
      << "keys unknown inside a workspace go";
  EXPECT_NE(saved.find("\"zeta\": {\n    \"a\": [\n      1,\n      2\n    ]\n  }\n}\n"),
            std::string::npos)
      << saved;
  Result<Store> again = Load(state);
  ASSERT_TRUE(again);
  ASSERT_TRUE(Save(state, *again));
  EXPECT_EQ(ReadFile(Path(state)), saved) << "a second round trip changes nothing";
}

TEST(WorkspacesFile, AnExtraKeySpelledLikeAKnownOneNeverReplacesIt) {
  Store s = OneWorkspace("App");
  // "workspaces" as an extra is skipped, so the one real workspace survives and only "other" comes
  // back in Extra.
  s.Extra["workspaces"] = json::Raw{"[]"};
  s.Extra["other"] = json::Raw{"true"};
  Result<std::string> text = internal::encode(s);
  ASSERT_TRUE(text);
  Result<Store> back = internal::decode(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Workspaces.size(), 1u) << *text;
  EXPECT_EQ(back->Extra.size(), 1u);
}

TEST(WorkspacesFile, VersionIsKeptAndZeroOrNoneReadsAsOne) {
  struct Case {
    const char* text;
    // A version of 7 is carried through unchanged. Zero, an empty object and a bare null all end
    // up as 1, and the encoded text then says 1 as well.
    int want;
  } cases[] = {{R"({"version": 7})", 7}, {R"({"version": 0})", 1}, {"{}", 1}, {"null", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Store> s = internal::decode(c.text);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->Version, c.want);
    Result<std::string> out = internal::encode(*s);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->starts_with("{\n  \"version\": " + std::to_string(c.want) + ",\n")) << *out;
  }
}

TEST(WorkspacesFile, DamagedFilesFailWithThePathAndLeaveTheCacheAlone) {
  TempDir dir;
  const std::string state = dir.Sub("state");
  const std::string file = Path(state);
  const char* bad[] = {"", "{", "not json", "[1, 2]", R"({"version": "one"})",
                       R"({"workspaces": [{"created": 5}]})",
                       R"({"kept": [{"since": "yesterday"}]})"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    WriteFile(file, text);
    Result<Store> s = Load(state);
    ASSERT_FALSE(s);
    // Decoding errors carry the file path in front, and LoadCached passes on the same text. They
    // are plain errors, not refusals, and nothing is cached for them.
    EXPECT_TRUE(s.error().text().starts_with(file + ": ")) << s.error().text();
    EXPECT_FALSE(RefusalOf(s.error()));
    Result<std::shared_ptr<const Store>> c = LoadCached(state);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), s.error().text());
    EXPECT_FALSE(internal::cached(file));
  }
  // Every cut of a good file short of its closing brace fails.
  ASSERT_TRUE(Save(state, OneWorkspace("App")));
  const std::string good = ReadFile(file);
  // The file ends in a brace and a newline. The longest cut tried drops both; dropping the newline
  // alone leaves valid JSON, so the loop stops short of that.
  for (size_t n = 0; n + 1 < good.size(); ++n) {
    EXPECT_FALSE(internal::decode(good.substr(0, n)).has_value()) << n;
  }
}

TEST(WorkspacesFile, AFolderInThePlaceOfTheFileIsAPlainReadError) {
  TempDir dir;
  const std::string state = dir.Sub("state");
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Path(state).c_str(), 0700), 0);
  Result<Store> s = Load(state);
  ASSERT_FALSE(s);
  // The failure comes from reading and not from decoding, so the path prefix is not added.
  EXPECT_FALSE(s.error().text().starts_with(Path(state) + ": ")) << s.error().text();
  EXPECT_FALSE(Save(state, OneWorkspace("App")));
}

TEST(WorkspacesFile, AFailedSaveLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string state = dir.Sub("state");
  ASSERT_TRUE(Save(state, OneWorkspace("App")));
  const std::string before = ReadFile(Path(state));
  Store broken = OneWorkspace("Other");
  // Extras are written from their raw text, so this broken value makes the encoding fail before
  // Save reaches the file.
  broken.Extra["zeta"] = json::Raw{"{not json"};
  EXPECT_FALSE(Save(state, broken));
  EXPECT_EQ(ReadFile(Path(state)), before);
}

TEST(WorkspacesFile, TheCacheAnswersAnUnchangedFileAndRereadsAChangedOne) {
  TempDir dir;
  const std::string state = dir.Sub("state");
  const std::string file = Path(state);
  RecordingFileSystem fs;
  // The running read count is what tells a cached answer from a fresh one. It is a total for the
  // whole test, and each later expectation builds on the one before.
  auto reads = [&] { return fs.Count(Step::kRead); };
  auto name = [&]() -> std::string {
    Result<std::shared_ptr<const Store>> s = LoadCached(state, fs);
    EXPECT_TRUE(s) << s.error().text();
    if (!s || (*s)->Workspaces.empty()) return "";
    return (*s)->Workspaces[0].Name;
  };

  ASSERT_TRUE(Save(state, OneWorkspace("Alpha")));
  EXPECT_EQ(name(), "Alpha");
  EXPECT_EQ(reads(), 1);
  Result<std::shared_ptr<const Store>> first = LoadCached(state, fs);
  Result<std::shared_ptr<const Store>> second = LoadCached(state, fs);
  ASSERT_TRUE(first && second);
  // Equal pointers mean both calls share one Store and no copy was made.
  EXPECT_EQ(first->get(), second->get()) << "the cached store itself";
  EXPECT_EQ(reads(), 1);

  // Save drops the entry even when the new file keeps size and time.
  RewriteBehind(dir, file, ReadFile(file), "2020-01-01 00:00:00");
  EXPECT_EQ(name(), "Alpha");
  ASSERT_TRUE(Save(state, OneWorkspace("Bravo")));
  EXPECT_FALSE(internal::cached(file)) << "a save drops the entry";
  // "Alpha" and "Bravo" have the same length and the time is set back to the same value, so size
  // and time alone could not reveal the change. The read count goes from 2 to 3.
  RewriteBehind(dir, file, ReadFile(file), "2020-01-01 00:00:00");
  EXPECT_EQ(name(), "Bravo");
  EXPECT_EQ(reads(), 3);

  // Another process: a new size, then the same size with a new time.
  Result<std::string> longer = internal::encode(OneWorkspace("Charlie"));
  ASSERT_TRUE(longer);
  // "Charlie" is two letters longer than "Bravo", so the size alone moves the key while the time
  // stays.
  RewriteBehind(dir, file, *longer, "2020-01-01 00:00:00");
  EXPECT_EQ(name(), "Charlie");
  EXPECT_EQ(reads(), 4);
  Result<std::string> same_size = internal::encode(OneWorkspace("Charly_"));
  ASSERT_TRUE(same_size);
  ASSERT_EQ(same_size->size(), longer->size());
  // "Charly_" is as long as "Charlie", so this time only the modification time differs.
  RewriteBehind(dir, file, *same_size, "2020-01-02 00:00:00");
  EXPECT_EQ(name(), "Charly_");
  EXPECT_EQ(reads(), 5);
  EXPECT_EQ(name(), "Charly_");
  EXPECT_EQ(reads(), 5) << "unchanged: no read";

  // A damaged rewrite fails and keeps the entry: restoring the cached
  // bytes and time is answered from memory again.
  RewriteBehind(dir, file, "{", "2020-01-03 00:00:00");
  EXPECT_FALSE(LoadCached(state, fs));
  EXPECT_EQ(reads(), 6);
  RewriteBehind(dir, file, *same_size, "2020-01-02 00:00:00");
  EXPECT_EQ(name(), "Charly_");
  // The count is still 6: the one read since the last check was the damaged file, and the entry
  // for the 2020-01-02 version was still there to match.
  EXPECT_EQ(reads(), 6);
}

TEST(WorkspacesFile, MembershipFromAndNamesFromSwallowReadErrors) {
  TempDir dir;
  const std::string state = dir.Sub("state");
  Store s = OneWorkspace("App");
  s.Workspaces[0].Repositories.push_back("remote:github.com/o/b");
  ASSERT_TRUE(Save(state, s));
  EXPECT_EQ(MembershipFrom(state, "remote:github.com/o/a"),
            std::vector<std::string>{"remote:github.com/o/b"});
  EXPECT_EQ(NamesFrom(state, "REMOTE:github.com/o/b"), std::vector<std::string>{"App"});
  EXPECT_TRUE(MembershipFrom("", "remote:github.com/o/a").empty());
  // With a damaged file both lookups give an empty list, so a caller cannot tell a read error from
  // a repository that is in no workspace.
  WriteFile(Path(state), "{");
  EXPECT_TRUE(MembershipFrom(state, "remote:github.com/o/a").empty());
  EXPECT_TRUE(NamesFrom(state, "remote:github.com/o/a").empty());
}

// Readers share the cache while a writer replaces the file: every answer
// is one of the stores written, whole.
TEST(WorkspacesFile, ConcurrentCachedReadsSeeWholeStores) {
  TempDir dir;
  const std::string state = dir.Sub("state");
  ASSERT_TRUE(Save(state, OneWorkspace("n0")));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        Result<std::shared_ptr<const Store>> s = LoadCached(state);
        // A missing file would load as a store with no workspaces, so the size test also catches
        // any moment in which a save left no file in place. Failures are counted in an atomic and
        // checked once the threads have joined.
        if (!s || (*s)->Workspaces.size() != 1 || !(*s)->Workspaces[0].Name.starts_with("n")) {
          bad.fetch_add(1);
        }
      }
    });
  }
  for (int i = 1; i <= 40; ++i) ASSERT_TRUE(Save(state, OneWorkspace("n" + std::to_string(i))));
  done.store(true);
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  ASSERT_TRUE(Save(state, OneWorkspace("final")));
  Result<std::shared_ptr<const Store>> last = LoadCached(state);
  ASSERT_TRUE(last);
  // No reader is running any more, so a leftover entry from the loop would show up here as one of
  // the "n" names.
  EXPECT_EQ((*last)->Workspaces[0].Name, "final");
}

}  // namespace
}  // namespace kesh::workspaces
