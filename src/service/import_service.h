// The `Import` object and the runtime's import adapters: the manager's options from a request and
// the settings, the page's view of a job (`jobDTO`) with its display title, the file dialog and
// the clean-up of chosen paths, and the guards that keep edits away from a source whose
// retranscription is being set up or runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "ingest/job.h"
#include "service/runtime.h"
#include "service/service_object.h"

namespace dovira::service {

// The real import manager as the runtime's part: opened over the runtime's store and ingest root
// with the real audio measure, announcing each job snapshot in the page's shape.
Result<std::unique_ptr<ImportPart>> OpenImports(Runtime& r);

ServiceObject ImportObject(Runtime& r);

// The manager's options: "invalid.argument" when the height (the request's, else the setting)
// is not above 0.
Result<ingest::Options> importOptions(Runtime& r, bool downloadVideo, int64_t maxHeight);
ImportJob jobDTO(Runtime& r, const ingest::Job& job);
std::string jobTitle(Runtime& r, const ingest::Job& job);
// The job's title and, for a link import, the address it was given (see `ImportJob::address`).
struct JobNames {
  std::string title, address;
};
JobNames jobNames(Runtime& r, const ingest::Job& job);

// A text that is safe to show as a title: control characters dropped, no paths or addresses
// shown, at most 512 bytes; "" when nothing safe remains.
std::string safeTitle(std::string_view text);
bool titlePath(std::string_view text);

// Chosen paths made absolute and clean, repeats dropped (first kept); "invalid.argument" for an
// empty path or one holding NUL.
Result<std::vector<std::string>> normalizeChosenFiles(const std::vector<std::string>& paths);
// "invalid.argument" naming the first chosen file that does not exist (a name mistyped in the
// dialog); a file that exists but cannot be read is left to the import, which says why.
Error checkChosenFilesExist(const std::vector<std::string>& paths);

// Waits, bounded, until the import jobs of the start have been read (they are read after the
// start gives its address): called before the domain mutex by whatever answers from the jobs under
// it, so that no call waits for the media drive under that lock.
Error importsRead(Runtime& r);
// With the domain mutex held, after `importsRead`: "source.busy" while a retranscription of the
// source is being set up, runs or waits for publication.
Error guardRewrite(Runtime& r, const std::string& sourceId);
// With the domain mutex held: "invalid.argument" unless the source is ready, then `guardRewrite`,
// then "source.busy" when any of its jobs runs.
Error checkRewriteSource(Runtime& r, const std::string& sourceId);

}  // namespace dovira::service
