// Speech recognition in the running program: the speech-model store as the runtime's part, the
// transcriber the import manager uses (whisper-cli over a leased model), and the bound `ASR`
// object through which the page manages the models.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asr/models.h"
#include "base/result.h"
#include "ingest/interfaces.h"
#include "service/runtime.h"
#include "service/service_object.h"
#include "settings/settings.h"
#include "toolchain/toolchain.h"

namespace dovira::service {

// What the speech-model part is opened with; the defaults are the production ones.
struct AsrOptions {
  std::vector<asr::Model> catalog;         // empty: the built-in catalogue
  std::optional<asr::ModelHost> host;      // none: the built-in model host
  // Runs whisper-cli; none: the process runner bound to the runtime's registry.
  std::shared_ptr<const toolchain::Executor> executor;
  // Replaces the time-limit rule of a transcription (audio duration in ms → limit).
  std::function<std::chrono::milliseconds(int64_t)> timeout;
  // Opens the model folder with the system's handler; none: the desktop's default handler.
  std::function<Error(const std::string&)> reveal;
  std::vector<std::string> TEST_connectTo;
  std::string TEST_caFile;
};

// Test builds: the options of a test run, read from a JSON file {"models": [{"id", "filename",
// "size", "sha256", "url"}, ...], "connectTo": ["HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT", ...]};
// both members may be left out.
Result<AsrOptions> TEST_asrOptionsFromFile(const std::string& path);

// The runtime's opener of the speech-model store with these options.
PartOpener<ModelStorePart> OpenModelStore(AsrOptions options = {});

// The store inside the runtime's part; null when the runtime runs the stand-in.
asr::ModelStore* modelStore(Runtime& r);

// The transcriber of the import manager.
std::shared_ptr<ingest::Transcriber> NewRuntimeTranscriber(Runtime& r);

struct AsrPrerequisites {
  toolchain::ToolStatus tool;
  asr::Model model;
  std::string path;
  std::function<void()> release;
};
// Whisper found and supported, the selected model leased; errors are `asrFailure`s.
Result<AsrPrerequisites> asrPrerequisites(Runtime& r, const Context& ctx, const settings::Config& cfg);

// 30 s + 4 × the duration (clamped to one hour), within 60 s .. 30 min.
std::chrono::milliseconds transcriptionTimeout(int64_t durationMs);
bool supportedWhisper(std::string_view version);
// The normalised failure (an `asrFailure`), or no error.
Error transcriptionError(const Error& err);

// The `ASR` object: CancelDownload, ChooseModelFile, DownloadModel, ImportModel, Models,
// RevealModels.
ServiceObject ASRObject(Runtime& r);

// "" for no choice, the one ".bin" path normalised, else "invalid.argument".
Result<std::string> normalizeModelChoice(const std::vector<std::string>& paths);

}  // namespace dovira::service
