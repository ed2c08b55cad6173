/*
 * Checks the collision cache, its key, its parser and its name match. The cache cases that build a
 * moRecorder replace both calls to the tool with lambdas and count what reaches them. The MoOnPath
 * cases build the cache with its real calls and put a shell script named mo on PATH. Time enters
 * through the now argument of Ask, so an hour passes by adding to kMoT0. A case proves reuse or a
 * new ask by the number of recorded runs, and the kept state by the witness and EntryOf.
 */
#include "team/mo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::team {
namespace {

const Time kMoT0 = FromUnix(1'800'000'000);

// The default repo is a key of the dirs that moInputs and In fill, so a task has a checkout unless
// the test names another repo.
InputTask moTask(std::string id, std::string title, std::string repo = "github.com/acme/app") {
  InputTask t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.repo = std::move(repo);
  return t;
}

// A tool that records every run and answers from what the test sets.
struct moRecorder {
  // Read with operator[], so a folder the test did not list counts as not usable.
  std::map<std::string, bool> usable;  // folder → usable
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> folders_asked;
  bool fail = false;
  std::string out = R"({"annotations":[{"type":"collision","author":"ana","ref_kind":"pr",)"
                    R"("source_url":"https://github.com/acme/app/pull/7"}]})";
  MoTool Tool() {
    // Both lambdas hold this, so the recorder must stay in place and outlive the cache; the tests
    // declare it before the cache for that reason.
    return MoTool{
        .present =
            [this](const std::vector<std::string>& f) {
              // Only the first folder of the list is recorded, and at(0) throws if the cache ever
              // asks about none.
              folders_asked.push_back(f.at(0));
              return mobridge::Presence{.usable = usable[f.at(0)], .reason = ""};
            },
        .run =
            [this](const Context&, const std::string&, const std::vector<std::string>& args) {
              // Recorded before the failure is decided, so runs.size() counts failed asks too.
              runs.push_back(args);
              mobridge::MoRun r;
              if (fail) {
                r.reason = "boom";
                r.err = Error("mo: exit status 1");
              } else {
                r.out = out;
              }
              return r;
            }};
  }
};

Inputs moInputs(std::vector<InputTask> tasks) {
  Inputs in;
  in.tasks = std::move(tasks);
  in.dirs["github.com/acme/app"] = "/src/app";
  in.dirs["github.com/acme/other"] = "/src/other";
  return in;
}

TEST(MoParse, Annotations) {
  const std::string raw = R"({"ANNOTATIONS":[
    {"Type":"Collision","author":" ana ","ref_kind":"Pull-Request","source_url":"https://x/pull/12/"},
    {"type":"collision","who":"bo","ref_kind":"PR","source_url":"https://x/pull/#9"},
    {"type":"collision","why":"Cy Doe · edits auth","ref_kind":" murmur ","date":"2026-02-03"},
    {"type":"collision","why":"· leading dot","ref_kind":"murmur","date":"2026-02-30"},
    {"type":"collision","author":"dee","ref_kind":"  ","source_url":"x"},
    {"type":"aligns","author":"eve","ref_kind":"pr"},
    {"type":"collision","author":"fay","ref_kind":"pr","source_url":"https://x/pull/3",
     "date":"2026-01-02T03:04:05Z","extra":1}
  ]})";
  const std::vector<MoCollision> got = parseEnrich(raw);
  // Seven annotations go in and five come out: dee's has a blank ref_kind and eve's is not a
  // collision. An unusable annotation drops out alone and leaves its neighbours in order.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].who, "ana");
  // The address ends in a slash: nothing after it.
  EXPECT_EQ(got[0].artifacts, (std::vector<MoArtifactRef>{{"PR", "", Time{}}}));
  EXPECT_EQ(got[1].who, "bo");
  // The last part of the address already carries its "#", so it is not doubled; fay's plain "3"
  // below becomes "#3".
  EXPECT_EQ(got[1].artifacts[0].ref, "#9");
  // With neither author nor who, the name is the part of why before the "·".
  EXPECT_EQ(got[2].who, "Cy Doe");
  EXPECT_EQ(got[2].artifacts[0].kind, "murmur");
  EXPECT_EQ(got[2].artifacts[0].ref, "");
  EXPECT_EQ(got[2].artifacts[0].at, FromCivil(2026, 2, 3));
  // Nothing stands before this dot, so the whole why is kept as the name.
  EXPECT_EQ(got[3].who, "· leading dot");
  EXPECT_TRUE(IsZero(got[3].artifacts[0].at));  // no 30 February
  EXPECT_EQ(got[4].who, "fay");
  EXPECT_EQ(got[4].artifacts[0].ref, "#3");
  EXPECT_EQ(got[4].artifacts[0].at, FromCivil(2026, 1, 2, 3, 4, 5));

  // The last input is well-formed JSON with a number where type needs text; it gives no
  // collisions, as broken JSON does, rather than an error.
  for (std::string_view bad : {"", "garbage", "[1,2]", R"({"annotations":[{"type":7}]})"}) {
    EXPECT_TRUE(parseEnrich(bad).empty()) << bad;
  }
}

