// The repository_maps topic and the app's "repository_map" requests over a
// real socket, against a real engine that scanned a real checkout selected
// for writing in repos.json.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agentmap/observe.h"
#include "base/clock.h"
#include "base/path.h"
#include "daemon/testing/daemon_harness.h"
#include "engine/engine.h"
#include "onboard/selection.h"
#include "onboard/selection_file.h"
#include "places/repos_scan.h"
#include "places/state.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "wire/topics_maps.h"

namespace kesh::daemon {
namespace {

using testing::DaemonHarness;
using testing::IsUpdate;
using testing::ReadUntil;

// The limit of a single wait, used for the first publish and for each line read.
constexpr Duration kMapsWait = 60 * kSecond;

bool MapsHolds(std::string_view line, std::string_view part) { return line.find(part) != line.npos; }

// Starts a daemon with no repositories, then adds one checkout by selection and scan, and keeps
// its id for the requests.
class MapsSocket : public ::testing::Test {
 protected:
  MapsSocket() : repos_("/var/tmp") {}

  void SetUp() override {
    env_.Set("HOME", home_dir_.path());
    auto d = DaemonHarness::StartEngine();
    ASSERT_TRUE(d) << d.error().text();
    d_ = std::move(*d);
    // The first full publish is awaited before the checkout is added, so the map enters a daemon
    // that is already up.
    ASSERT_TRUE(d_->server().FullPublished()->WaitFor(kMapsWait));
    repo_ = repos_.Sub("app");
    kesh::testing::InitRepo(repo_);
    onboard::Selection sel;
    sel.Confirm({repo_}, "test", SystemClock().Now());
    ASSERT_TRUE(onboard::SaveSelection(d_->state(), sel));
    engine::Engine& e = *d_->engine();
    places::ScanRepos(e, SystemClock().Now());
    e.WithLock([&] {
      // ASSERT_EQ returns from the lambda only, which is enough here: begin() is not read when the
      // scan found nothing. With one entry the first key is the checkout's id.
      ASSERT_EQ(places::StateOf(e).repositoryInputs.size(), 1u);
      id_ = places::StateOf(e).repositoryInputs.begin()->first;
    });
  }

  // Each request has its own connection, apart from the subscriber's. The fields are raw JSON
  // placed after repo_id, and an empty result stands for no reply.
  std::string Ask(const std::string& rid, const std::string& fields) {
    auto c = d_->Connect();
    EXPECT_TRUE(c);
    if (!c) return "";
    c->Send(R"({"type":"repository_map","request_id":")" + rid + R"(","repo_id":")" + id_ +
            R"(",)" + fields + "}");
    auto got = ReadUntil(
        *c, [&](std::string_view l) { return MapsHolds(l, "\"" + rid + "\""); }, kMapsWait);
    EXPECT_TRUE(got) << rid;
    return got.value_or("");
  }

  kesh::testing::TempDir home_dir_;
  kesh::testing::TempDir repos_;
  kesh::testing::ScopedEnv env_;
  std::unique_ptr<DaemonHarness> d_;
  std::string repo_;
  std::string id_;
};

TEST_F(MapsSocket, TheTopicListsTheScannedRepositoryAndRequestsAreAnswered) {
  // The snapshot is read too: the scan may have published the map before the
  // subscription, and an unchanged topic is not sent again.
  auto sub = d_->Connect();
  ASSERT_TRUE(sub) << sub.error().text();
  ASSERT_TRUE(sub->Send(R"({"type":"subscribe","topics":["repository_maps"]})"));
  d_->engine()->Marks().MarkTopics({"repository_maps"});
  auto line = ReadUntil(
      *sub,
      [&](std::string_view l) {
        // The map may arrive in the snapshot or in a later update, so both kinds of line count.
        // The closing quote after the path keeps ".../app" from matching a longer name such as
        // ".../app2".
        return (IsUpdate(l, "repository_maps") || l.find(R"("type":"snapshot")") != l.npos) &&
               MapsHolds(l, "\"path\":\"" + repo_ + "\"");
      },
      kMapsWait);
  ASSERT_TRUE(line) << "no repository_maps update naming the checkout";
  EXPECT_TRUE(MapsHolds(*line, R"("status":"missing")")) << *line;

  // The path climbs out of the checkout, and the reply must give the reason and not just the
  // status.
  std::string a = Ask("r-1", R"("action":"set_template","path":"../x.md")");
  EXPECT_TRUE(MapsHolds(a, R"("status":"invalid_request")")) << a;
  EXPECT_TRUE(MapsHolds(a, "path must be inside the repository, with no `..`")) << a;

  a = Ask("r-2", R"("action":"clear_alias","alias":"Nobody")");
  // Clearing an alias that was never set succeeds, yet must not leave a corrections file in the
  // checkout.
  EXPECT_TRUE(MapsHolds(a, R"("status":"ready")")) << a;
  EXPECT_FALSE(std::filesystem::exists(repo_ + "/.kesh/map-corrections.json"));

  // This "ready" is the answer to the request. No map has been generated, and the topic listed
  // this one as missing above.
  a = Ask("r-3", R"("action":"set_auto","auto_refresh":false)");
  EXPECT_TRUE(MapsHolds(a, R"("status":"ready")")) << a;
}

}  // namespace
}  // namespace kesh::daemon
