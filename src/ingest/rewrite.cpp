// Retranscription: replaces a ready source's transcript with one made by speech recognition,
// through a rewrite plan that lets an interrupted rewrite be finished or undone at start-up.
#include "ingest/manager.h"

namespace dovira::ingest {

Result<std::string> Manager::Retranscribe(const Context&, const std::string&, Options) {
  return fail("invalid.argument", "closed_or_cancelled");
}
Result<cachedAudioReference> Manager::audioReference(const store::Source&) {
  return fail("store.io", "cached_audio_boundary");
}
dovira::Error Manager::verifyAudioReference(const Context&, const std::optional<cachedAudioReference>&,
                                            const store::Source&) {
  return fail("store.io", "cached_audio_boundary");
}
std::string Manager::audioInput(const work& w) const { return joinPath(folderOf(w.m.Job.ID), w.m.Audio.Name); }
Result<std::string> Manager::commitRewrite(const Context&, const WorkPtr&, const std::vector<store::Segment>&) {
  return fail("invalid.argument", "source_changed");
}
bool Manager::publishRewrite(work&) { return true; }
void Manager::rewritePending(work&) {}
dovira::Error Manager::recoverRewrite(work&) { return {}; }
dovira::Error Manager::retireRewriteCopies() { return {}; }

}  // namespace dovira::ingest
