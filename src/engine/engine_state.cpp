/*
 * Serializes EngineInfo with host before port, since ordered_json keeps insertion order.
 */
#include "engine/engine_state.h"

#include "common/panic.h"

namespace velmar::engine {

nlohmann::ordered_json engine_info_json(const EngineInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["host"] = info.host;
  out["port"] = info.port;
  return out;
}

}  // namespace velmar::engine
