#pragma once
// The end-to-end harness of the verb tests: a temp HOME with its state
// folder, the real binary run in it (the daemon in the background), and a
// subscriber that reads the sessions topic the daemon publishes.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "base/json_record.h"
#include "server/lock.h"
#include "testing/background.h"
#include "testing/process.h"
#include "testing/socket_client.h"
#include "testing/temp_dir.h"
#include "wire/envelope.h"
#include "wire/lines.h"
#include "wire/topics_sessions.h"

namespace kesh::cli::e2e {

using kesh::testing::Background;
using kesh::testing::RunProgram;
using kesh::testing::SocketClient;
using kesh::testing::TempDir;
using SteadyClock = std::chrono::steady_clock;

constexpr Duration kStartWithin = 20 * kSecond;
constexpr std::string_view kServing = "kesh daemon serving: shutdown signals are handled";

// The length of the logger's prefix, "2027-01-02T14:26:27.123+01:00 ".
inline constexpr size_t kLogPrefixLen = 30;

// Whether line begins with the logger's prefix: local RFC 3339 with
// milliseconds and the offset, then a blank.
inline bool HasLogPrefix(std::string_view line) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddd?dd:dd ";
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : kShape[i] == '?' ? line[i] != '+' && line[i] != '-' : line[i] != kShape[i])
      return false;
  }
  return true;
}

// What the daemon wrote through its logger (its standard error), each line
// without the date and time prefix and ending in a line feed; a line
// without the prefix is kept whole.
inline std::string LogText(std::string_view err) {
  std::string out;
  size_t at = 0;
  while (at < err.size()) {
    size_t nl = err.find('\n', at);
    if (nl == std::string_view::npos) nl = err.size();
    std::string_view line = err.substr(at, nl - at);
    if (HasLogPrefix(line)) line.remove_prefix(kLogPrefixLen);
    out.append(line);
    out.push_back('\n');
    at = nl + 1;
  }
  return out;
}

// The data a subscriber's line carries for topic: the body of an update of
// the topic, or the topic's member of a snapshot; empty for any other line
// and for null data.
inline std::string TopicData(const wire::Envelope& env, std::string_view topic) {
  std::string data;
  if (env.type == wire::kTypeUpdate && env.topic == topic) {
    data = env.data.bytes;
  } else if (env.type == wire::kTypeSnapshot) {
    if (auto doc = json::Document::Parse(env.data.bytes)) data = doc->root().Get(topic).RawText();
  }
  return data == "null" ? std::string() : data;
}

// Reads lines from c until take accepts one's data for topic; false at the
// deadline or once the daemon hangs up. Lines that do not read are passed
// over.
inline bool ReadTopic(SocketClient& c, std::string_view topic, Duration timeout,
                      const std::function<bool(const std::string& data)>& take) {
  const auto deadline = SteadyClock::now() + std::chrono::nanoseconds(timeout.count());
  while (SteadyClock::now() < deadline) {
    std::optional<std::string> line = c.ReadLine(200 * kMillisecond);
    if (!line) {
      if (c.eof()) return false;
      continue;
    }
    auto env = wire::DecodeLine<wire::Envelope>(*line);
    if (!env) continue;
    std::string data = TopicData(*env, topic);
    if (!data.empty() && take(data)) return true;
  }
  return false;
}

inline double Ms(SteadyClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The initialize request every runtime sends `kesh mcp` first, with its
// newline: tools are refused before it.
inline const std::string kMCPInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})"
    "\n";
// A tool server's output without its first line (the initialize answer).
inline std::string AfterInitialize(const std::string& out) {
  const size_t nl = out.find('\n');
  return nl == std::string::npos ? std::string() : out.substr(nl + 1);
}

