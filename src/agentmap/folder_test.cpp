/*
 * Checks where map folders lie, the exact form and modes of the files in them, and how missing,
 * damaged and changed files are read back. The MapFolder tests save through the typed savers into
 * a temporary state folder and read with Load, or compare the raw text. The ObserverTest fixture
 * puts a recording file system under the observer, so its tests can tell a cached answer from a
 * new reading by counting reads. StatKey pins the text the cache compares.
 */
#include "agentmap/folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>
#include <string>

#include "base/hash.h"
#include "base/time.h"
#include "base/os/umask.h"
#include "testing/recording_fs.h"
#include "testing/temp_dir.h"

namespace kesh::agentmap {
namespace {

using testing::ReadFile;
using testing::RecordingFileSystem;
using testing::WriteFile;

// The mask drops the file type bits, so a result compares directly with a mode such as 0700. The
// struct starts zeroed, so a failed stat gives 0 and not a stray value.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A whole second, so the expected JSON below can spell it without a fraction.
const Time kFolderT = FromCivil(2026, 12, 19, 9, 30, 0);

Policy APolicy(std::string id, std::string path) {
  return Policy{.schema = kPolicySchema, .repository_id = std::move(id), .auto_refresh = false,
                .path = std::move(path), .generated_by = "install", .runtime = "claude",
                .updated_at = kFolderT};
}

TEST(MapFolder, WhereARepositoryLives) {
  const std::string a = DirFor("/state", "remote:github.com/Acme/Widgets");
  const std::string b = DirFor("/state", "remote:github.com/acme/widgets");
  EXPECT_NE(a, b) << "ids differing in case get two folders";
  EXPECT_EQ(a, "/state/agent-maps/" + Sha256Hex("remote:github.com/Acme/Widgets"));
  const std::string name = safeName("x");
  EXPECT_EQ(name.size(), 64u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(MapFolder, FilesHaveTheirShape) {
  testing::TempDir tmp;
  const std::string state = tmp.Sub("state");
  // The umask is fixed because it is taken off the modes of new folders: 0755 less 022 stays 0755,
  // while a umask of 077 would leave 0700 and fail the checks on the checkout.
  WithUmask(022, [&] {
    ASSERT_TRUE(SavePolicy(state, APolicy("git:/r", "/r")));
    ASSERT_TRUE(saveInShape(tmp.Sub("checkout/.kesh"), "c.json", APolicy("git:/r", ""),
                            repositoryFile));
  });
  const std::string dir = DirFor(state, "git:/r");
  EXPECT_EQ(ModeOf(state + "/agent-maps"), 0700u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir + "/policy.json"), 0600u);
  const std::string text = ReadFile(dir + "/policy.json");
  // The text ends at the closing brace, since stateFile asks for no final line feed.
  EXPECT_EQ(text,
            "{\n  \"schema\": 2,\n  \"repository_id\": \"git:/r\",\n  \"auto_refresh\": false,\n"
            "  \"path\": \"/r\",\n  \"generated_by\": \"install\",\n  \"runtime\": \"claude\",\n"
            "  \"updated_at\": \"2026-12-19T09:30:00Z\"\n}");

  EXPECT_EQ(ModeOf(tmp.Sub("checkout")), 0755u);
  EXPECT_EQ(ModeOf(tmp.Sub("checkout/.kesh")), 0755u);
  EXPECT_EQ(ModeOf(tmp.Sub("checkout/.kesh/c.json")), 0644u);
  const std::string repo_text = ReadFile(tmp.Sub("checkout/.kesh/c.json"));
  // Guards the subtraction below: size() is unsigned, so on a text shorter than two bytes it would
  // wrap round and substr would throw.
  ASSERT_GE(repo_text.size(), 3u);
  EXPECT_EQ(repo_text.substr(repo_text.size() - 2), "}\n") << "exactly one final line feed";
  EXPECT_EQ(repo_text.find("\"path\""), std::string::npos) << "an empty path is left out";
}

TEST(MapFolder, ABlankStateFolderWritesNothing) {
  testing::TempDir tmp;
  const std::string cwd = std::filesystem::current_path();
  // With a blank state folder a stray write would get a relative path, so the test moves into an
  // empty folder where it would show. The calls use EXPECT, not ASSERT, so that a failure can't
  // leave the test before the old working directory is restored.
  std::filesystem::current_path(tmp.path());
  EXPECT_TRUE(SavePolicy("  ", APolicy("git:/r", "/r")));
  EXPECT_TRUE(RecordPolicy("", APolicy("git:/r", "/r")));
  EXPECT_TRUE(SaveJob("", Job{.schema = 2, .repository_id = "git:/r"}));
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  Result<Stored> s = Load(" ", "git:/r");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->map || s->job || s->policy || s->abstract);
}

TEST(MapFolder, RecordsRoundTrip) {
  testing::TempDir tmp;
  const std::string state = tmp.path();
  const std::string id = "remote:github.com/acme/widgets";
  // Nested lists and optional parts are filled in, so that a member lost in writing or reading
  // shows up as a difference.
  Map m{.schema = 2, .repository_id = id, .map_revision = "sha256:ab", .generated_at = kFolderT,
        .generator = "claude (headless)", .source_count = 3};
  m.agents = {wire::RepositoryMapAgent{.id = "agt_a", .name = "a", .rank = 1,
                                       .sources = {{"a.md", 1, 2, "sha256:cd"}}}};
  m.relations = {wire::RepositoryMapRelation{.id = "r1", .from = "agt_a", .to = "owner:" + id,
                                             .kind = "approval"}};
  m.owner_node = wire::RepositoryMapOwnerNode{.id = "owner:" + id, .label = "You"};
  m.corrections = AppliedCorrections{.templates = {"t.md"}, .aliases = {{"rev", "agt_a"}}};
  Job j{.schema = 2, .repository_id = id, .state = "generating", .fingerprint = "sha256:ef",
        .started_at = kFolderT, .sources = 4, .writer = Writer{.pid = 42, .started_at = kFolderT}};
  StoredAbstract sa{.schema = 1, .repository_id = id, .revision = "sha256:ab"};
  sa.abstract = Abstract{.schema = 1, .repository_id = id, .tier = "derived"};
  sa.abstract->roles = {AbstractRole{.id = "build", .name = "Builders", .sources = {{"a.md", 3}}}};
  sa.abstract->flows = {AbstractFlow{.from = "agt_a", .to = {"agt_b"}, .tier = "primary",
                                     .routing = {{"agt_b", "always"}}}};
  sa.hashes = {{"a.md:3", "sha256:00"}};
  ASSERT_TRUE(SaveMap(state, m));
  ASSERT_TRUE(SaveJob(state, j));
  ASSERT_TRUE(SavePolicy(state, APolicy(id, "/src/widgets")));
  ASSERT_TRUE(SaveAbstract(state, sa));
  Result<Stored> s = Load(state, id);
  ASSERT_TRUE(s) << s.error().text();
  // An optional equals a plain value only when it holds one, so these four checks also prove that
  // each record is present.
  EXPECT_EQ(s->map, m);
  EXPECT_EQ(s->job, j);
  EXPECT_EQ(s->policy, APolicy(id, "/src/widgets"));
  EXPECT_EQ(s->abstract, sa);
}

TEST(MapFolder, EmptyRecordsKeepTheirStoredForm) {
  testing::TempDir tmp;
  ASSERT_TRUE(SaveMap(tmp.path(), Map{.schema = 2, .repository_id = "r"}));
  ASSERT_TRUE(SaveJob(tmp.path(), Job{.schema = 2, .repository_id = "r"}));
  const std::string dir = DirFor(tmp.path(), "r");
  const std::string map = ReadFile(dir + "/map.json");
  // Empty lists are written as [], whereas an unset owner node and unset corrections are left out.
  EXPECT_NE(map.find("\"agents\": [],\n  \"relations\": [],\n  \"diagnostics\": []"),
            std::string::npos)
      << map;
  EXPECT_EQ(map.find("owner_node"), std::string::npos);
  EXPECT_EQ(map.find("corrections"), std::string::npos);
  // The empty state and fingerprint, the zero source count and the unset writer are left out, but
  // unset times are still written, as the first instant of year 1.
  EXPECT_EQ(ReadFile(dir + "/job.json"),
            "{\n  \"schema\": 2,\n  \"repository_id\": \"r\",\n"
            "  \"started_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"failed_at\": \"0001-01-01T00:00:00Z\"\n}");
}

TEST(MapFolder, AnEmptyFolderReadsAsFourAbsentRecords) {
  testing::TempDir tmp;
  std::filesystem::create_directories(DirFor(tmp.path(), "r"));
  // The first id has a folder without files, the second no folder at all; both read as absent
  // records and not as an error.
  for (const char* id : {"r", "never-written"}) {
    Result<Stored> s = Load(tmp.path(), id);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_FALSE(s->map || s->job || s->policy || s->abstract);
  }
}

TEST(MapFolder, OneUnreadableFileMakesTheFolderUnreadable) {
  testing::TempDir tmp;
  const std::string id = "r";
  // The job and the policy are good, so the refusal below can come from map.json alone.
  ASSERT_TRUE(SaveJob(tmp.path(), Job{.schema = 2, .repository_id = id}));
  ASSERT_TRUE(SavePolicy(tmp.path(), APolicy(id, "/r")));
  const std::string dir = DirFor(tmp.path(), id);
  WriteFile(dir + "/map.json", "{\"schema\": 2,");
  Result<Stored> s = Load(tmp.path(), id);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), Code::kCorruption);
  EXPECT_TRUE(s.error().text().starts_with("map.json could not be read: ")) << s.error().text();

