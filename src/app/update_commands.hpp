#pragma once
// update_check and update_install: the updater seen from the bridge, with the one mapping of
// its errors to UPDATE_FAILED.
#include "app/core.hpp"
#include "bridge/error.hpp"
#include "util/json.hpp"

namespace quorvel {

BridgeResult<json::OrderedJson> update_check(Core& core);
// Does not answer on success: the program restarts as the new version.
BridgeResult<json::OrderedJson> update_install(Core& core);

}  // namespace quorvel
