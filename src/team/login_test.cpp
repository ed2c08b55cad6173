// Sign-in: its pace and deadline against a scripted service on a stepped
// clock, then whole sign-ins through the real `kesh team serve` with the
// fake forge's file, team.json and team-cache.json read back as files.
#include "team/login.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "http/testing/served.h"
#include "sqldb/testing/test_database.h"
#include "base/strings.h"
#include "platform/team_machine.h"
#include "team/cache.h"
#include "team/identity.h"
#include "team/words.h"
#include "teamsvc/fake_forge.h"
#include "teamsvc/testing/serve_child.h"
#include "teamsvc/testing/serve_fixture.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kesh::team {
namespace {

using std::chrono::milliseconds;

constexpr Duration kStepWait = 10 * kSecond;

// One Run on a thread of its own, with what its observer saw.
class flowRun {
 public:
  // The Login is held by reference, so it must outlive this object. The tests declare the Login
  // first, which makes the destructor below join the thread before the Login goes away.
  explicit flowRun(Login& login) : login_(login) {}
  // A test that failed half-way does not hang here.
  ~flowRun() {
    // Cancelling before joining matters: a flow parked on a fake clock that nobody advances any
    // more would otherwise keep join waiting. The thread also uses this object's members, so it
    // has to end before they are destroyed. cancel_ is empty when start was never called.
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }
  void start(const Context& parent, const Client& client, const std::string& dir) {
    // A child context of its own lets the destructor end the flow even when the test passed a
    // plain Context() that it cannot cancel.
    auto [ctx, cancel] = WithCancel(parent);
    cancel_ = cancel;
    thread_ = std::thread([this, ctx, client, dir] {
      // The observer runs on the flow's thread while tests read from theirs, so each state is
      // copied into seen_ under mu_ and waiters are woken.
      Status got = login_.Run(ctx, client, dir, [this](const LoginState& s) {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
        cv_.notify_all();
      });
      std::lock_guard lock(mu_);
      // Stored only after Run has returned, so finished() turning true means that Login's state is
      // final and the scope exits inside Run have run.
      result_ = std::move(got);
      cv_.notify_all();
    });
  }
  // The first observed state that pred accepts, waiting for it a while.
  std::optional<LoginState> await(const std::function<bool(const LoginState&)>& pred) {
    std::unique_lock lock(mu_);
    std::optional<LoginState> found;
    // States already seen are searched too, so a state that came before the call is not missed.
    // pred runs with mu_ held and must not call seen() or finished(). After 20 s of real time
    // without a match the result is empty.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const LoginState& s : seen_)
        if (pred(s)) {
          found = s;
          return true;
        }
      return false;
    });
    return found;
  }
  std::optional<LoginState> awaitCode() {
    // Only waiting states carry a code, since Run builds its refused and confirmed states without
    // one. A start that fails therefore gives an empty result here, after the full wait.
    return await([](const LoginState& s) { return !s.user_code.empty(); });
  }
  bool finished() {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }
  Status result() {
    // Joining first is what allows result_ to be read without the lock. A second call skips the
    // join and gives the same status again. A flow that was never started reads as Ok.
    if (thread_.joinable()) thread_.join();
    return result_.value_or(Ok());
  }
  std::vector<LoginState> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Until the flow waits for its next tick on clock (true) or has ended.
  bool awaitTick(const testing::FakeClock& clock) {
    // 4000 looks 5 ms apart give about 20 s of real time. Tests call this before advancing the
    // clock, because a finish reaching the service does not mean that the flow has handled its
    // reply and gone back to waiting.
    for (int i = 0; i < 4000; ++i) {
      if (clock.Waiters() >= 1) return true;
      if (finished()) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    ADD_FAILURE() << "the flow neither waits nor ends";
    return false;
  }

 private:
  Login& login_;
  CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LoginState> seen_;   // guarded by mu_
  std::optional<Status> result_;   // guarded by mu_
};

// A loopback port nothing listens on: bound, never listened, closed.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, so the kernel picks a free one, and getsockname below
  // reads back which.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  ::close(fd);
  return ntohs(sa.sin_port);
}

Client dial(const std::string& url) {
  // The empty key is enough here: a sign-in is what fetches the key, so neither the start nor the
  // finish needs one.
  Result<Client> c = Client::Dial(url, "");
  EXPECT_TRUE(c) << c.error().text();
  c->SetTimeout(5 * kSecond);
  return *c;
}

// --- Against a scripted service ------------------------------------------

// Answers the start once and the finishes from a queue (the last one
// repeating), noting the clock's time of every finish.
class loginService {
 public:
  explicit loginService(const testing::FakeClock& clock)
      : clock_(clock),
        served_([this](http::Request& req, http::Response& resp) { handle(req, resp); }) {}
  // Written without the lock that handle reads it under, so it has to be set before a flow that
  // uses this service is started.
  void start(int status, std::string body) { start_ = {status, std::move(body)}; }
  void finishes(std::vector<std::pair<int, std::string>> replies) {
    std::lock_guard lock(mu_);
    finishes_.assign(replies.begin(), replies.end());
  }
  // Waits until n finishes came; their times.
  std::vector<Time> awaitFinishes(size_t n) {
    std::unique_lock lock(mu_);
    // On a timeout the returned list is shorter than n, so callers check its size before indexing
    // into it.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return finish_at_.size() >= n; });
    return finish_at_;
  }
  size_t finishCount() {
    std::lock_guard lock(mu_);
    return finish_at_.size();
  }
  std::string lastFinishBody() {
    std::lock_guard lock(mu_);
    return last_body_;
  }
  std::string url() const { return served_.url(); }