// A temp HOME with a state folder inside it, and the exact environment the
// real binary runs with.
class Home {
 public:
  Home() : state_(home_.Sub("state")) {}
  const std::string& state() const { return state_; }
  std::string home() const { return home_.path(); }
  std::string socket() const { return state_ + "/kesh.sock"; }

  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env = {"HOME=" + home_.path(), "KESH_STATE_DIR=" + state_,
                                    "PATH=/usr/bin:/bin"};
    // An extra entry replaces a base one of the same name.
    std::erase_if(env, [&](const std::string& base) {
      const std::string name = base.substr(0, base.find('=') + 1);
      return std::any_of(extra.begin(), extra.end(),
                         [&](const std::string& e) { return e.starts_with(name); });
    });
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  std::unique_ptr<Background> Daemon(std::vector<std::string> args = {},
                                     std::vector<std::string> extra_env = {}) const {
    std::vector<std::string> argv = {KESH_BINARY, "daemon"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Background>(argv, Env(std::move(extra_env)));
  }
  testing::ProgramResult Kesh(std::vector<std::string> args, const std::string& input = "",
                              std::vector<std::string> extra_env = {}) const {
    args.insert(args.begin(), KESH_BINARY);
    return RunProgram(args, Env(std::move(extra_env)), input);
  }

 private:
  TempDir home_;
  std::string state_;
};

// Whether the daemon answers a subscription: with nothing printed, that is
// how a test knows it serves and drains on a signal. A socket that accepts
// is not enough, the kernel accepts before the daemon does.
inline bool Answers(const std::string& socket) {
  if (!server::WaitSocket(socket, kStartWithin)) return false;
  auto c = SocketClient::Connect(socket);
  if (!c) return false;
  c->Send(R"({"type":"subscribe","topics":["sessions"]})");
  return c->ReadLine(10 * kSecond).has_value();
}

// Reads lines until one carries topic T (an update of it, or its member of
// a snapshot) that passes want; none when the time runs out or the daemon
// closes the connection first.
template <class T>
std::optional<T> WaitTopic(SocketClient& c, const std::function<bool(const T&)>& want,
                           Duration timeout) {
  std::optional<T> got;
  ReadTopic(c, T::kTopic, timeout, [&](const std::string& data) {
    auto v = json::Decode<T>(data);
    if (v && want(*v)) got = std::move(*v);
    return got.has_value();
  });
  return got;
}

// Sends SIGTERM and expects the drain's report and exit 0.
inline void StopAndExpectDrain(Background& d) {
  d.Kill(SIGTERM);
  EXPECT_TRUE(d.WaitErr("kesh: drained in ", 15 * kSecond)) << d.Out() << d.Err();
  std::optional<int> code = d.Wait(15 * kSecond);
  ASSERT_TRUE(code.has_value()) << "still running after the drain";
  EXPECT_EQ(*code, 0) << d.Err();
}

// The sessions topic of a snapshot line's data.
struct SnapshotSessions {
  json::Raw sessions;
};
KESH_JSON_RECORD(SnapshotSessions, KESH_F(sessions, "sessions"));

// A client subscribed to the sessions topic, reading the daemon's lines.
class SessionsWatcher {
 public:
  explicit SessionsWatcher(const std::string& socket) {
    auto c = SocketClient::Connect(socket);
    if (!c) {
      ADD_FAILURE() << c.error().text();
      return;
    }
    client_.emplace(std::move(*c));
    client_->Send(R"({"type":"subscribe","topics":["sessions"],"client":"e2e"})");
  }

  struct Seen {
    wire::Session row;
    std::string type;            // of the line that carried it
    SteadyClock::time_point at;  // when its line was read
  };

