#include "onboard/selection_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "testing/temp_dir.h"

namespace kesh::onboard {
namespace {

namespace sfs = std::filesystem;

const Time kAt = FromUnix(1767225600);  // 2026-01-01T00:00:00Z

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(SelectionFile, MissingFileIsAnEmptySelectionAndSavesFourEmptyLists) {
  testing::TempDir tmp;
  const std::string state = tmp.Sub("state");
  Result<Selection> s = LoadSelection(state);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->version, 1);
  EXPECT_FALSE(s->Asked());
  EXPECT_TRUE(s->Writable().empty());

  ASSERT_TRUE(SaveSelection(state, Selection{}));
  EXPECT_EQ(testing::ReadFile(state + "/repos.json"),
            "{\n"
            "  \"version\": 1,\n"
            "  \"asked_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"asked_by\": \"\",\n"
            "  \"selected\": [],\n"
            "  \"declined\": [],\n"
            "  \"seen\": [],\n"
            "  \"written\": []\n"
            "}\n");
  EXPECT_EQ(ModeOf(state + "/repos.json"), 0600u);
  EXPECT_EQ(ModeOf(state), 0700u);
}

TEST(SelectionFile, WritesEveryRecordAndReadsItBack) {
  testing::TempDir tmp;
  Selection s;
  s.asked_at = kAt;
  s.asked_by = "terminal";
  s.Confirm({"/x/sel"}, "repos add", kAt);
  s.Decline({"/x/dec"}, kAt);
  s.NoteSeen({{.Path = "/x/seen"}}, kAt);
  s.NoteWrittenFile("/x/files", "/x/files/a.svg", "icons", kAt);
  s.NoteIcons("/x/files", IconsAnswer{.answer = "yes", .at = kAt, .covered = {"amy"},
                                      .failure = "out of time", .draw = {"bob"}});
  s.NoteWritten("/x/sel", "/x/sel/AGENTS.md", "3", kAt);
  ASSERT_TRUE(SaveSelection(tmp.path(), s));
  const std::string want =
      R"({
  "version": 1,
  "asked_at": "2026-01-01T00:00:00Z",
  "asked_by": "terminal",
  "selected": [
    {
      "path": "/x/sel",
      "since": "2026-01-01T00:00:00Z",
      "by": "repos add"
    }
  ],
  "declined": [
    {
      "path": "/x/dec",
      "since": "2026-01-01T00:00:00Z"
    }
  ],
  "seen": [
    {
      "path": "/x/seen",
      "first_seen": "2026-01-01T00:00:00Z"
    }
  ],
  "written": [
    {
      "path": "/x/files",
      "charters": null,
      "contract": "",
      "at": "2026-01-01T00:00:00Z",
      "files": [
        {
          "path": "a.svg",
          "by": "icons",
          "at": "2026-01-01T00:00:00Z"
        }
      ],
      "icons": {
        "answer": "yes",
        "at": "2026-01-01T00:00:00Z",
        "covered": [
          "amy"
        ],
        "failure": "out of time",
        "draw": [
          "bob"
        ]
      }
    },
    {
      "path": "/x/sel",
      "charters": [
        "AGENTS.md"
      ],
      "contract": "3",
      "at": "2026-01-01T00:00:00Z"
    }
  ]
}
)";
  EXPECT_EQ(testing::ReadFile(tmp.Sub("repos.json")), want);
  Result<Selection> back = LoadSelection(tmp.path());
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_TRUE(SaveSelection(tmp.path(), *back));
  EXPECT_EQ(testing::ReadFile(tmp.Sub("repos.json")), want) << "a round trip changes nothing";
}

TEST(SelectionFile, VersionsAndDamagedFiles) {
  testing::TempDir tmp;
  const std::string file = tmp.Sub("repos.json");
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    int version;
  };
  const Case cases[] = {
      {"no version", R"({"selected":[{"path":"/x/a"}]})", true, 1},
      {"version 0", R"({"version":0})", true, 1},
      {"version 1", R"({"VERSION":1})", true, 1},
      {"not json", "not json", false, 0},
      {"cut short", R"({"version":1,"selected":[{"path":)", false, 0},
      {"wrong kind", R"({"selected":"all"})", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::WriteFile(file, c.text);
    Result<Selection> s = LoadSelection(tmp.path());
    ASSERT_EQ(s.has_value(), c.ok) << (s ? "" : s.error().text());
    if (c.ok) {
      EXPECT_EQ(s->version, c.version);
    } else {
      EXPECT_TRUE(s.error().text().starts_with("onboard: " + file + ": ")) << s.error().text();
      EXPECT_EQ(testing::ReadFile(file), c.text) << "a damaged file is left where it is";
    }
  }
}

TEST(SelectionFile, EveryCutOfASavedFileIsRefusedNamingIt) {
  testing::TempDir tmp;
  Selection s;
  s.Confirm({"/x/sel"}, "app", kAt);
  s.NoteWritten("/x/sel", "/x/sel/AGENTS.md", "3", kAt);
  ASSERT_TRUE(SaveSelection(tmp.path(), s));
  const std::string file = tmp.Sub("repos.json");
  const std::string whole = testing::ReadFile(file);
  // The last byte is the final line feed, which a reader does not need.
  for (size_t n = 1; n + 1 < whole.size(); ++n) {
    SCOPED_TRACE(n);
    testing::WriteFile(file, whole.substr(0, n));
    Result<Selection> got = LoadSelection(tmp.path());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with("onboard: " + file + ": ")) << got.error().text();
  }
}