 private:
  void handle(http::Request& req, http::Response& resp) {
    // The body is read before the lock is taken, so a slow sender does not block a test that is
    // asking for the counts.
    Result<std::string> body = req.ReadBody(1 << 16);
    std::lock_guard lock(mu_);
    // Whatever is not scripted gets a 404 without a body. For a finish that carries no refusal
    // sentence, so the flow goes on polling instead of ending.
    std::pair<int, std::string> reply = {404, ""};
    if (req.target() == "/v1/login") {
      reply = start_;
    } else if (req.target() == "/v1/login:finish") {
      // The fake clock stands still between a test's advances, so the time noted here is exactly
      // that of the tick which caused the request, however long the request took in real time.
      finish_at_.push_back(clock_.Now());
      last_body_ = body ? *body : "";
      if (!finishes_.empty()) {
        reply = finishes_.front();
        // The last reply stays in the queue. With {A, B} queued the finishes get A, B, B and so
        // on, so a test need not know how many polls will come.
        if (finishes_.size() > 1) finishes_.pop_front();
      }
      // The lock is held until handle returns, so a waiter wakes up only once the reply is
      // written. The flow may still be reading it then.
      cv_.notify_all();
    }
    resp.SetStatus(reply.first);
    resp.Write(reply.second);
  }
  const testing::FakeClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::pair<int, std::string> start_ = {404, ""};
  std::deque<std::pair<int, std::string>> finishes_;  // guarded by mu_
  std::vector<Time> finish_at_;                       // guarded by mu_
  std::string last_body_;                             // guarded by mu_
  testing::Served served_;
};

std::string startReply(int64_t interval, int64_t expires_in, std::string sentence = "") {
  // The fields go by position: login id, user code, page, interval, expiry, sentence. With an
  // empty sentence Run words its own from the page.
  return json::Encode(LoginStart{"lf_1", "ABCD-1234", "https://github.com/login/device", interval,
                                 expires_in, std::move(sentence)})
      .value();
}

std::string pendingReply(int64_t interval, std::string sentence = "") {
  LoginFinish f;
  // Any state other than refused and confirmed makes Run poll on. An interval of 0 leaves the pace
  // alone, as only a positive one can change it, and an empty sentence leaves the shown one in
  // place.
  f.state = "pending";
  f.interval = interval;
  f.sentence = std::move(sentence);
  return json::Encode(f).value();
}

// The key goes in clear here, as the service sends it.
std::string confirmedReply(std::string login, std::string sentence = "",
                           std::string key = "ksh_" + std::string(64, 'a')) {
  // The arguments are pasted in without escaping, so they must already be valid inside a JSON
  // string; the test of a malformed key relies on this. No machine_id is sent, so Run keeps the
  // folder's id as it is.
  return "{\"state\":\"confirmed\",\"key\":\"" + key + "\",\"login\":\"" + login +
         "\",\"name\":\"Ann\",\"email\":\"\",\"sentence\":\"" + sentence + "\",\"interval\":0}";
}

class LoginPace : public ::testing::Test {
 protected:
  // The order of the members matters: the clock comes before the service and the Login that point
  // to it, and run_ comes after login_, so its thread is joined while everything it uses still
  // exists.
  LoginPace() : service_(clock_), login_(LoginOptions{{}, {}, &clock_}), run_(login_) {}

  void begin(int64_t interval, int64_t expires_in) {
    service_.start(200, startReply(interval, expires_in));
    run_.start(Context(), dial(service_.url()), dir_.Sub("state"));
    // An ASSERT leaves only this function, not the test that called it. shown_ is read after the
    // code was seen, and as the clock has not moved since, it is the time Run counted its deadline
    // from.
    ASSERT_TRUE(run_.awaitCode());
    shown_ = clock_.Now();
  }
  // Moves the clock just short of d, then to d, and gives the time after
  // the code at which the next finish came (the finish must come at d).
  Duration step(Duration d) {
    // d counts from the clock's present time but the result counts from the code, so three steps
    // of 6 s give 6, 12 and 18 s. Zero is returned when the flow ended or no finish came, which
    // matches no expected time.
    const size_t before = service_.finishCount();
    if (!run_.awaitTick(clock_)) return Duration::zero();
    clock_.Advance(d - milliseconds(1));
    // Real time for a request sent too early to arrive; without this pause the count below could
    // be read before such a request was noted.
    std::this_thread::sleep_for(milliseconds(20));
    if (!run_.awaitTick(clock_)) return Duration::zero();
    EXPECT_EQ(service_.finishCount(), before) << "a finish came before its tick";
    clock_.Advance(milliseconds(1));
    std::vector<Time> at = service_.awaitFinishes(before + 1);
    // Also guards the index below when awaitFinishes timed out.
    if (at.size() <= before) return Duration::zero();
    return at[before] - shown_;
  }
  testing::FakeClock clock_;
  loginService service_;
  kesh::testing::TempDir dir_;
  Login login_;
  flowRun run_;
  Time shown_;
};

