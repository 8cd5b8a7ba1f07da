// Stand-ins for the subsystems that are not built yet: they hold nothing, send nothing and
// answer every request honestly. Each is replaced by its subsystem's own part.
#pragma once

#include <initializer_list>
#include <string_view>

#include "service/runtime_parts.h"
#include "service/service_object.h"
#include "store/practice.h"

namespace dovira::service {

class StandInModelStore final : public ModelStorePart {
 public:
  Error close() override { return {}; }
};

class StandInImports final : public ImportPart {
 public:
  void close() override {}
};

class StandInPeaks final : public WaveformPart {
 public:
  Error close() override { return {}; }
};

// Nothing loaded: the initial state, no events, no media.
class StandInPlayer final : public PlayerPart {
 public:
  Error close() override { return {}; }
  Result<PlayerState> state() override { return PlayerState{}; }
};

class StandInDictionary final : public DictionaryPart {
 public:
  Error close() override { return {}; }
};

// An object whose every method refuses with the public error `code`.
ServiceObject refusingObject(std::string name, std::initializer_list<std::string_view> methods,
                             std::string_view code);

}  // namespace dovira::service
