// Pieces of the process entry that are decided without a window: which first words divert to
// the command-line export, the export's time limit, the text of a failed start, and the lock
// that keeps a second instance off a data directory in use.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/result.h"

namespace dovira::service {

// "help", "--help", "paths", "export", "version", "--version", exactly (case-sensitive).
bool isExportWord(std::string_view firstArgument);

// The command-line export: (arguments after the program name) -> exit code.
using ExportRun = std::function<int(const std::vector<std::string>& args)>;

// Runs `run` under a timer that ends the process with exit code 9 when `limit` passes first;
// returns the export's exit code otherwise.
int runExportUnderTimer(const ExportRun& run, const std::vector<std::string>& args, std::chrono::milliseconds limit);

// What a failed start shows in its dialog: the message of a coded error (without its code); any
// other error the "store.io" message.
std::string startupErrorText(const Error& err);
// What a failed start prints: the message the dialog shows, then its code in brackets for logs
// and scripts ("Dovira cannot write … (store.io)"); any other error as a coded "store.io" error.
std::string startupCodedText(const Error& err);

// How this process shows itself: a window, or a page served to a browser.
enum class Instance { Window, Page };

// Creates the data directory (and its missing parents, mode 0700) and takes it for this
// process: an exclusive lock on the folder itself, held
// while the returned descriptor stays open (and dropped by the system when the process dies).
// A directory another instance holds gives a coded "store.io" error saying so, in the words of
// `mode` (a page has no window to close); one that cannot be created or written gives a coded
// "store.io" error that names it.
Result<fs::UniqueFd> lockDataDirectory(const std::string& dir, Instance mode = Instance::Window);

}  // namespace dovira::service