TEST_F(LoginPace, TheFirstFinishComesOneIntervalAndASecondAfterTheCode) {
  struct paceCase {
    int64_t offered;          // the start's interval
    int64_t pending_interval; // the first pending reply's
    Duration first, second;   // after the code
  };
  // Run ticks one second slower than the interval it was given. An offer of 0 becomes the default
  // 5, so the finishes come at 6 and 12 s. With 5 and then 10 the first comes at 6 s, the ticker
  // is reset to 11 s, and the second comes at 17 s. With 1 and then 0 the pace stays at 2 s.
  const paceCase cases[] = {
      {0, 0, 6 * kSecond, 12 * kSecond},
      {5, 5, 6 * kSecond, 12 * kSecond},
      {5, 10, 6 * kSecond, 17 * kSecond},
      {1, 0, 2 * kSecond, 4 * kSecond},
  };
  for (const paceCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.offered) + " then " + std::to_string(c.pending_interval));
    testing::FakeClock clock;
    loginService service(clock);
    Login login(LoginOptions{{}, {}, &clock});
    flowRun run(login);
    service.start(200, startReply(c.offered, 900));
    service.finishes({{200, pendingReply(c.pending_interval)}, {200, pendingReply(0)}});
    auto [ctx, cancel] = WithCancel(Context());
    run.start(ctx, dial(service.url()), dir_.Sub("state"));
    ASSERT_TRUE(run.awaitCode());
    const Time shown = clock.Now();
    Time at = shown;
    for (Duration want : {c.first, c.second}) {
      const size_t before = service.finishCount();
      ASSERT_TRUE(run.awaitTick(clock));
      // The advance is what remains until the wanted time, less 1 ms. For a second finish wanted
      // at 17 s after one at 6 s that is 10.999 s, and the last millisecond follows below.
      clock.Advance(want - (at - shown) - milliseconds(1));
      std::this_thread::sleep_for(milliseconds(20));
      ASSERT_TRUE(run.awaitTick(clock));
      EXPECT_EQ(service.finishCount(), before) << "a finish came before its tick";
      clock.Advance(milliseconds(1));
      std::vector<Time> got = service.awaitFinishes(before + 1);
      ASSERT_GT(got.size(), before);
      EXPECT_EQ(got[before] - shown, want);
      at = got[before];
    }
    // The script ends in a pending reply that repeats, so the flow would go on until its deadline;
    // ending the caller's context stops it.
    cancel();
    EXPECT_TRUE(Is(run.result().error(), kErrCanceled));
  }
}

TEST_F(LoginPace, TheFinishCarriesTheFlowAndThisMachine) {
  service_.finishes({{200, confirmedReply("ann")}});
  begin(5, 900);
  EXPECT_EQ(step(6 * kSecond), 6 * kSecond);
  ASSERT_TRUE(run_.result());
  Result<LoginRequest> sent = json::Decode<LoginRequest>(service_.lastFinishBody());
  ASSERT_TRUE(sent) << service_.lastFinishBody();
  EXPECT_EQ(sent->login_id, "lf_1");
  // The state folder holds no kept id, so the machine sent has to be the platform's own for that
  // folder.
  EXPECT_EQ(sent->machine, platform::MachineID(dir_.Sub("state")));
  EXPECT_EQ(sent->machine_name, platform::MachineName());
  EXPECT_EQ(sent->build, BuildStamp());
}

TEST_F(LoginPace, TheMachinesOwnDeadlineIsNeverUnderFifteenMinutes) {
  struct expiryCase {
    int64_t expires_in;
    Duration still_asks;  // a tick here still asks the service
    Duration expired;     // a tick here ends the flow
  };
  // An offer of 300 s is raised to 900, so a tick at 301 s still asks and one at 901 s ends the
  // flow. An offer of 1200 s is within the bounds and stands: 901 s still asks and 1201 s ends it.
  // The ends lie a second past the deadline because a tick exactly on it still asks.
  const expiryCase cases[] = {
      {300, 301 * kSecond, 901 * kSecond},
      {1200, 901 * kSecond, 1201 * kSecond},
  };
  for (const expiryCase& c : cases) {
    SCOPED_TRACE(c.expires_in);
    testing::FakeClock clock;
    loginService service(clock);
    Login login(LoginOptions{{}, {}, &clock});
    flowRun run(login);
    service.start(200, startReply(5, c.expires_in));
    service.finishes({{200, pendingReply(0)}});
    run.start(Context(), dial(service.url()), dir_.Sub("state"));
    ASSERT_TRUE(run.awaitCode());
    ASSERT_TRUE(run.awaitTick(clock));
    // This jump spans many tick periods, yet the count at the end must be one: ticks that were
    // passed over must not be made up by a burst of requests.
    clock.Advance(c.still_asks);
    ASSERT_EQ(service.awaitFinishes(1).size(), 1u);
    ASSERT_TRUE(run.awaitTick(clock));
    clock.Advance(c.expired - c.still_asks);
    Status got = run.result();
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), kErrCodeExpired)) << got.error().text();
    EXPECT_EQ(got.error().text(), "the device code expired");
    // Still one, because Run compares the clock with its deadline before it asks, so the tick that
    // expires sends nothing.
    EXPECT_EQ(service.finishCount(), 1u);
    // The code and the page are gone as well, since a refusal is built as a new state and not by
    // editing the waiting one.
    EXPECT_EQ(login.Read(), (LoginState{"refused", "", "", LoginExpired(), ""}));
  }
}

