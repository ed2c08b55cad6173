#pragma once
// Where kesh keeps its files on this platform: the home folder, the default
// state folder and the log folder. Every caller and every text that names
// one of these folders goes through these functions.

#include <string>
#include <string_view>

#include "platform/env.h"

namespace kesh::platform {

// $HOME when set and non-empty, else the account's home from the password
// database; empty when neither gives one.
std::string HomeDir(const EnvLookup& env);
std::string HomeDir();
// The account's home from the password database alone (getpwuid_r), never
// $HOME; empty when the look-up fails or gives none.
std::string AccountHome();
// The account's user name from the password database; empty when the
// look-up fails or gives none.
std::string AccountName();

// path with the home folder written "~": only the home itself or a path
// below it (home + "/"), so a sibling such as /home/al2 stays whole;
// unchanged when home is empty.
std::string ShortHome(std::string_view path, std::string_view home);

// $XDG_STATE_HOME/kesh when XDG_STATE_HOME is an absolute path, else
// <home>/.local/state/kesh (relative ".local/state/kesh" without a home).
// KESH_STATE_DIR is not consulted here: the configuration applies it.
std::string DefaultStateDir(const EnvLookup& env);
std::string DefaultStateDir();

// The daemon's log folder: DefaultStateDir() + "/log".
std::string LogDir(const EnvLookup& env);
std::string LogDir();

}  // namespace kesh::platform
