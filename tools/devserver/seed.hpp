#pragma once
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "database.hpp"
#include "options.hpp"

namespace devserver {

// Lines printed at start as KEY=VALUE, in order.
using PrintedValues = std::vector<std::pair<std::string, std::string>>;

// Creates the demo organisations, projects, tasks and accounts when missing, and (re)sets the
// demo accounts' password, two-factor secret and recovery codes so that the printed values hold.
std::expected<PrintedValues, std::string> seed_demo(Database& db, const Options& options,
                                                    int64_t now_ms);

}  // namespace devserver