TEST_F(LoginPace, AServiceThatCannotAnswerDoesNotEndTheFlow) {
  // 503, a 200 that does not decode, a 4xx without a sentence, then a
  // pending reply with a new sentence, then confirmation.
  service_.finishes({{503, "{\"error\":\"down for a moment\"}"},
                     {200, "<html>not json</html>"},
                     {404, ""},
                     {200, pendingReply(5, "still waiting on GitHub")},
                     {200, confirmedReply("ann")}});
  begin(5, 900);
  // The three failures must neither end the flow nor change its pace: the finishes come at 6, 12
  // and 18 s.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(step(6 * kSecond), i * 6 * kSecond);
  EXPECT_FALSE(run_.finished());
  EXPECT_EQ(login_.Read().state, "waiting");
  EXPECT_EQ(step(6 * kSecond), 24 * kSecond);
  // step returns once the service has the request, which can be before Run has handled the reply,
  // so the new sentence is awaited and not read at once.
  ASSERT_TRUE(run_.await([](const LoginState& s) { return s.sentence == "still waiting on GitHub"; }));
  // Run changes only the sentence of its waiting state, so the code a person still has to type
  // stays on show.
  EXPECT_EQ(login_.Read().user_code, "ABCD-1234");
  EXPECT_EQ(step(6 * kSecond), 30 * kSecond);
  Status got = run_.result();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(login_.Read(), (LoginState{"confirmed", "", "", LoginSignedIn("ann"), "ann"}));
  // What the observer saw: the code and page, the new sentence, confirmed.
  std::vector<LoginState> seen = run_.seen();
  // Three and no more: the state that Run sets before asking for a code is not passed to the
  // observer, and a failed poll shows nothing.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (LoginState{"waiting", "ABCD-1234", "https://github.com/login/device",
                                 LoginTypeCode("https://github.com/login/device"), ""}));
  EXPECT_TRUE(seen[0].openable());
  EXPECT_EQ(seen[1].sentence, "still waiting on GitHub");
  EXPECT_EQ(seen[1].user_code, "ABCD-1234");
}

TEST_F(LoginPace, RefusalsEndTheFlowWithTheServicesSentence) {
  struct endCase {
    int status;
    std::string body;
  };
  // The two ways a service says no: an error status with a sentence, which the client turns into a
  // Refusal, and a normal reply whose state is refused, which Run turns into one. Callers must not
  // be able to tell them apart.
  const endCase cases[] = {
      {409, "{\"error\":\"that sign-in already finished.\"}"},
      {200, "{\"state\":\"refused\",\"sentence\":\"GitHub said no.\"}"},
  };
  for (const endCase& c : cases) {
    SCOPED_TRACE(c.body);
    testing::FakeClock clock;
    loginService service(clock);
    Login login(LoginOptions{{}, {}, &clock});
    flowRun run(login);
    service.start(200, startReply(5, 900));
    service.finishes({{c.status, c.body}});
    run.start(Context(), dial(service.url()), dir_.Sub("state"));
    ASSERT_TRUE(run.awaitCode());
    ASSERT_TRUE(run.awaitTick(clock));
    clock.Advance(6 * kSecond);
    Status got = run.result();
    ASSERT_FALSE(got);
    const Refusal* r = AsRefusal(got.error());
    ASSERT_NE(r, nullptr) << got.error().text();
    EXPECT_EQ(login.Read().state, "refused");
    EXPECT_EQ(login.Read().sentence, r->sentence);
    EXPECT_NE(r->sentence, "");
    // Run writes team state only on a confirmation, so a refused sign-in does not even create the
    // file.
    EXPECT_FALSE(std::filesystem::exists(dir_.Sub("state/team.json")));
  }
}

TEST_F(LoginPace, AStartThatFailsIsRefusedAtOnce) {
  {
    // Nothing listens there.
    const int port = closedPort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    Login login(LoginOptions{{}, {}, &clock_});
    std::vector<LoginState> seen;
    // Run can be called on the test's own thread here: it returns when the start fails, before it
    // makes a ticker, so nobody has to advance the clock.
    Status got = login.Run(Context(), dial(url), dir_.Sub("state"),
                           [&](const LoginState& s) { seen.push_back(s); });
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), kErrUnreachable)) << got.error().text();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].state, "refused");
    EXPECT_TRUE(seen[0].sentence.starts_with("the team service at 127.0.0.1:" + std::to_string(port) +
                                             " could not be reached: "))
        << seen[0].sentence;
    EXPECT_TRUE(seen[0].sentence.ends_with(". Nothing was sent. Your own pages are unaffected"));
  }
  {
    service_.start(403, "{\"error\":\"sign-in is closed on this service.\"}");
    Login login(LoginOptions{{}, {}, &clock_});
    // No observer is given, which Run must accept; the state is then only seen through Read.
    Status got = login.Run(Context(), dial(service_.url()), dir_.Sub("state"));
    ASSERT_FALSE(got);
    ASSERT_NE(AsRefusal(got.error()), nullptr);
    EXPECT_EQ(login.Read(),
              (LoginState{"refused", "", "", "sign-in is closed on this service.", ""}));
  }
}