  // A member of the wrong kind is a decoding failure too.
  WriteFile(dir + "/map.json", "{\"schema\": \"two\"}");
  s = Load(tmp.path(), id);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("map.json could not be read: json: cannot unmarshal"))
      << s.error().text();

  // Every cut of a good job.json is refused, never half read.
  std::filesystem::remove(dir + "/map.json");
  const std::string good = ReadFile(dir + "/job.json");
  // The cuts run from the empty file to the text without its last byte. That byte is the closing
  // brace, as no line feed follows it, so even the longest cut is not a whole object.
  for (size_t n = 0; n < good.size(); ++n) {
    WriteFile(dir + "/job.json", good.substr(0, n));
    Result<Stored> cut = Load(tmp.path(), id);
    ASSERT_FALSE(cut) << n;
    EXPECT_TRUE(cut.error().text().starts_with("job.json could not be read: ")) << n;
  }
}

TEST(MapFolder, ReadErrorsOtherThanMissingAreReturned) {
  testing::TempDir tmp;
  const std::string dir = DirFor(tmp.path(), "r");
  // Reading a folder as a file fails with something other than "not found", which must not pass
  // for an absent record.
  std::filesystem::create_directories(dir + "/policy.json");  // a folder, not a file
  Result<Stored> s = Load(tmp.path(), "r");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("policy.json"), std::string::npos) << s.error().text();
}

