#pragma once
// The operating system and processor this program was built for, named the
// way the build stamp shows them ("linux/amd64", "linux/arm64").

#include <string_view>

namespace kesh::platform {

// The build's processor architecture: "amd64", "arm64", "386", "arm",
// "riscv64", "ppc64le", "s390x", or "unknown".
std::string_view BuildArch();

// "linux/" + BuildArch().
std::string_view BuildPlatform();

}  // namespace kesh::platform
