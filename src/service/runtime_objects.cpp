// The bound objects in binding order. A service plugs in by replacing its line: a function of
// the runtime that returns its `ServiceObject`.
#include "service/ai_runtime.h"
#include "service/ai_service.h"
#include "service/asr_service.h"
#include "service/media_service.h"
#include "service/player_service.h"
#include "service/import_service.h"
#include "service/library_service.h"
#include "service/mistakes_service.h"
#include "service/practice_service.h"
#include "service/data_service.h"
#include "service/dictionary_service.h"
#include "service/runtime.h"
#include "service/runtime_standins.h"
#include "service/settings_service.h"
#include "service/stats_service.h"
#include "service/today_service.h"
#include "service/translation_service.h"
#include "service/updates_service.h"
#include "service/vocabulary_service.h"
#include "store/stats.h"

namespace dovira::service {

namespace {

// Over a stand-in player: commands refuse, and State answers from the runtime's cache
// as the real one does, so a page that loads late still learns where playback stands.
ServiceObject standInPlayerObject(Runtime& r) {
  // Every method starts out refusing with "internal"; the loop below then swaps the handler of
  // State alone, so the other eight keep their refusal.
  ServiceObject o = refusingObject(
      "Player", {"Load", "Pause", "PlaySegment", "PlaySource", "SeekTo", "SetRate", "State", "Stop", "VideoURL"},
      "internal");
  Runtime* rt = &r;
  for (auto& m : o.methods) {
    if (m.name != "State") continue;
    m.fn = [rt](const Context&, const json::Value&) -> Result<json::Value> {
      // Works on a copy of the cached state, so all five values come from one reading. The reply
      // is built by hand because toJSON(PlayerState) leaves out sourceId.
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

// The mistakes screen reads the store's aggregate queries through the service's own records.
MistakeQueries mistakeQueries(store::Store& db) {
  // The lambdas keep a reference to the store, so it must outlive the returned queries.
  MistakeQueries q;
  // The return type is spelled out because the body returns either an error or the vector, which
  // could not be deduced as one type.
  q.Details = [&db](const Context& c, const std::string& type,
                    const std::string& word) -> Result<std::vector<MistakeRecord>> {
    DV_ASSIGN_OR_RETURN(auto rows, store::MistakeDetails(c, db, type, word));
    std::vector<MistakeRecord> out;
    out.reserve(rows.size());
    for (auto& m : rows) {
      // The values are matched by position, so this order must follow the fields of MistakeRecord:
      // two swapped values of the same type would still compile. Moving out of the rows is fine,
      // as they are local and dropped on return.
      out.push_back({std::move(m.ID), std::move(m.AttemptID), std::move(m.SegmentID), std::move(m.Expected),
                     std::move(m.Got), std::move(m.Type), std::move(m.Text), std::move(m.SourceTitle), std::move(m.SourceID), m.Pos, m.At,
                     m.Fixed});
    }
    return out;
  };
  q.TypeCounts = [&db](const Context& c) { return store::MistakeTypeCounts(c, db); };
  q.SoundPairs = [&db](const Context& c) -> Result<std::vector<SoundPairRecord>> {
    DV_ASSIGN_OR_RETURN(auto rows, store::SoundPairCounts(c, db));
    std::vector<SoundPairRecord> out;
    out.reserve(rows.size());
    for (auto& p : rows) out.push_back({std::move(p.Expected), std::move(p.Got), p.Count, p.LastAt});
    return out;
  };
  return q;
}

// The word meanings over the runtime and its AI runtime.
WordMeaningDeps wordMeaningDeps(Runtime& r) {
  Runtime* rt = &r;
  settings::Store* config = &r.settings();
  WordMeaningDeps d;
  d.db = &r.store();
  // Both mutexes are the runtime's own, passed by address, so that word-meaning work excludes
  // whatever else locks them.
  d.domain = &r.domainMutex();
  d.aiMu = &r.aiMutex();
  d.clock = &r.clock();
  d.app = r.context();
  // Reads the settings at each call, so a change made after this setup is seen.
  d.settings = [config] { return config->Get(); };
  d.beginAIWork = [rt](const Context& ctx) -> Result<std::shared_ptr<void>> {
    auto work = beginAIWork(*rt, ctx);
    if (!work) return work.error();
    // The work moves to the heap behind a type-erased pointer. Its destructor still runs as
    // AIWork's when the last copy of the pointer goes, so a caller must hold one for as long as
    // the work lasts.
    return std::shared_ptr<void>(std::make_shared<AIWork>(std::move(*work)));
  };
  d.currentProvider = [rt]() -> Result<std::shared_ptr<ai::Provider>> {
    auto state = currentAI(*rt);
    if (!state) return state.error();
    return std::shared_ptr<ai::Provider>((*state)->provider);
  };
  // Tries the two provider error types in turn; an error of neither kind gives no reason, which
  // differs from an empty one.
  d.providerReason = [](const Error& err) -> std::optional<std::string> {
    if (const auto* e = as<apiprovider::Error>(err)) return e->Reason;
    if (const auto* e = as<cliprovider::Error>(err)) return e->Reason;
    return std::nullopt;
  };
  d.slot = &r.wordMeaning();
  return d;
}

}  // namespace

// Builds each object over parts borrowed from the runtime, which must therefore outlive the
// returned list.
std::vector<ServiceObject> serviceObjects(Runtime& r) {
  std::vector<ServiceObject> objects;
  objects.push_back(UpdatesObject(r));
  objects.push_back(LibraryObject(r));
  objects.push_back(ImportObject(r));
  // Either branch adds exactly one object, so Player stays fourth whether or not a real player
  // exists.
  if (player::Player* p = r.player().real()) {
    objects.push_back(PlayerService(*p, r.playerMutex(), r.playerStateCache()));
  } else {
    objects.push_back(standInPlayerObject(r));
  }
  settings::Store* config = &r.settings();
  // Four services below receive a copy of this getter; each copy reads the same settings store
  // when called.
  auto currentSettings = [config] { return config->Get(); };
  objects.push_back(NewPracticeService({r.store(), r.domainMutex(), r.clock(), currentSettings}));
  objects.push_back(NewTodayService({r.store(), r.domainMutex(), r.clock(), currentSettings}));
  objects.push_back(NewMistakesService({r.store(), mistakeQueries(r.store())}));
  objects.push_back(AIObject(r));
  objects.push_back(ToolchainObject(r));
  objects.push_back(SettingsObject(r));
  objects.push_back(DataObject(r));
  objects.push_back(ASRObject(r));
  objects.push_back(NewStatsService({r.store(), r.domainMutex(), r.clock(), currentSettings}));
  objects.push_back(NewVocabularyService({r.store(), r.domainMutex(), r.clock(), nullptr, wordMeaningDeps(r)}));
  objects.push_back(DictionaryObject(r));
  objects.push_back(TranslationObject(r));
  objects.push_back(MediaObject(r));
  return objects;
}

}  // namespace dovira::service
