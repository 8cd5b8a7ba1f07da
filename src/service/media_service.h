// The waveform peaks as the page sees them (`Media.Peaks`) and the peak cache as the runtime
// opens, feeds and closes it.
#pragma once

#include <memory>

#include "base/result.h"
#include "service/runtime_parts.h"
#include "service/service_object.h"

namespace dovira::service {

class Runtime;

// Opens the peak cache over the runtime's ingest root. Its `schedulePeaks` takes the runtime's
// domain mutex itself, for the source's row alone: call it without holding it.
Result<std::unique_ptr<WaveformPart>> OpenPeaksPart(Runtime& r);

// `Media` with its one method `Peaks` (source id, from ms, to ms).
ServiceObject MediaObject(Runtime& r);

}  // namespace dovira::service
