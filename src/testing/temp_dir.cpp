#include "testing/temp_dir.h"

#include <ftw.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/os/remove_tree.h"

namespace kesh::testing {

namespace {
std::string DefaultBase() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

// Per thread: tests remove their folders from threads of their own.
thread_local bool g_unreadable = false;

int OpenUp(const char* path, const struct stat* st, int flag, struct FTW*) {
  if (flag == FTW_DNR || (flag == FTW_D && (st->st_mode & S_IRWXU) != S_IRWXU)) {
    if (::chmod(path, (st->st_mode & 07777) | S_IRWXU) == 0 && flag == FTW_DNR)
      g_unreadable = true;
  }
  return 0;
}

}  // namespace

TempDir::TempDir() : TempDir(DefaultBase()) {}

TempDir::TempDir(const std::string& base) {
  std::string tmpl = base + "/kesh-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed in " + base);
  path_ = tmpl;
}

TempDir::~TempDir() { RemoveTestTree(path_); }

void RemoveTestTree(const std::string& path) {
  // A folder nftw could not read is opened up but not entered: walk again
  // until every level was read (a bounded number of times).
  for (int round = 0; round < 64; ++round) {
    g_unreadable = false;
    ::nftw(path.c_str(), OpenUp, 16, FTW_PHYS);
    if (!g_unreadable) break;
  }
  (void)RemoveTree(path);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kesh::testing