TEST(MapFolder, RecordPolicyKeepsTheStoredPath) {
  testing::TempDir tmp;
  const std::string id = "git:/r";
  ASSERT_TRUE(RecordPolicy(tmp.path(), APolicy(id, "/first")));
  Policy second = APolicy(id, "/second");
  second.auto_refresh = true;
  second.generated_by = "click";
  ASSERT_TRUE(RecordPolicy(tmp.path(), second));
  Result<Stored> s = Load(tmp.path(), id);
  ASSERT_TRUE(s && s->policy);
  EXPECT_EQ(s->policy->path, "/first");
  EXPECT_TRUE(s->policy->auto_refresh) << "every other field as given";
  EXPECT_EQ(s->policy->generated_by, "click");

  // An unreadable folder keeps the given path.
  const std::string other = "git:/other";
  // The broken map.json fails the whole reading, so RecordPolicy sees no stored path. It has to be
  // removed again before Load can show what was written to policy.json.
  WriteFile(DirFor(tmp.path(), other) + "/map.json", "not json");
  ASSERT_TRUE(RecordPolicy(tmp.path(), APolicy(other, "/given")));
  std::filesystem::remove(DirFor(tmp.path(), other) + "/map.json");
  s = Load(tmp.path(), other);
  ASSERT_TRUE(s && s->policy);
  EXPECT_EQ(s->policy->path, "/given");
}

