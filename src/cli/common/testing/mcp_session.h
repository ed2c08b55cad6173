#pragma once
// The real `kesh mcp` over its standard input and output, for end-to-end
// tests: a child on pipes (standard error in a file), started in a folder
// with a test home's environment, and a session that sends `initialize`
// and then `tools/call` lines and reads back each reply's text and error
// flag. One test thread drives one session.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/json_read.h"

namespace kesh::cli::testing_mcp {

// A child with its standard input and output on pipes and its standard
// error in a file; killed and reaped when the object dies.
class PipedChild {
 public:
  PipedChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& err_file, const std::string& cwd = "") {
    int in[2], out[2];
    // Close-on-exec: a process the test starts later (a daemon) must not
    // hold this child's input open, or closing it never reaches the child.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> a = argv, e = env;
    std::vector<char*> av, ev;
    for (auto& s : a) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : e) ev.push_back(s.data());
    ev.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, 2);
      ::closefrom(3);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execve(av[0], av.data(), ev.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~PipedChild() {
    if (in_ >= 0) ::close(in_);
    ::close(out_);
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  pid_t pid() const { return pid_; }
  // Closes the child's standard input, as a runtime does when it is done.
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The child's exit code once it exits within timeout; none when it is
  // still running then, or died of a signal.
  std::optional<int> WaitExit(Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout.count());
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        reaped_ = true;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return std::nullopt;
      }
      // Wakes when the child closes its output, which it does on exit.
      pollfd p{out_, POLLIN, 0};
      ::poll(&p, 1, 100);
    }
    return std::nullopt;
  }
  void Send(const std::string& line) {
    const std::string s = line + "\n";
    ASSERT_EQ(::write(in_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // The next line within timeout.
  std::optional<std::string> Line(Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout.count());
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[65536];
      const ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

// One tool reply: its first text and its error flag; `line` is the whole
// reply line (empty when none came).
struct ToolReply {
  std::string text;
  bool isError = false;
  std::string line;
};

// A started `kesh mcp` that has answered `initialize`.
class MCPSession {
 public:
  // Generous: the reply of a loaded machine's first tool call.
  static constexpr Duration kReplyWithin = 60 * kSecond;

  MCPSession(const std::string& binary, const std::vector<std::string>& env,
             const std::string& err_file, const std::string& cwd = "")
      : err_file_(err_file), child_({binary, "mcp"}, env, err_file, cwd) {
    child_.Send(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})");
    initialized_ = child_.Line(kReplyWithin).has_value();
  }

  bool initialized() const { return initialized_; }
  PipedChild& child() { return child_; }

  // Calls the tool with the arguments (JSON) and, when given, the call's
  // _meta object (JSON).
  ToolReply Call(const std::string& tool, const std::string& arguments,
                 const std::string& meta = "") {
    const int id = ++next_id_;
    std::string params = R"({"name":")" + tool + R"(","arguments":)" + arguments;
    if (!meta.empty()) params += R"(,"_meta":)" + meta;
    params += "}";
    child_.Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                R"(,"method":"tools/call","params":)" + params + "}");
    ToolReply r;
    std::optional<std::string> line = child_.Line(kReplyWithin);
    if (!line) return r;
    r.line = *line;
    auto doc = json::Document::Parse(*line);
    if (!doc) return r;
    json::Value result = doc->root().Get("result");
    if (auto t = result.Get("content").At(0).Get("text").String()) r.text = std::string(*t);
    r.isError = result.Get("isError").Bool().value_or(false);
    return r;
  }

 private:
  std::string err_file_;
  PipedChild child_;
  bool initialized_ = false;
  int next_id_ = 0;
};

}  // namespace kesh::cli::testing_mcp
