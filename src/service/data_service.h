// The `Data` object: the user's data as a whole. How many bytes the imported media take, a
// manual backup of the learning database, and the JSON export of the learning data.
//
// The export reads a private snapshot of the database with the learning-data walk and streams
// record by record into a temporary file beside the target, which replaces the target only
// once it is complete and on disk; a failure or a closing runtime leaves the old target as it was
// and no temporary file behind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "service/service_object.h"
#include "store/walk.h"

namespace dovira::service {

class Runtime;

// Bytes of the imported media by kind.
struct CacheUsage {
  int64_t audioBytes = 0;
  int64_t videoBytes = 0;
  int64_t thumbBytes = 0;
  friend bool operator==(const CacheUsage&, const CacheUsage&) = default;
};

// A record's object in the export file (keys in the file's order).
json::Value exportValue(const store::LearningRecord& record);

// Writes the export of `db` to `path`: the whole file or nothing. Errors are coded: "store.io"
// for the file and the database, "internal" for a failed rename, "fetch.cancelled" once `ctx`
// ended, "invalid.argument" for a target that is no regular file (a folder, FIFO or device).
Error exportJSON(const Context& ctx, store::Store& db, const std::string& path);

// The sizes of the media files named by the given jobs' records under the import area
// `ingestRoot`. Any unsafe path, unreadable or damaged record, or non-regular asset file fails
// the whole call with "store.io"; a folder whose drive does not answer within the bound fails it
// naming the folder.
Result<CacheUsage> cacheUsage(const Context& ctx, const std::string& ingestRoot, const std::vector<std::string>& jobIds);

ServiceObject DataObject(Runtime& r);

}  // namespace dovira::service
