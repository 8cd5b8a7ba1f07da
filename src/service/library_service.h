// The `Library` object: the page's list of imported sources, one source, its segments, the
// merge and split of segments, and the journaled deletion of a source or its video, with the
// start-up step that finishes deletions an earlier run left half done.
#pragma once

#include <functional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "service/runtime.h"
#include "service/service_object.h"
#include "store/sources.h"

namespace dovira::service {

ServiceObject LibraryObject(Runtime& r);

// The page's record of a source row; errors are public.
Result<json::Value> sourceDTO(Runtime& r, const store::Source& row);

// The deletion journal of a source: <data dir>/.delete-<sha256 hex of the id>.json.
std::string deleteRecordPath(Runtime& r, const std::string& sourceId);
// Two-space indented JSON through ".service-*.tmp" (0600), flushed, renamed, folder flushed.
Error writePrivateJSON(const std::string& path, const json::Value& value);

// The deletions (public errors); the domain mutex is taken inside.
Error libraryDelete(Runtime& r, const std::string& sourceId);
Error libraryDeleteVideo(Runtime& r, const std::string& sourceId);
// Replays pending video removals, then pending source deletions; strict ("store.io" for any
// journal that is not exactly what this program writes).
Error resumeDeletions(Runtime& r);

// Test seam: called after each step of a source deletion ("checked": the row's files looked at,
// before anything changed; "journal", "release", "row", "file"); an error it returns ends the
// deletion there, as a crash would.
void TEST_setDeletionHook(std::function<Error(const std::string& step)> hook);

}  // namespace dovira::service
