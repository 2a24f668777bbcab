#pragma once
#include <string_view>

namespace devserver {

// Compares release versions the way the desktop program does: numeric dot parts, then
// pre-release identifiers; a leading "v" and any "+build" suffix are ignored. Returns <0, 0, >0.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace devserver
