// Native dialogs as the back end asks for them: an error message, choosing files to open and a
// file to save. The window host shows GTK dialogs; `ScriptedDialogs` answers from a queue that a
// test fills, for runs without a display. Calls block their (non-UI) task until answered.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/bridge/bridge.h"

namespace dovira::platform {

struct FileFilter {
  std::string name;                   // "Audio"
  std::vector<std::string> patterns;  // "*.mp3", "*.wav"
};

// A filter pattern that matches without regard to ASCII letter case: each letter becomes a
// bracket of both cases ("*.mdx" -> "*.[mM][dD][xX]"), since GTK compares patterns exactly.
std::string anyCasePattern(const std::string& pattern);

struct OpenFileOptions {
  std::string title;
  std::vector<FileFilter> filters;
  bool multiple = false;
};

struct SaveFileOptions {
  std::string title;
  std::string defaultName;  // "dovira-export.json"
  std::vector<FileFilter> filters;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen files, absolute; empty when the user cancelled (or the loop ended meanwhile).
  virtual Result<std::vector<std::string>> openFiles(const CallContext& ctx, const OpenFileOptions& opts) = 0;
  // The chosen path; none when cancelled.
  virtual Result<std::optional<std::string>> saveFile(const CallContext& ctx, const SaveFileOptions& opts) = 0;
  // Shows the message and returns once the user dismissed it.
  virtual Error showError(const CallContext& ctx, const std::string& title, const std::string& message) = 0;
};

// Test-only: answers dialogs from queues; an empty queue answers "cancelled". It records what was
// asked, so a test can check titles and filters.
class ScriptedDialogs : public Dialogs {
 public:
  void queueOpen(std::vector<std::string> paths);
  void queueSave(std::optional<std::string> path);

  Result<std::vector<std::string>> openFiles(const CallContext& ctx, const OpenFileOptions& opts) override;
  Result<std::optional<std::string>> saveFile(const CallContext& ctx, const SaveFileOptions& opts) override;
  Error showError(const CallContext& ctx, const std::string& title, const std::string& message) override;

  std::vector<std::string> asked() const;  // "open: <title>", "save: <title>", "error: <title>: <message>"
  // The filters of the last file dialog opened; empty before any.
  std::vector<FileFilter> lastFilters() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::vector<std::string>> open_;
  std::deque<std::optional<std::string>> save_;
  std::vector<std::string> asked_;
  std::vector<FileFilter> filters_;
};

// The event a page host's pages read as a drop of files: a browser gives the page no paths of
// its own, so in the test mode "TestDialogs.Drop" (list of paths) sends one.
inline constexpr const char* kTestFileDropEvent = "TestFileDrop";

// Test mode only: binds "TestDialogs.QueueOpen" (list of paths), "TestDialogs.QueueSave" (path or
// null), "TestDialogs.Asked" () and "TestDialogs.Drop" (list of paths: pushes
// {"paths":[...],"x":0,"y":0} as kTestFileDropEvent) so that browser tests can answer the dialogs
// of a page host and drop files on its pages. Never bound unless the test mode was asked for.
void bindScriptedDialogs(Bridge& bridge, ScriptedDialogs& dialogs);

}  // namespace dovira::platform