  // The subscription's first answer.
  bool WaitSnapshot(Duration timeout) {
    if (!client_) return false;
    const auto deadline = SteadyClock::now() + std::chrono::nanoseconds(timeout.count());
    while (SteadyClock::now() < deadline) {
      std::optional<std::string> line = client_->ReadLine(200 * kMillisecond);
      if (line && line->find(R"("type":"snapshot")") != std::string::npos) return true;
      if (!line && client_->eof()) return false;
    }
    return false;
  }
  using Want = std::function<bool(const wire::Session&)>;
  // Reads lines until one carrying the sessions topic shows the session of
  // that native id and the row passes want (any row when want is empty).
  std::optional<Seen> WaitSession(const std::string& native, const Want& want, Duration timeout) {
    if (!client_) return std::nullopt;
    const auto deadline = SteadyClock::now() + std::chrono::nanoseconds(timeout.count());
    while (SteadyClock::now() < deadline) {
      std::optional<std::string> line = client_->ReadLine(200 * kMillisecond);
      if (!line) {
        if (client_->eof()) return std::nullopt;
        continue;
      }
      const auto at = SteadyClock::now();
      auto env = wire::DecodeLine<wire::Envelope>(*line);
      if (!env) {
        ADD_FAILURE() << env.error().text() << ": " << *line;
        continue;
      }
      std::string data;
      if (env->type == wire::kTypeUpdate && env->topic == "sessions") {
        data = env->data.bytes;
      } else if (env->type == wire::kTypeSnapshot) {
        auto t = json::Decode<SnapshotSessions>(env->data.bytes);
        if (t) data = t->sessions.bytes;
      } else {
        continue;
      }
      if (data.empty() || data == "null") continue;
      auto ses = json::Decode<wire::Sessions>(data);
      if (!ses) {
        ADD_FAILURE() << ses.error().text();
        continue;
      }
      for (const wire::Session& row : ses->sessions) {
        if (row.key.native_session_id != native) continue;
        if (want && !want(row)) continue;
        return Seen{row, env->type, at};
      }
    }
    return std::nullopt;
  }

 private:
  std::optional<SocketClient> client_;
};

// transcript: the payload's transcript path; empty: one under /nowhere.
inline std::string StartPayload(const std::string& native, const std::string& cwd,
                                const std::string& transcript = "") {
  return R"({"session_id":")" + native + R"(","cwd":")" + cwd +
         R"(","source":"startup","model":"opus","transcript_path":")" +
         (transcript.empty() ? "/nowhere/" + native + ".jsonl" : transcript) + R"("})";
}

// A running daemon and a subscriber to its sessions topic that has had its
// first snapshot; false when either failed (reported).
struct Serving {
  std::unique_ptr<Background> daemon;
  std::unique_ptr<SessionsWatcher> watcher;
  explicit operator bool() const { return daemon != nullptr && watcher != nullptr; }
};
inline Serving StartServing(const Home& h) {
  Serving s;
  s.daemon = h.Daemon();
  if (!s.daemon->WaitErr(kServing, kStartWithin)) {
    ADD_FAILURE() << s.daemon->Out() << s.daemon->Err();
    return s;
  }
  auto watcher = std::make_unique<SessionsWatcher>(h.socket());
  if (!watcher->WaitSnapshot(10 * kSecond)) {
    ADD_FAILURE() << "no snapshot";
    return s;
  }
  s.watcher = std::move(watcher);
  return s;
}

// A running daemon, a subscriber to its sessions topic, and one session
// started by a SessionStart hook call in ~/repo (the hook run with `env`
// added); `seen` is the session's row as the subscriber got it, empty on
// failure (reported).
struct DaemonWithSession {
  std::unique_ptr<Background> daemon;
  std::unique_ptr<SessionsWatcher> watcher;
  std::optional<SessionsWatcher::Seen> seen;
};
inline DaemonWithSession StartWithSession(const Home& h, const std::string& native,
                                          std::vector<std::string> env = {}) {
  DaemonWithSession d;
  Serving s = StartServing(h);
  d.daemon = std::move(s.daemon);
  d.watcher = std::move(s.watcher);
  if (!d.watcher) return d;
  const std::string cwd = h.home() + "/repo";
  std::filesystem::create_directories(cwd);
  testing::ProgramResult r = h.Kesh({"hook", "SessionStart", "--runtime", "claude_code"},
                                    StartPayload(native, cwd), std::move(env));
  if (r.exit_code != 0) {
    ADD_FAILURE() << r.err;
    return d;
  }
  d.seen = d.watcher->WaitSession(native, nullptr, 10 * kSecond);
  if (!d.seen) ADD_FAILURE() << d.daemon->Err();
  return d;
}

}  // namespace kesh::cli::e2e