TEST(MoAskKey, OrderFreeChangeBound) {
  InputTask a = moTask("T-1", "fix login");
  a.refs = {{"issue", "acme/app", "4", ""}, {"pull_request", "acme/app", "9", ""}};
  a.paths = {"b.go", "a.go"};
  InputTask b = a;
  std::reverse(b.refs.begin(), b.refs.end());
  std::reverse(b.paths.begin(), b.paths.end());
  EXPECT_EQ(askKey(a), askKey(b));
  // SHA-256 gives 32 bytes, two hex digits each.
  EXPECT_EQ(askKey(a).size(), 64u);
  InputTask c = a;
  c.title = "fix logout";
  InputTask d = a;
  d.paths.push_back("c.go");
  InputTask e = a;
  e.refs[0].id = "5";
  // One change each: another title, one more path, another id within a ref.
  for (const InputTask* t : {&c, &d, &e}) EXPECT_NE(askKey(a), askKey(*t));
  // A path is not a title: moving text between them moves the key.
  InputTask f = moTask("T-1", "x");
  f.paths = {"y"};
  InputTask g = moTask("T-1", "x\0y");
  EXPECT_NE(askKey(f), askKey(g));
}

TEST(MoNames, Person) {
  BoardPerson p;
  p.login = "ana-dev";
  p.name = "Ana Lima";
  struct Case {
    std::string who;
    // The first name alone matches ("ana" for "Ana Lima") but the last name alone does not, and a
    // who of blanks trims to nothing and names nobody.
    bool want;
  } cases[] = {{"ana-dev", true}, {" ANA LIMA ", true}, {"ana", true}, {"lima", false},
               {"", false},       {"  ", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(Names(MoCollision{.who = c.who, .artifacts = {}}, p), c.want) << c.who;
  }
  BoardPerson nobody;
  EXPECT_FALSE(Names(MoCollision{.who = "x", .artifacts = {}}, nobody));
}

TEST(MoCacheAsk, ReusesForAnHourAndAsksAfterAChange) {
  moRecorder rec;
  rec.usable["/src/app"] = true;
  MoCache cache(rec.Tool());
  Inputs in = moInputs({moTask("T-1", "fix login")});
  in.tasks[0].paths = {"a.go", "b.go"};

  MoWitness w = cache.Ask(Context(), kMoT0, in);
  ASSERT_EQ(rec.runs.size(), 1u);
  // The order matters to the checks below: the title is argument 4 and the comma-joined paths are
  // argument 6.
  EXPECT_EQ(rec.runs[0], (std::vector<std::string>{"plan", "enrich", "--json", "--topic", "fix login",
                                                   "--files", "a.go,b.go", "--no-interactive",
                                                   "--quiet"}));
  EXPECT_TRUE(w.present);
  EXPECT_EQ(w.note, "");
  ASSERT_EQ(w.tasks.count("T-1"), 1u);
  EXPECT_EQ(w.tasks["T-1"].at, kMoT0);
  EXPECT_EQ(w.tasks["T-1"].collisions.at(0).who, "ana");

  // The whole witness is equal, so a reused answer keeps the time it was asked at, not the time of
  // this pass.
  EXPECT_EQ(cache.Ask(Context(), kMoT0 + 59 * kMinute, in), w);
  EXPECT_EQ(rec.runs.size(), 1u);
  // The hour is exclusive: at 59 minutes the answer is reused, at exactly 60 it is asked again.
  cache.Ask(Context(), kMoT0 + 60 * kMinute, in);
  EXPECT_EQ(rec.runs.size(), 2u);
  // The last answer is one minute old here, so only the changed key can cause the third run.
  in.tasks[0].title = "fix login for real";
  cache.Ask(Context(), kMoT0 + 61 * kMinute, in);
  ASSERT_EQ(rec.runs.size(), 3u);
  EXPECT_EQ(rec.runs[2][4], "fix login for real");
  // No paths: one empty argument after "--files".
  in.tasks[0].paths.clear();
  // Dropping the paths moves the key as well, which is why this pass runs the tool after one more
  // minute.
  cache.Ask(Context(), kMoT0 + 62 * kMinute, in);
  ASSERT_EQ(rec.runs.size(), 4u);
  EXPECT_EQ(rec.runs[3][6], "");
}

TEST(MoCacheAsk, FailureKeepsTheOldAnswerForAMinute) {
  moRecorder rec;
  rec.usable["/src/app"] = true;
  MoCache cache(rec.Tool());
  const Inputs in = moInputs({moTask("T-1", "fix login")});
  const MoWitness good = cache.Ask(Context(), kMoT0, in);

  rec.fail = true;
  // Past the hour, so the first answer is stale and the tool is really run; the "2 h ago" in the
  // note is this gap.
  const Time later = kMoT0 + 2 * kHour;
  MoWitness w = cache.Ask(Context(), later, in);
  EXPECT_EQ(rec.runs.size(), 2u);
  EXPECT_EQ(w.tasks, good.tasks);
  EXPECT_EQ(w.note,
            "mo could not be asked just now, so overlaps from teammates' murmurs and open pull "
            "requests are as mo last answered them, 2 h ago");
  moEntry e;
  ASSERT_TRUE(cache.EntryOf("T-1", e));
  EXPECT_EQ(e.failed_at, later);
  // A failed ask sets failed_at but leaves good and the old answer in place, which is what the
  // witness above was built from.
  EXPECT_TRUE(e.good);

  // Within the minute the tool is left alone.
  w = cache.Ask(Context(), later + 59 * kSecond, in);
  EXPECT_EQ(rec.runs.size(), 2u);
  EXPECT_EQ(w.tasks, good.tasks);
  // After it, asked again; a success clears the failure.
  rec.fail = false;
  // The bound works like the hour: 59 seconds after the failure there is no run, at exactly 60
  // there is one.
  w = cache.Ask(Context(), later + 60 * kSecond, in);
  EXPECT_EQ(rec.runs.size(), 3u);
  EXPECT_EQ(w.note, "");
  ASSERT_TRUE(cache.EntryOf("T-1", e));
  EXPECT_TRUE(IsZero(e.failed_at));
}

TEST(MoCacheAsk, Notes) {
  struct Case {
    std::string name;
    std::map<std::string, bool> usable;
    std::vector<InputTask> tasks;
    bool fail;
    std::string note;
    bool present;
    // Runs expected of the tool. Zero has two meanings told apart by the note: a checkout without
    // the tool gets a sentence, a task with no checkout here gets none. One folder with the tool
    // is enough for present to be true.
    size_t runs;
  } cases[] = {
      {"not installed", {}, {moTask("T-1", "a")}, false,
       "mo is not installed here, so overlaps from teammates' murmurs and open pull requests are "
       "not checked",
       false, 0},
      {"one repository with the tool, one without",
       {{"/src/app", true}},
       {moTask("T-1", "a"), moTask("T-2", "b", "github.com/acme/other")},
       false, "", true, 1},
      {"installed but failing with no answer yet",
       {{"/src/app", true}},
       {moTask("T-1", "a")},
       true,
       "mo is installed here but could not answer, so overlaps from teammates' murmurs and open "
       "pull requests are not checked",
       true, 1},
      {"no checkout here", {{"/src/app", true}}, {moTask("T-1", "a", "github.com/acme/gone")}, false,
       "", false, 0},
      {"repository matched trimmed and lower-cased",
       {{"/src/app", true}},
       {moTask("T-1", "a", " GitHub.com/Acme/App ")},
       false, "", true, 1},
  };
  for (const Case& c : cases) {
    // A new recorder and cache for each case, since all use task T-1 at the same instant and a
    // kept entry could hide a run.
    moRecorder rec;
    rec.usable = c.usable;
    rec.fail = c.fail;
    MoCache cache(rec.Tool());
    const MoWitness w = cache.Ask(Context(), kMoT0, moInputs(c.tasks));
    EXPECT_EQ(w.note, c.note) << c.name;
    EXPECT_EQ(w.present, c.present) << c.name;
    EXPECT_EQ(rec.runs.size(), c.runs) << c.name;
  }
}

TEST(MoCacheAsk, GuardedTitlesAreNeverHandedOverAndUsabilityIsAskedOncePerFolder) {
  moRecorder rec;
  rec.usable["/src/app"] = true;
  MoCache cache(rec.Tool());
  const MoWitness w = cache.Ask(
      Context(), kMoT0,
      moInputs({moTask("T-1", "fix /home/ana/.ssh/config"), moTask("T-2", "spend $40 on it"),
                  moTask("T-3", "line one\nline two"), moTask("T-4", "fine"), moTask("T-5", "also fine")}));
  // Three of the five titles are held back, for a home path, an amount of money and a line break;
  // the tasks after them are still asked.
  ASSERT_EQ(rec.runs.size(), 2u);
  EXPECT_EQ(rec.runs[0][4], "fine");
  EXPECT_EQ(rec.runs[1][4], "also fine");
  // Five tasks share the folder, yet its usability is looked up once in the pass.
  EXPECT_EQ(rec.folders_asked, (std::vector<std::string>{"/src/app"}));
  EXPECT_EQ(w.tasks.size(), 2u);
}

TEST(MoCacheAsk, ForgetsTasksThatLeft) {
  moRecorder rec;
  rec.usable["/src/app"] = true;
  MoCache cache(rec.Tool());
  cache.Ask(Context(), kMoT0, moInputs({moTask("T-1", "a"), moTask("T-2", "b")}));
  moEntry e;
  ASSERT_TRUE(cache.EntryOf("T-2", e));
  // T-1 stays among the inputs but is skipped (its title is now guarded):
  // it keeps its entry; T-2 left and loses its own.
  cache.Ask(Context(), kMoT0 + kSecond, moInputs({moTask("T-1", "cost $3")}));
  EXPECT_TRUE(cache.EntryOf("T-1", e));
  EXPECT_FALSE(cache.EntryOf("T-2", e));
}

// The real tool bridge over a fake `mo` on PATH.
class MoOnPath : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_.Sub("bin"));
    std::filesystem::create_directories(tmp_.Sub("app/.morvik"));
    std::ofstream(tmp_.Sub("app/.morvik/.repo_app")).put('\n');
    // The temporary bin comes first so its script wins; the system folders stay because the
    // scripts call programs such as sleep.
    env_.Set("PATH", tmp_.Sub("bin") + ":/usr/bin:/bin");
  }
  // Opening the stream truncates, so a second call replaces the script. The temporary stream
  // closes at the end of its statement, so the text is on disk before the file is made executable
  // and run.
  void Mo(const std::string& body) {
    const std::string path = tmp_.Sub("bin/mo");
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
  }
  // A file that does not exist reads as an empty string.
  std::string Read(const std::string& rel) {
    std::ifstream f(tmp_.Sub(rel));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  Inputs In(std::string title) {
    Inputs in;
    in.tasks = {moTask("T-1", std::move(title))};
    in.dirs["github.com/acme/app"] = tmp_.Sub("app");
    return in;
  }
  testing::TempDir tmp_;
  testing::ScopedEnv env_;
};

