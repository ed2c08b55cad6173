/*
 * Decides whether this process is a test program and, if it is, whether one environment variable
 * lets it call a live tool. What /proc says about the binary is worked out once and kept, while
 * the environment is looked up again whenever a decision depends on it.
 */
#include "supervise/live_guard.h"

#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "base/strings.h"

namespace kesh::supervise {

namespace {

bool StartedAsTestBinary() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string_view> args;
  for (size_t start = 0; start < cmdline.size();) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    args.emplace_back(cmdline.data() + start, end - start);
    start = end + 1;
  }
  // Starts at 1, because args[0] is the program and not an argument.
  for (size_t i = 1; i < args.size(); ++i)
    if (HasPrefix(args[i], "--gtest_")) return true;
  std::string exe;
  char buf[4096];
  // The link names the file really running, whatever argv[0] was set to; argv[0] serves only when
  // the link can't be read.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n > 0) exe.assign(buf, static_cast<size_t>(n));
  else if (!args.empty()) exe = std::string(args[0]);
  const size_t slash = exe.rfind('/');
  const std::string_view base = slash == std::string::npos ? std::string_view(exe)
                                                           : std::string_view(exe).substr(slash + 1);
  return HasSuffix(base, "_test");
}

}  // namespace

bool IsTestProgram(const platform::EnvLookup& env) {
  static const bool by_binary = StartedAsTestBinary();
  if (by_binary) return true;
  const auto marker = env(std::string(kTestProgramEnv));
  return marker && !marker->empty() && *marker != "0";
}

bool LiveCallAllowed(std::string_view allow_var, const platform::EnvLookup& env) {
  if (!IsTestProgram(env)) return true;
  const auto v = env(std::string(allow_var));
  return v && *v == "1";
}

}  // namespace kesh::supervise
