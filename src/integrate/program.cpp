/*
 * SameBinary goes from the cheapest test to the dearest: equal text needs no file access, then
 * resolved paths are compared, then the files' identities.
 */
#include "integrate/program.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/files.h"
#include "base/strings.h"

namespace kesh::integrate {

namespace {

bool RealPath(std::string_view p, std::string& out) {
  // Given a null buffer, realpath allocates the result with malloc, so it must be released with
  // free.
  std::unique_ptr<char, decltype(&free)> r(::realpath(std::string(p).c_str(), nullptr), &free);
  if (!r) return false;
  out = r.get();
  return true;
}

}  // namespace

bool SameBinary(std::string_view a, std::string_view b) {
  if (a == b) return true;
  std::string ra, rb;
  if (!RealPath(a, ra) || !RealPath(b, rb)) return false;
  if (ra == rb) return true;
  // Two hard links resolve to different paths yet share an inode; the device is compared too
  // because inode numbers repeat across file systems.
  struct stat sa {}, sb {};
  if (::stat(ra.c_str(), &sa) != 0 || ::stat(rb.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace kesh::integrate
