// Managed state of the engine supervisor: the engine child and where it listens.
#pragma once

namespace velmar::engine {

struct EngineState {};

}  // namespace velmar::engine