// The order of the members matters: obs_ borrows rfs_, which must be built before it and destroyed
// after it, and dir_ is worked out from tmp_.
class ObserverTest : public ::testing::Test {
 protected:
  ObserverTest() : obs_(rfs_), dir_(DirFor(tmp_.path(), kID)) {}
  static constexpr std::string_view kID = "remote:github.com/acme/widgets";

  testing::TempDir tmp_;
  RecordingFileSystem rfs_;
  Observer obs_;
  std::string dir_;
};

TEST_F(ObserverTest, UnchangedFilesAreNotReadAgain) {
  ASSERT_TRUE(SaveJob(tmp_.path(), Job{.schema = 2, .repository_id = std::string(kID),
                                        .state = "queued"}));
  ASSERT_TRUE(SavePolicy(tmp_.path(), APolicy(std::string(kID), "/src/widgets")));
  Result<Stored> first = obs_.load(tmp_.path(), kID);
  ASSERT_TRUE(first && first->job);
  // Shows that the recorder counts reads at all; without it the zeros below would prove nothing.
  EXPECT_GT(rfs_.Count(RecordingFileSystem::Step::kRead), 0);
  rfs_.ClearCalls();

  Result<Stored> again = obs_.load(tmp_.path(), kID);
  ASSERT_TRUE(again && again->job);
  EXPECT_EQ(again->job, first->job);
  EXPECT_EQ(rfs_.Count(RecordingFileSystem::Step::kRead), 0);
  EXPECT_EQ(obs_.SelectedPath(tmp_.path(), kID), "/src/widgets");
  EXPECT_EQ(rfs_.Count(RecordingFileSystem::Step::kRead), 0);

  // A new size reads the folder again.
  ASSERT_TRUE(SaveJob(tmp_.path(), Job{.schema = 2, .repository_id = std::string(kID),
                                        .state = "generating"}));
  Result<Stored> changed = obs_.load(tmp_.path(), kID);
  ASSERT_TRUE(changed && changed->job);
  EXPECT_EQ(changed->job->state, "generating");
  // One read for each of the four files, though only job.json and policy.json exist: a change to
  // one file reloads the whole folder, and a try at a missing file counts too.
  EXPECT_EQ(rfs_.Count(RecordingFileSystem::Step::kRead), 4);

  // The same size with another modification time does too.
  rfs_.ClearCalls();
  const std::string job = dir_ + "/job.json";
  std::string text = ReadFile(job);
  // Both words have ten letters, so the size part of the key stays the same. The time is then
  // pushed on by five seconds, because two quick writes could otherwise carry the same time.
  text.replace(text.find("generating"), 10, "GENERATING");
  WriteFile(job, text);
  std::filesystem::last_write_time(
      job, std::filesystem::last_write_time(job) + std::chrono::seconds(5));
  Result<Stored> touched = obs_.load(tmp_.path(), kID);
  ASSERT_TRUE(touched && touched->job);
  EXPECT_EQ(touched->job->state, "GENERATING");
  EXPECT_EQ(rfs_.Count(RecordingFileSystem::Step::kRead), 4);
}