TEST_F(LoginPace, ARunnersCommitAndConfirmationAreUsed) {
  // Stands for a runner that holds the team state in memory. The trailing slash on the service and
  // the capital in the login differ from what the sign-in brings, and both must still count as the
  // same identity.
  State held;
  held.service = service_.url() + "/";
  held.login = "Ann";
  held.teams = std::vector<Membership>{{"t_1", "Core", "owner", {}}};
  held.selected = "t_1";
  int commits = 0;
  bool told = false;
  LoginOptions options;
  options.clock = &clock_;
  // Called on the flow's thread, and the test reads held and commits only after result() has
  // joined that thread.
  options.commit = [&](const StateChange& change) -> Status {
    ++commits;
    change(held);
    return Ok();
  };
  // The context must still be live at this point, because Run cancels its flow only on the way
  // out, after this callback has returned.
  options.confirmed = [&](const Context& ctx) { told = !ctx.IsDone(); };
  Login login(std::move(options));
  flowRun run(login);
  service_.start(200, startReply(5, 900));
  service_.finishes({{200, confirmedReply("ann", "welcome back")}});
  run.start(Context(), dial(service_.url()), dir_.Sub("state"));
  ASSERT_TRUE(run.awaitCode());
  ASSERT_TRUE(run.awaitTick(clock_));
  clock_.Advance(6 * kSecond);
  ASSERT_TRUE(run.result());
  EXPECT_EQ(commits, 1);
  EXPECT_TRUE(told);
  // The same login in other letters on the same service keeps the teams.
  EXPECT_EQ(held.Teams().size(), 1u);
  EXPECT_EQ(held.selected, "t_1");
  EXPECT_EQ(held.login, "ann");
  EXPECT_EQ(held.service, service_.url());
  EXPECT_EQ(held.key.Reveal(), "ksh_" + std::string(64, 'a'));
  EXPECT_EQ(held.signed_in_at, clock_.Now());
  EXPECT_EQ(held.mode, "team");
  EXPECT_EQ(login.Read().sentence, "welcome back");
  // A commit replaces the reading and writing of team.json altogether, so no file may appear.
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("state/team.json")));
}

TEST_F(LoginPace, AFailedWriteEndsRefusedWithItsText) {
  LoginOptions options;
  options.clock = &clock_;
  // The service has already confirmed by the time this fails. The flow must still end as refused,
  // because a sign-in whose key was not stored is of no use to this machine.
  options.commit = [](const StateChange&) -> Status { return Fail(Code::kInternal, "disk full"); };
  Login login(std::move(options));
  flowRun run(login);
  service_.start(200, startReply(5, 900));
  service_.finishes({{200, confirmedReply("ann")}});
  run.start(Context(), dial(service_.url()), dir_.Sub("state"));
  ASSERT_TRUE(run.awaitCode());
  ASSERT_TRUE(run.awaitTick(clock_));
  clock_.Advance(6 * kSecond);
  Status got = run.result();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "disk full");
  EXPECT_EQ(login.Read(), (LoginState{"refused", "", "", "disk full", ""}));
}

TEST_F(LoginPace, AKeyOfAnotherFormIsRefusedAndNothingIsStored) {
  // The doubled backslashes reach the service's reply as JSON escapes, so the decoded key is ksh_,
  // 62 letters, a carriage return, a line feed and more text.
  const std::string bad = "ksh_" + std::string(62, 'a') + "\\r\\nX-Evil: 1";
  int commits = 0;
  LoginOptions options;
  options.clock = &clock_;
  options.commit = [&](const StateChange&) -> Status {
    ++commits;
    return Ok();
  };
  Login login(std::move(options));
  flowRun run(login);
  service_.start(200, startReply(5, 900));
  service_.finishes({{200, confirmedReply("ann", "", bad)}});
  run.start(Context(), dial(service_.url()), dir_.Sub("state"));
  ASSERT_TRUE(run.awaitCode());
  ASSERT_TRUE(run.awaitTick(clock_));
  clock_.Advance(6 * kSecond);
  Status got = run.result();
  ASSERT_FALSE(got);
  ASSERT_NE(AsRefusal(got.error()), nullptr);
  EXPECT_NE(got.error().text().find("not a Kesh machine key (ksh_ and 64 lower-case hex"), std::string::npos)
      << got.error().text();
  EXPECT_EQ(got.error().text().find("X-Evil"), std::string::npos) << "the key is never echoed";
  // The key's form is checked before the commit is called, so the team state is not touched.
  EXPECT_EQ(commits, 0);
  EXPECT_EQ(login.Read().state, "refused");
}

TEST_F(LoginPace, TheCallersContextEndingStopsTheFlow) {
  service_.start(200, startReply(5, 900));
  service_.finishes({{200, pendingReply(5)}});
  auto [ctx, cancel] = WithCancel(Context());
  Login login(LoginOptions{{}, {}, &clock_});
  flowRun run(login);
  run.start(ctx, dial(service_.url()), dir_.Sub("state"));
  ASSERT_TRUE(run.awaitCode());
  // The flow is waiting for a tick or about to; the ended context makes the wait give up without
  // any advance of the clock.
  cancel();
  Status got = run.result();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrCanceled));
  // The end of the caller's context shows as refused with the stopped sentence. Login::Cancel
  // would have left the state idle, with the cancelled one.
  EXPECT_EQ(login.Read(), (LoginState{"refused", "", "", LoginStopped(), ""}));
  // Cancel on a refused flow changes nothing.
  login.Cancel();
  EXPECT_EQ(login.Read().sentence, LoginStopped());
}

TEST(LoginRead, AnUnusedLoginReadsIdle) {
  Login login;
  // The stored state is empty until the first Run and Read turns that into idle. The Cancel below
  // finds no waiting flow, so it adds no cancelled sentence.
  EXPECT_EQ(login.Read(), (LoginState{"idle", "", "", "", ""}));
  login.Cancel();
  EXPECT_EQ(login.Read(), (LoginState{"idle", "", "", "", ""}));
}

