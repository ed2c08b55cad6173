#include "platform/words.h"

#include "platform/dirs.h"

namespace kesh::platform {

std::string StateDirWords(const EnvLookup& env) {
  return ShortHome(DefaultStateDir(env), HomeDir(env));
}
std::string StateDirWords() { return StateDirWords(ProcessEnv()); }

std::string LogDirWords(const EnvLookup& env) { return ShortHome(LogDir(env), HomeDir(env)); }
std::string LogDirWords() { return LogDirWords(ProcessEnv()); }

}  // namespace kesh::platform