TEST_F(ObserverTest, ACachedErrorStandsUntilAFileChanges) {
  WriteFile(dir_ + "/map.json", "{");
  Result<Stored> first = obs_.load(tmp_.path(), kID);
  ASSERT_FALSE(first);
  rfs_.ClearCalls();
  Result<Stored> again = obs_.load(tmp_.path(), kID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), first.error().text());
  // The error comes back from the cache entry; only the stat keys were looked at.
  EXPECT_EQ(rfs_.Count(RecordingFileSystem::Step::kRead), 0);
  EXPECT_EQ(obs_.SelectedPath(tmp_.path(), kID), "");

  // The new map is longer than the single byte before it, so the key moves even if both writes
  // carry the same time.
  ASSERT_TRUE(SaveMap(tmp_.path(), Map{.schema = 2, .repository_id = std::string(kID)}));
  Result<Stored> fixed = obs_.load(tmp_.path(), kID);
  ASSERT_TRUE(fixed) << fixed.error().text();
  EXPECT_TRUE(fixed->map);
}

TEST_F(ObserverTest, ABlankStateFolderIsNotCached) {
  Result<Stored> s = obs_.load("", kID);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->map || s->job || s->policy || s->abstract);
  // Not even a status call is made, because the blank check comes before the keys are taken.
  EXPECT_TRUE(rfs_.Calls().empty());
}

// Three threads make 40 loads each while the job is replaced 40 times. The loads share one cache
// entry, so this exercises the observer's lock as well as the atomic replacement.
TEST_F(ObserverTest, ConcurrentLoadsWhileTheJobIsRewritten) {
  const std::string id(kID);
  ASSERT_TRUE(SaveJob(tmp_.path(), Job{.schema = 2, .repository_id = id, .state = "queued"}));
  std::atomic<int> failures = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      // Readers add to an atomic count instead of asserting, since an ASSERT here would only end
      // its own thread's function; the count is checked once, after the join.
      for (int i = 0; i < 40; ++i) {
        Result<Stored> s = obs_.load(tmp_.path(), kID);
        if (!s || !s->job || s->job->repository_id != id) ++failures;
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    // Many of these records have equal sizes, such as those with sources 10 to 39, so between them
    // only the modification time can move the key.
    ASSERT_TRUE(SaveJob(tmp_.path(), Job{.schema = 2, .repository_id = id,
                                          .sources = i}));
  }
  // The count is final only when the readers are done, and the load at the end must not race with
  // theirs.
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0) << "a reader saw the old record or the new, never a torn one";
  // A size no earlier record had, so the keys surely move.
  ASSERT_TRUE(SaveJob(tmp_.path(), Job{.schema = 2, .repository_id = id, .state = "generating",
                                        .sources = 39}));
  Result<Stored> last = obs_.load(tmp_.path(), kID);
  ASSERT_TRUE(last && last->job);
  EXPECT_EQ(last->job->sources, 39);
}

TEST(StatKey, TimeAndSize) {
  testing::TempDir tmp;
  WriteFile(tmp.Sub("f"), "12345");
  // 120 nanoseconds are .000000120 in nine digits; the trailing zero is dropped, which gives the
  // .00000012 expected below, and the 5 after the colon is the length of "12345".
  const Time mod = FromCivil(2026, 1, 2, 3, 4, 5) + std::chrono::nanoseconds(120);
  std::filesystem::last_write_time(
      tmp.Sub("f"), std::filesystem::file_time_type::clock::from_sys(mod));
  EXPECT_EQ(statKey(fs::Real(), tmp.Sub("f")), "2026-01-02T03:04:05.00000012Z:5");
  EXPECT_EQ(statKey(fs::Real(), tmp.Sub("missing")), "");
}

}  // namespace
}  // namespace kesh::agentmap