TEST_F(LoginPace, OnlyAnHTTPSPageOrOneOnThisMachineIsOpenable) {
  // https opens for any host and http only for a loopback one, here in IPv4 and IPv6 form. The
  // last two fail for want of a usable scheme or host.
  const std::pair<std::string, bool> cases[] = {
      {"https://github.com/login/device", true},
      {"http://127.0.0.1:9/device", true},
      {"http://[::1]:9/device", true},
      {"http://github.com/login/device", false},
      {"github.com/login/device", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& [page, want] : cases) {
    SCOPED_TRACE(page);
    service_.start(200, json::Encode(LoginStart{"lf_1", "ABCD-1234", page, 5, 900, ""}).value());
    Login login(LoginOptions{{}, {}, &clock_});
    flowRun run(login);
    run.start(Context(), dial(service_.url()), dir_.Sub("state"));
    std::optional<LoginState> code = run.awaitCode();
    ASSERT_TRUE(code);
    EXPECT_EQ(code->openable(), want);
    // The page is passed on unchanged even when it is not openable: the person still has to see
    // it, and whoever shows it has to ask openable() first.
    EXPECT_EQ(code->verification_uri, page);
    login.Cancel();
    // Waiting for the result also keeps the flows apart, as the next round sets a new start reply
    // on the same service.
    EXPECT_TRUE(Is(run.result().error(), kErrCanceled));
  }
}

// --- Against the real service --------------------------------------------

struct person {
  std::string login, id;
};

class LoginServe : public teamsvc::testing::ServeFixture {
 protected:
  void SetUp() override {
    // A fatal failure in the base's SetUp only returns from that function; the wrapper stops this
    // one too, so no service is started on a broken fixture.
    ASSERT_NO_FATAL_FAILURE(ServeFixture::SetUp());
    data_.people["Octo"] = teamsvc::FakePerson{"1", "octo@example.com", "Octo"};
    data_.people["mona"] = teamsvc::FakePerson{"2", "", "Mona"};
    // The forge's file has to be written before the service is started. Later calls rewrite it
    // while the service is running, and the tests count on it then using the new contents.
    forge("Octo", 0);
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  void forge(const std::string& who, int64_t pending_polls, bool refuse = false) {
    // pending_polls is how many polls are answered as pending before the person counts as having
    // typed the code. An empty who stands for nobody, so such a flow stays pending.
    data_.device_flow.pending_polls = pending_polls;
    data_.device_flow.refuse = refuse;
    WriteForge(who);
  }
  std::string stateDir() const { return dir_.Sub(state_); }
  std::string teamFile() const { return stateDir() + "/team.json"; }
  // The flow's ticks until it ends; the fake forge asks for 1 s between
  // polls, and the service's own pace is real time.
  Status drive(flowRun& run) {
    for (int i = 0; i < 200; ++i) {
      if (!run.awaitTick(clock_)) break;
      // 2 s is the forge's interval of 1 s and the second Run adds, so each advance makes one tick
      // due.
      clock_.Advance(2 * kSecond);
      // The service measures its pace by the real clock, which the fake one does not move, so some
      // real time has to pass between polls. 200 rounds allow at least 10 s of it.
      std::this_thread::sleep_for(milliseconds(50));
    }
    return run.result();
  }
  Status signIn(Login& login) {
    // The flow's thread is joined before this returns, so the caller can read the Login's final
    // state and the files straight away.
    flowRun run(login);
    run.start(Context(), dial(child_->url()), stateDir());
    return drive(run);
  }

  testing::FakeClock clock_;
  // The service keeps a machine id to one person, so each case of another
  // person is a state folder (a machine) of its own.
  std::string state_ = "state";
};

TEST_P(LoginServe, ASignInShowsTheCodeAndKeepsTheKeyInTeamJson) {
  // One pending poll makes sure that a waiting state with the service's own sentence is shown
  // before the confirmation.
  forge("Octo", 1);
  Login login(LoginOptions{{}, {}, &clock_});
  flowRun run(login);
  run.start(Context(), dial(child_->url()), stateDir());
  std::optional<LoginState> code = run.awaitCode();
  ASSERT_TRUE(code);
  EXPECT_EQ(code->state, "waiting");
  EXPECT_EQ(code->verification_uri, "https://github.com/login/device");
  EXPECT_TRUE(code->openable());
  EXPECT_NE(code->sentence.find(code->user_code), std::string::npos) << code->sentence;
  Status got = drive(run);
  ASSERT_TRUE(got) << got.error().text();

  const LoginState done = login.Read();
  EXPECT_EQ(done.state, "confirmed");
  EXPECT_EQ(done.login, "Octo");
  EXPECT_NE(done.sentence, "");
  // A pending answer came between the code and the confirmation.
  std::vector<LoginState> seen = run.seen();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[1].state, "waiting");
  EXPECT_NE(seen[1].sentence, seen[0].sentence);
  EXPECT_EQ(seen[1].user_code, seen[0].user_code);

  struct stat st {};
  ASSERT_EQ(::stat(teamFile().c_str(), &st), 0);
  // The file holds the key, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<State> state = Load(stateDir());
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->login, "Octo");
  EXPECT_EQ(state->name, "Octo");
  EXPECT_EQ(state->email, "octo@example.com");
  EXPECT_EQ(state->service, child_->url());
  EXPECT_EQ(state->mode, "team");
  EXPECT_TRUE(state->SignedIn());
  // The key the service handed over works on a keyed route.
  Result<http::ClientReply> teams =
      teamsvc::testing::CallServe(*child_, "GET", "/v1/teams", state->key.Reveal());
  ASSERT_TRUE(teams);
  EXPECT_EQ(teams->status, 200) << teams->body;
}

