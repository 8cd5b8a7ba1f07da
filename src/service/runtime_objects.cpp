// The bound objects in binding order. A service plugs in by replacing its line: a function of
// the runtime that returns its `ServiceObject`.
#include "service/data_service.h"
#include "service/runtime.h"
#include "service/runtime_standins.h"
#include "service/settings_service.h"
#include "service/updates_service.h"

namespace dovira::service {

namespace {

// Until the player service lands: commands refuse, and State answers from the runtime's cache
// as the real one does, so a page that loads late still learns where playback stands.
ServiceObject standInPlayerObject(Runtime& r) {
  ServiceObject o = refusingObject(
      "Player", {"Load", "Pause", "PlaySegment", "PlaySource", "SeekTo", "SetRate", "State", "Stop", "VideoURL"},
      "internal");
  Runtime* rt = &r;
  for (auto& m : o.methods) {
    if (m.name != "State") continue;
    m.fn = [rt](const Context&, const json::Value&) -> Result<json::Value> {
      PlayerState s = rt->cachedPlayerState();
      json::Value v = json::Value::object();
      v["sourceId"] = s.sourceId;
      v["segmentId"] = s.segmentId;
      v["positionMs"] = s.positionMs;
      v["playing"] = s.playing;
      v["rate"] = s.rate;
      return v;
    };
  }
  return o;
}

}  // namespace

std::vector<ServiceObject> serviceObjects(Runtime& r) {
  std::vector<ServiceObject> objects;
  objects.push_back(UpdatesObject(r));
  objects.push_back(refusingObject("Library", {"Delete", "DeleteVideo", "Get", "List", "MergeSegments", "Segments", "SplitSegment"}, "internal"));
  objects.push_back(refusingObject("Import", {"Cancel", "ChooseFiles", "FromFiles", "FromURL", "Jobs", "Retranscribe", "Retry"}, "internal"));
  objects.push_back(standInPlayerObject(r));
  objects.push_back(refusingObject("Practice", {"Cloze", "Hint", "SetGrade", "Submit"}, "internal"));
  objects.push_back(refusingObject("Today", {"Items", "Next", "Plan", "PlanWith", "Resume", "SaveDraft", "Summary"}, "internal"));
  objects.push_back(refusingObject("Mistakes", {"List", "SoundPairs"}, "internal"));
  objects.push_back(refusingObject("AI", {"Explain", "Prompt", "Status", "TestProvider"}, "internal"));
  objects.push_back(ToolchainObject(r));
  objects.push_back(SettingsObject(r));
  objects.push_back(DataObject(r));
  objects.push_back(refusingObject("ASR", {"CancelDownload", "ChooseModelFile", "DownloadModel", "ImportModel", "Models", "RevealModels"}, "internal"));
  objects.push_back(refusingObject("Stats", {"Overview", "Pace"}, "internal"));
  objects.push_back(refusingObject("Vocabulary", {"Add", "CancelExplain", "ClearOccurrence", "Context", "Explain", "ExplainStatus", "Get", "List", "Remove", "ReviewCandidates", "Sentences", "Update"}, "internal"));
  objects.push_back(refusingObject("Dictionary", {"BeginImport", "CancelImport", "Enable", "ImportStatus", "List", "Lookup", "SelectFiles", "SetOrder", "Uninstall"}, "dict.not_implemented"));
  objects.push_back(refusingObject("Translation", {"AddProfile", "Cancel", "ClearCache", "ClearKey", "GetCached", "HasKey", "Profiles", "RemoveProfile", "Request", "SelectProfile", "SetKey", "Status", "Test"}, "translation.not_implemented"));
  objects.push_back(refusingObject("Media", {"Peaks"}, "internal"));
  return objects;
}

}  // namespace dovira::service
