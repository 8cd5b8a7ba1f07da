#include "platform/dialogs/dialogs.h"

namespace dovira::platform {

std::string anyCasePattern(const std::string& pattern) {
  std::string out;
  // A letter grows to four characters, such as "m" to "[mM]", so this is the upper bound and the
  // loop never reallocates.
  out.reserve(pattern.size() * 4);
  for (char c : pattern) {
    bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
    // Digits, dots, "*" and bytes outside ASCII pass through unchanged: "*.7z" becomes "*.7[zZ]".
    if (!lower && !upper) {
      out += c;
      continue;
    }
    // Both cases are derived from the lower-case letter, so "M" and "m" give the same bracket.
    char lo = lower ? c : static_cast<char>(c - 'A' + 'a');
    out += '[';
    out += lo;
    out += static_cast<char>(lo - 'a' + 'A');
    out += ']';
  }
  return out;
}

void ScriptedDialogs::queueOpen(std::vector<std::string> paths) {
  std::lock_guard lock(mu_);
  open_.push_back(std::move(paths));
}

void ScriptedDialogs::queueSave(std::optional<std::string> path) {
  std::lock_guard lock(mu_);
  save_.push_back(std::move(path));
}

Result<std::vector<std::string>> ScriptedDialogs::openFiles(const CallContext&, const OpenFileOptions& opts) {
  std::lock_guard lock(mu_);
  // Logged before the queue is looked at, so a dialog answered as cancelled still shows up in
  // asked().
  asked_.push_back("open: " + opts.title);
  filters_ = opts.filters;
  // An empty list is a successful result that means cancelled, not an error.
  if (open_.empty()) return std::vector<std::string>{};
  auto out = std::move(open_.front());
  open_.pop_front();
  return out;
}

Result<std::optional<std::string>> ScriptedDialogs::saveFile(const CallContext&, const SaveFileOptions& opts) {
  std::lock_guard lock(mu_);
  asked_.push_back("save: " + opts.title);
  filters_ = opts.filters;
  // With nothing queued the answer is an empty optional, the same as a queued null.
  if (save_.empty()) return std::optional<std::string>{};
  auto out = std::move(save_.front());
  save_.pop_front();
  return out;
}

Error ScriptedDialogs::showError(const CallContext&, const std::string& title, const std::string& message) {
  std::lock_guard lock(mu_);
  asked_.push_back("error: " + title + ": " + message);
  return {};
}

std::vector<std::string> ScriptedDialogs::asked() const {
  std::lock_guard lock(mu_);
  return asked_;
}

std::vector<FileFilter> ScriptedDialogs::lastFilters() const {
  std::lock_guard lock(mu_);
  return filters_;
}

// The handlers keep references to both arguments, so `dialogs` must outlive every call made
// through the bridge.
void bindScriptedDialogs(Bridge& bridge, ScriptedDialogs& dialogs) {
  bridge.bind("TestDialogs.QueueOpen", [&dialogs](const CallContext&, const JsonValue& args) -> Result<JsonValue> {
    if (args.size() != 1 || !args[0].is_array()) return newError("invalid.argument: QueueOpen takes a list of paths");
    std::vector<std::string> paths;
    // The list is checked in full before anything is queued, so one bad entry leaves the queue as
    // it was.
    for (const auto& p : args[0]) {
      if (!p.is_string()) return newError("invalid.argument: QueueOpen takes a list of paths");
      paths.push_back(p.get<std::string>());
    }
    dialogs.queueOpen(std::move(paths));
    return JsonValue();
  });
  bridge.bind("TestDialogs.QueueSave", [&dialogs](const CallContext&, const JsonValue& args) -> Result<JsonValue> {
    if (args.size() != 1 || !(args[0].is_string() || args[0].is_null())) {
      return newError("invalid.argument: QueueSave takes a path or null");
    }
    // Null queues a cancelled answer that waits its turn, so a test can cancel one save and answer
    // the next.
    dialogs.queueSave(args[0].is_null() ? std::optional<std::string>() : args[0].get<std::string>());
    return JsonValue();
  });
  bridge.bind("TestDialogs.Drop", [&bridge](const CallContext&, const JsonValue& args) -> Result<JsonValue> {
    if (args.size() != 1 || !args[0].is_array()) return newError("invalid.argument: Drop takes a list of paths");
    JsonValue paths = JsonValue::array();
    for (const auto& p : args[0]) {
      if (!p.is_string()) return newError("invalid.argument: Drop takes a list of paths");
      // Entries are copied over as JSON strings, in the given order, and no check is made that the
      // files exist.
      paths.push_back(p);
    }
    JsonValue drop = JsonValue::object();
    drop["paths"] = std::move(paths);
    drop["x"] = 0;
    drop["y"] = 0;
    bridge.emit(kTestFileDropEvent, drop);
    return JsonValue();
  });
  bridge.bind("TestDialogs.Asked", [&dialogs](const CallContext&, const JsonValue&) -> Result<JsonValue> {
    JsonValue out = JsonValue::array();
    // asked() returns a copy made under the lock, so the log may grow while this list is built.
    for (auto& a : dialogs.asked()) out.push_back(a);
    return out;
  });
}

}  // namespace dovira::platform
