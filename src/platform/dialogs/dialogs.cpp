#include "platform/dialogs/dialogs.h"

namespace dovira::platform {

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
  asked_.push_back("open: " + opts.title);
  if (open_.empty()) return std::vector<std::string>{};
  auto out = std::move(open_.front());
  open_.pop_front();
  return out;
}

Result<std::optional<std::string>> ScriptedDialogs::saveFile(const CallContext&, const SaveFileOptions& opts) {
  std::lock_guard lock(mu_);
  asked_.push_back("save: " + opts.title);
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

}  // namespace dovira::platform
