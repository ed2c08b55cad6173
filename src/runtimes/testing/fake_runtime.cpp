#include "runtimes/testing/fake_runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testing/temp_dir.h"

namespace kesh::runtimes::testing {

namespace {

// A NUL ends an item and does not separate two, so "a\0b\0" gives {"a", "b"} with no empty item at
// the end, while an empty argument between two NULs is kept.
std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = s.find('\0', pos);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

}  // namespace

bool FakeCall::HasEnv(const std::string& line) const {
  for (const auto& e : env)
    if (e == line) return true;
  return false;
}

std::string FakeCall::EnvOf(const std::string& name) const {
  // The "=" is part of the match, so asking for HOME does not find HOME_DIR=x.
  for (const auto& e : env)
    if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
  return "<unset>";
}

FakeRuntime::FakeRuntime(const std::string& dir, const std::string& name)
    : dir_(dir), path_(dir + "/" + name) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Closed to others whatever the umask: a recorded executable in a folder
  // others may write is never chosen.
  ::chmod(dir.c_str(), 0755);
  std::filesystem::copy_file(KESH_FAKE_RUNTIME, path_,
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) ADD_FAILURE() << "copy the fake runtime to " << path_ << ": " << ec.message();
  ::chmod(path_.c_str(), 0755);
}

void FakeRuntime::Set(const std::string& file, const std::string& content) const {
  kesh::testing::WriteFile(dir_ + "/" + file, content);
}

void FakeRuntime::Remove(const std::string& file) const { ::unlink((dir_ + "/" + file).c_str()); }

std::vector<FakeCall> FakeRuntime::Calls() const {
  std::vector<FakeCall> out;
  for (int i = 1;; ++i) {
    const std::string call = dir_ + "/calls/" + std::to_string(i);
    // The child writes ready after its other records, so a folder without it may still be filling.
    // Stopping at the first such folder keeps the list an unbroken run from 1, even when a later
    // call is already complete.
    if (::access((call + "/ready").c_str(), F_OK) != 0) break;
    FakeCall c;
    c.argv = SplitNul(kesh::testing::ReadFile(call + "/argv"));
    c.env = SplitNul(kesh::testing::ReadFile(call + "/env"));
    c.cwd = kesh::testing::ReadFile(call + "/cwd");
    c.stdin_data = kesh::testing::ReadFile(call + "/stdin");
    c.last_mode = kesh::testing::ReadFile(call + "/last_mode");
    out.push_back(std::move(c));
  }
  return out;
}

bool FakeRuntime::WaitForCalls(size_t n) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Calls().size() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kesh::runtimes::testing