TEST_P(LoginServe, AServiceStoppedMidFlowIsAskedAgainOnceItIsBack) {
  // Taken before the stop, because the flow's client is already dialled at this address and the
  // service has to come back on the very same one.
  const std::string addr = child_->addr();
  Login login(LoginOptions{{}, {}, &clock_});
  flowRun run(login);
  run.start(Context(), dial(child_->url()), stateDir());
  ASSERT_TRUE(run.awaitCode());
  ASSERT_EQ(child_->Stop(SIGTERM), 0) << child_->err();
  // Three ticks, six seconds of the flow, with nobody answering.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(run.awaitTick(clock_));
    clock_.Advance(2 * kSecond);
    std::this_thread::sleep_for(milliseconds(100));
  }
  // Once the flow waits again the third failed poll has been dealt with, so the checks below see
  // its effect.
  ASSERT_TRUE(run.awaitTick(clock_));
  EXPECT_FALSE(run.finished());
  EXPECT_EQ(login.Read().state, "waiting");
  // The flow goes on with the login id it got before the stop, so the service has to know a
  // pending sign-in across a restart.
  Start({}, {}, addr);
  Status got = drive(run);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(login.Read().login, "Octo");
  EXPECT_TRUE(Load(stateDir())->SignedIn());
}

TEST_P(LoginServe, ASecondRunIsRefusedAndCancelLeavesEverythingAsItWas) {
  forge("", 0);  // nobody ever types the code
  Login login(LoginOptions{{}, {}, &clock_});
  flowRun run(login);
  run.start(Context(), dial(child_->url()), stateDir());
  std::optional<LoginState> code = run.awaitCode();
  ASSERT_TRUE(code);
  // Refused before Run touches anything, so this call returns at once and the first flow's code is
  // still on show, as the comparison with *code checks.
  Status second = login.Run(Context(), dial(child_->url()), stateDir());
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), kErrLoginInFlight));
  EXPECT_EQ(second.error().text(), "a sign-in is already waiting on this machine");
  EXPECT_EQ(login.Read(), *code);

  ASSERT_TRUE(run.awaitTick(clock_));
  clock_.Advance(2 * kSecond);  // one pending answer
  // A poll may be under way at this moment. Whatever pending or refused state it brings is
  // dropped, because set accepts those only while the state is still waiting.
  login.Cancel();
  Status got = run.result();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrCanceled)) << got.error().text();
  // The cancelled Run also tries to show its stopped sentence on the way out; idle with the
  // cancelled sentence proves that this did not overwrite the state.
  EXPECT_EQ(login.Read(), (LoginState{"idle", "", "", LoginCancelled(), ""}));
  EXPECT_FALSE(std::filesystem::exists(teamFile()));
  // A new Run after the cancelled one starts afresh.
  forge("mona", 0);
  ASSERT_TRUE(signIn(login));
  EXPECT_EQ(login.Read().login, "mona");
}

TEST_P(LoginServe, ATeamJsonOthersMayReadEndsTheSignInWithoutAKey) {
  State before;
  before.login = "Octo";
  ASSERT_TRUE(Save(stateDir(), before));
  // Load has to refuse a file that others can read. Run meets this only after the service has
  // confirmed, when it loads the state to apply the sign-in.
  ASSERT_EQ(::chmod(teamFile().c_str(), 0644), 0);
  Login login(LoginOptions{{}, {}, &clock_});
  Status got = signIn(login);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("chmod 600"), std::string::npos) << got.error().text();
  EXPECT_EQ(login.Read().state, "refused");
  EXPECT_EQ(login.Read().sentence, got.error().text());
  // The mode is put back so that Load can read the file again; the empty key shows that the new
  // one was not written.
  ASSERT_EQ(::chmod(teamFile().c_str(), 0600), 0);
  EXPECT_EQ(Load(stateDir())->key.Reveal(), "");
}