TEST_F(MoOnPath, HostileTitleStaysOneArgument) {
  // The script writes each argument on its own line, so a title split by a shell would show up as
  // extra lines.
  Mo("for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" + tmp_.Sub("args") +
     "\"; done\n"
     "echo '{\"annotations\":[{\"type\":\"collision\",\"who\":\"bo\",\"ref_kind\":\"PR\","
     "\"source_url\":\"u/5\"}]}'\n");
  MoCache cache;
  const MoWitness w = cache.Ask(Context(), kMoT0, In("--quiet; rm -rf x"));
  // Nine arguments: the title, though it begins like an option, is one line, and the blank line is
  // the empty list of paths.
  EXPECT_EQ(Read("args"),
            "plan\nenrich\n--json\n--topic\n--quiet; rm -rf x\n--files\n\n--no-interactive\n--quiet\n");
  EXPECT_FALSE(std::filesystem::exists(tmp_.Sub("app/x")));
  ASSERT_EQ(w.tasks.count("T-1"), 1u);
  EXPECT_EQ(w.tasks.at("T-1").collisions.at(0).artifacts.at(0).ref, "#5");
}

TEST_F(MoOnPath, GarbageGivesNoCollisionsAndAHangIsCut) {
  Mo("echo 'not json at all'\n");
  MoCache cache;
  MoWitness w = cache.Ask(Context(), kMoT0, In("a"));
  // The script exits with success, so its unreadable output counts as an answer with no collisions
  // and not as a failed ask: the task is in the witness and no note is given.
  ASSERT_EQ(w.tasks.count("T-1"), 1u);
  EXPECT_TRUE(w.tasks.at("T-1").collisions.empty());
  EXPECT_EQ(w.note, "");

  // With exec the sleep takes the shell's place, so the process that was started is itself the one
  // that hangs.
  Mo("exec sleep 30\n");
  // A second cache is needed: the first holds a fresh answer for the same key at kMoT0 and would
  // not run the tool.
  MoCache hung;
  hung.Timeout = 200 * kMillisecond;
  w = hung.Ask(Context(), kMoT0, In("a"));
  EXPECT_TRUE(w.tasks.empty());
  EXPECT_EQ(w.note,
            "mo is installed here but could not answer, so overlaps from teammates' murmurs and open "
            "pull requests are not checked");
  moEntry e;
  ASSERT_TRUE(hung.EntryOf("T-1", e));
  // An entry exists even though no ask has succeeded, and its failure is stamped with the pass's
  // now, not the time the run was cut.
  EXPECT_EQ(e.failed_at, kMoT0);
}

TEST_F(MoOnPath, NotOnPath) {
  MoCache cache;
  const MoWitness w = cache.Ask(Context(), kMoT0, In("a"));
  EXPECT_FALSE(w.present);
  EXPECT_EQ(w.note,
            "mo is not installed here, so overlaps from teammates' murmurs and open pull requests are "
            "not checked");
}

}  // namespace
}  // namespace kesh::team
