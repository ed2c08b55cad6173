/*
 * Works out the home, state and log folders from an environment look-up, with the password
 * database behind it when HOME is unset or empty. The log folder is built on the state folder, and
 * that on the home folder; the overloads without an argument pass in the live process environment.
 */
#include "platform/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace kesh::platform {

namespace {

// One field of this account's password-database entry; empty when the
// look-up fails or the field is unset.
std::string PasswdField(char* passwd::*field) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size; 16384 bytes then serve.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->*field == nullptr)
    return {};
  // The field points into buf, so it is copied out before buf goes.
  return found->*field;
}

std::string PasswdHome() { return PasswdField(&passwd::pw_dir); }

}  // namespace

std::string HomeDir(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return *home;
  return PasswdHome();
}

std::string HomeDir() { return HomeDir(ProcessEnv()); }

std::string AccountHome() { return PasswdHome(); }

std::string AccountName() { return PasswdField(&passwd::pw_name); }

std::string ShortHome(std::string_view path, std::string_view home) {
  while (home.size() > 1 && home.ends_with('/')) home.remove_suffix(1);
  if (home.empty()) return std::string(path);
  if (path == home) return "~";
  // The character after the home decides: with home "/home/al", "/home/al/x" becomes "~/x", but
  // "/home/al2" has '2' at index 8 and stays whole.
  if (path.starts_with(home) && path.size() > home.size() && path[home.size()] == '/') {
    return "~" + std::string(path.substr(home.size()));
  }
  return std::string(path);
}

std::string DefaultStateDir(const EnvLookup& env) {
  // The XDG base-directory rules say a relative value is to be ignored.
  if (auto xdg = env("XDG_STATE_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
    return *xdg + "/kesh";
  std::string home = HomeDir(env);
  if (home.empty()) return ".local/state/kesh";
  if (home.back() != '/') home += '/';
  return home + ".local/state/kesh";
}

std::string DefaultStateDir() { return DefaultStateDir(ProcessEnv()); }

std::string LogDir(const EnvLookup& env) { return DefaultStateDir(env) + "/log"; }

std::string LogDir() { return LogDir(ProcessEnv()); }

}  // namespace kesh::platform