// A second person signing in where the first one did: the service keeps
// the first person's machine and key as they are, gives this sign-in an id
// of its own and says so, and that id is the one this folder sends next.
TEST_P(LoginServe, ASecondPersonOnOneMachineGetsAMachineIdOfTheirOwn) {
  const std::string own = platform::MachineID(stateDir());
  Login first(LoginOptions{{}, {}, &clock_});
  ASSERT_TRUE(signIn(first));
  EXPECT_EQ(MachineIDOf(stateDir()), own);
  // An id equal to the one that was sent is not kept in a file; the folder goes on using the
  // platform's.
  EXPECT_FALSE(std::filesystem::exists(stateDir() + "/team-machine-id"));
  const std::string octo_key = Load(stateDir())->key.Reveal();

  forge("mona", 0);
  Login second(LoginOptions{{}, {}, &clock_});
  Status got = signIn(second);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(second.Read().login, "mona");
  const std::string fresh = MachineIDOf(stateDir());
  EXPECT_NE(fresh, own);
  EXPECT_TRUE(fresh.starts_with("m_")) << fresh;
  // Octo had no teams here, so no memberships are dropped and Run shows the service's sentence as
  // it came. Dropped memberships would have put Run's own sentence in its place.
  EXPECT_NE(second.Read().sentence.find("The machine id " + own + " belongs to somebody else on this service"),
            std::string::npos)
      << second.Read().sentence;
  EXPECT_NE(second.Read().sentence.find(fresh), std::string::npos) << second.Read().sentence;
  struct stat st {};
  ASSERT_EQ(::stat((stateDir() + "/team-machine-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nobody took the first person's machine over: their key still works.
  for (const std::string& key : {octo_key, Load(stateDir())->key.Reveal()}) {
    Result<http::ClientReply> teams = teamsvc::testing::CallServe(*child_, "GET", "/v1/teams", key);
    ASSERT_TRUE(teams);
    EXPECT_EQ(teams->status, 200) << teams->body;
  }

  // The next sign-in of the same person asks for the id it was given.
  Login again(LoginOptions{{}, {}, &clock_});
  // This time the kept id is sent and it already belongs to mona, so the service has no reason to
  // give out another or to mention the first person.
  ASSERT_TRUE(signIn(again));
  EXPECT_EQ(MachineIDOf(stateDir()), fresh);
  EXPECT_EQ(again.Read().sentence.find("belongs to somebody else"), std::string::npos) << again.Read().sentence;
}

// A kept id that is not one the service could have minted is not sent.
TEST(MachineIDOf, AKeptFileThatIsNoMachineIdCountsAsNone) {
  kesh::testing::TempDir dir;
  const std::string own = platform::MachineID(dir.path());
  // Each value breaks one rule: nothing at all, the wrong prefix, characters outside lower-case
  // letters, digits and the underscore, and a length of 82 where 66 is the most.
  for (const std::string& kept : {std::string(""), std::string("x_1"), std::string("m_../../etc"),
                                  std::string("m_") + std::string(80, 'a')}) {
    SCOPED_TRACE(kept);
    kesh::testing::WriteFile(dir.path() + "/team-machine-id", kept);
    EXPECT_EQ(MachineIDOf(dir.path()), own);
  }
  ASSERT_TRUE(KeepMachineID(dir.path(), "m_0123abcd"));
  // KeepMachineID writes the id with a newline after it, so this also checks that the newline is
  // trimmed on the way back.
  EXPECT_EQ(MachineIDOf(dir.path()), "m_0123abcd");
  // Its own id again: nothing is kept.
  ASSERT_TRUE(KeepMachineID(dir.path(), own));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/team-machine-id"));
  // Refused before anything is written, so a bad id from a service cannot end up in the file.
  EXPECT_FALSE(KeepMachineID(dir.path(), "m_; rm"));
}

TEST_P(LoginServe, AnotherIdentityDropsWhatTheOldOneHeld) {
  const std::string url = child_->url();
  const std::string host = hostOf(url);
  struct identityCase {
    std::string service, login, confirm_as;
    bool keeps;
  };
  // The first two rows keep the teams: logins and service addresses are compared without regard to
  // case or a trailing slash, and an empty old login does not count as another person. The third
  // changes the person and the fourth the service, and either alone is enough to drop them.
  const identityCase cases[] = {
      {url, "octo", "Octo", true},
      {ToUpper(url) + "/", "", "Octo", true},
      {url, "Octo", "mona", false},
      {"https://team.elsewhere.test", "Octo", "Octo", false},
  };
  int n = 0;
  for (const identityCase& c : cases) {
    SCOPED_TRACE(c.service + " " + c.login + " → " + c.confirm_as);
    state_ = "state-" + std::to_string(++n);
    State before;
    before.service = c.service;
    before.login = c.login;
    before.key = Secret("kesh_old");
    before.mode = "solo";
    before.teams = std::vector<Membership>{{"t_1", "Core", "owner", {"github.com/a/b"}},
                                           {"t_2", "Docs", "member", {}}};
    before.selected = "t_2";
    ASSERT_TRUE(Save(stateDir(), before));
    // Only whether this file still exists is checked afterwards, not what is in it.
    kesh::testing::WriteFile(stateDir() + "/" + std::string(kCacheFile), "{\"version\":2}");
    forge(c.confirm_as, 0);

    Login login(LoginOptions{{}, {}, &clock_});
    Status got = signIn(login);
    ASSERT_TRUE(got) << got.error().text();
    Result<State> after = Load(stateDir());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->login, c.confirm_as);
    EXPECT_EQ(after->service, url);
    EXPECT_NE(after->key.Reveal(), "kesh_old");
    // The mode is the person's choice for this machine and not part of the identity, so it
    // survives in every row.
    EXPECT_EQ(after->mode, "solo");
    const bool cache = std::filesystem::exists(stateDir() + "/" + std::string(kCacheFile));
    if (c.keeps) {
      // The selected team is kept or dropped together with the memberships, so it cannot name a
      // team that is no longer in the list.
      EXPECT_EQ(after->Teams(), before.Teams());
      EXPECT_EQ(after->selected, "t_2");
      EXPECT_TRUE(cache);
      EXPECT_NE(login.Read().sentence.find(c.confirm_as), std::string::npos);
    } else {
      EXPECT_TRUE(after->Teams().empty());
      EXPECT_EQ(after->selected, "");
      EXPECT_FALSE(cache);
      // Both memberships are counted, and the sentence names the old host and login next to the
      // new ones. It takes the place of the service's own sentence, so the person learns what was
      // lost.
      EXPECT_EQ(login.Read().sentence,
                MembershipsDropped(c.confirm_as, host, 2, hostOf(c.service), c.login));
    }
  }
}

// Each LoginServe test runs once for each database dialect, with the dialect's name in the test's
// name, so a failure shows which one it belongs to.
INSTANTIATE_TEST_SUITE_P(Dialects, LoginServe,
                         ::testing::ValuesIn(sqldb::testing::kBothDialects),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });

}  // namespace
}  // namespace kesh::team
