#include "base/os/lookpath.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace kesh {
namespace {

Status Executable(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return Fail(PathError("stat", file, errno));
  if (S_ISDIR(st.st_mode) || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
    return Fail(Code::kPermissionDenied, file + ": not an executable file");
  return Ok();
}

}  // namespace

Result<std::string> LookPath(std::string_view name, std::string_view path_env) {
  if (Contains(name, "/")) {
    std::string file(name);
    KESH_TRY(Executable(file));
    return file;
  }
  if (!name.empty()) {
    for (const std::string& dir : Split(path_env, ":")) {
      std::string file = path::Join(dir.empty() ? "." : dir, name);
      if (Executable(file)) return file;
    }
  }
  return Fail(Code::kNotFound,
              "exec: " + Quote(name) + ": executable file not found in $PATH");
}

}  // namespace kesh
