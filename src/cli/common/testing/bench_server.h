#pragma once
// `kesh mcp` on pipes for the benchmarks: one request line out, one reply
// line back, timed by the caller.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kesh::cli::testing_bench {

// `kesh mcp` on pipes, started in a folder with an environment.
class BenchServer {
 public:
  BenchServer(const std::vector<std::string>& env, const std::string& cwd) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    std::vector<std::string> e = env;
    std::vector<char*> ev;
    for (auto& s : e) ev.push_back(s.data());
    ev.push_back(nullptr);
    std::string bin = KESH_BINARY, verb = "mcp";
    char* av[] = {bin.data(), verb.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::closefrom(3);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execve(av[0], av, ev.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~BenchServer() {
    ::close(in_);
    ::close(out_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Sends one line and reads one back; empty when the server went away.
  std::string RoundTrip(const std::string& line) {
    const std::string s = line + "\n";
    if (::write(in_, s.data(), s.size()) != static_cast<ssize_t>(s.size())) return "";
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      char b[65536];
      const ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

}  // namespace kesh::cli::testing_bench