TEST(SelectionFile, ForgetRemovesTheFileAndAMissingOneIsNoError) {
  testing::TempDir tmp;
  ASSERT_TRUE(SaveSelection(tmp.path(), Selection{}));
  ASSERT_TRUE(ForgetSelection(tmp.path()));
  EXPECT_FALSE(sfs::exists(tmp.Sub("repos.json")));
  EXPECT_TRUE(ForgetSelection(tmp.path()));
}

TEST(SelectionFile, TheCacheReadsAReplacedFileOfTheSameSizeAndTime) {
  testing::TempDir tmp;
  const std::string file = tmp.Sub("repos.json");
  Result<std::shared_ptr<const Selection>> none = LoadSelectionCached(tmp.path());
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->version, 1);

  ASSERT_TRUE(atomicfile::Write(file, R"({"version":1,"asked_by":"aaaa"})", 0600));
  struct stat first {};
  ASSERT_EQ(::stat(file.c_str(), &first), 0);
  Result<std::shared_ptr<const Selection>> a = LoadSelectionCached(tmp.path());
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->asked_by, "aaaa");
  Result<std::shared_ptr<const Selection>> again = LoadSelectionCached(tmp.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(a->get(), again->get()) << "an unchanged file is answered from memory";

  // A second save of the same size, given the first one's modification time,
  // as two saves within the file system's time granularity would be.
  ASSERT_TRUE(atomicfile::Write(file, R"({"version":1,"asked_by":"bbbb"})", 0600));
  const timespec times[2] = {first.st_atim, first.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  Result<std::shared_ptr<const Selection>> b = LoadSelectionCached(tmp.path());
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->asked_by, "bbbb");

  // A failed load is not remembered.
  testing::WriteFile(file, "{");
  EXPECT_FALSE(LoadSelectionCached(tmp.path()));
  testing::WriteFile(file, R"({"asked_by":"c"})");
  Result<std::shared_ptr<const Selection>> c = LoadSelectionCached(tmp.path());
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->asked_by, "c");
}

TEST(SelectionFile, CachedReadsWhileAWriterReplacesTheFile) {
  testing::TempDir tmp;
  ASSERT_TRUE(SaveSelection(tmp.path(), Selection{}));
  std::vector<std::thread> readers;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        Result<std::shared_ptr<const Selection>> s = LoadSelectionCached(tmp.path());
        if (!s || (*s)->version != 1) ++bad;
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    Result<Selection> r = UpdateSelection(tmp.path(), [i](Selection& s) -> Status {
      s.Confirm({"/x/r" + std::to_string(i)}, "app", kAt);
      return Ok();
    });
    EXPECT_TRUE(r);
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0) << "a reader never sees a partial file";
  Result<std::shared_ptr<const Selection>> last = LoadSelectionCached(tmp.path());
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)->selected.size(), 40u);
}

TEST(UpdateSelection, TwoProcessesSavingAtOnceKeepBothAnswers) {
  testing::TempDir tmp;
  const std::string state = tmp.Sub("state");
  constexpr int kEach = 25;
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = ::fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      for (int i = 0; i < kEach; ++i) {
        const std::string repo = "/x/p" + std::to_string(k) + "-" + std::to_string(i);
        Result<Selection> r = UpdateSelection(state, [&](Selection& s) -> Status {
          s.Confirm({repo}, "app", kAt);
          return Ok();
        });
        if (!r) ::_exit(1);
      }
      ::_exit(0);
    }
  }
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(kid, &status, 0), kid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Result<Selection> s = LoadSelection(state);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->selected.size(), 2u * kEach);
  EXPECT_EQ(ModeOf(state + "/repos.lock"), 0600u);
}

TEST(UpdateSelection, SavesOnlyAChangeAndLeavesADamagedFile) {
  testing::TempDir tmp;
  const std::string file = tmp.Sub("repos.json");
  auto confirm = [](Selection& s) -> Status {
    s.Confirm({"/x/a"}, "app", kAt);
    return Ok();
  };
  Result<Selection> first = UpdateSelection(tmp.path(), confirm);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->selected.size(), 1u);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_TRUE(UpdateSelection(tmp.path(), confirm));
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged selection is not rewritten";

  Result<Selection> refused = UpdateSelection(tmp.path(), [](Selection& s) -> Status {
    s.Decline({"/x/a"}, kAt);
    return Fail(Code::kInvalidArgument, "changed my mind");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "changed my mind");
  ASSERT_TRUE(LoadSelection(tmp.path()));
  EXPECT_EQ(LoadSelection(tmp.path())->selected.size(), 1u) << "a failed change saves nothing";

  testing::WriteFile(file, "{ damaged");
  Result<Selection> damaged = UpdateSelection(tmp.path(), confirm);
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().text().find(file), std::string::npos) << damaged.error().text();
  EXPECT_EQ(testing::ReadFile(file), "{ damaged");
}

TEST(UpdateSelection, ALockFileThatIsALinkIsNotFollowed) {
  testing::TempDir tmp;
  const std::string state = tmp.Sub("state");
  sfs::create_directories(state);
  sfs::create_symlink(tmp.Sub("elsewhere"), state + "/repos.lock");
  Result<Selection> r = UpdateSelection(state, [](Selection&) { return Ok(); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("onboard: locking " + state + "/repos.lock"))
      << r.error().text();
  EXPECT_FALSE(sfs::exists(tmp.Sub("elsewhere")));

  sfs::remove(state + "/repos.lock");
  sfs::create_directories(state + "/repos.lock");
  EXPECT_FALSE(UpdateSelection(state, [](Selection&) { return Ok(); }));
}

}  // namespace
}  // namespace kesh::onboard
