// The places a work file can go: the mounted, writable file systems, by mount point.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frontend/core/state.h"

namespace merva {

// The mount points of a mount table in /proc/self/mounts format that hold writable file systems
// on block devices or tmpfs, in table order and each once; home is appended unless listed.
std::vector<std::string> ParseMountTable(std::string_view table, const std::string& home);

// Fills S.DrList from /proc/self/mounts and $HOME; returns the number of entries.
int GetDrivesList(ProgramState& S);

}  // namespace merva
