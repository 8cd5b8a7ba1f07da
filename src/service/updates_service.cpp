/*
 * Puts the application's updater behind a service object named "Updates", whose handlers take JSON
 * arguments and return JSON or an error. A call first passes through a wrapper that asks the
 * runtime for its current backend, then reaches a small lambda that checks the arguments, calls
 * the backend and converts the result. The backend forwards to the platform updater, and by itself
 * handles only the opening of the licence notices file.
 */
#include "service/updates_service.h"

#include <sys/stat.h>

#include "apperr/apperr.h"
#include "locales/locales.h"
#include "service/errors.h"
#include "service/runtime.h"

namespace dovira::service {

namespace {

// Keeps no update state of its own: settings and progress live in the shared updater, which must
// not be null because calls go straight through it.
class Native final : public UpdatesBackend {
 public:
  Native(std::shared_ptr<platform::Updater> u, std::string resources, std::function<Error(const std::string&)> open)
      : updater_(std::move(u)), resources_(std::move(resources)), open_(std::move(open)) {}

  void Check() override { updater_->check(); }
  std::function<void()> OnChange(std::function<void()> callback) override {
    return updater_->onChange(std::move(callback));
  }
  Error OpenThirdPartyNotices() override {
    // Without this check an empty folder would turn into "/licenses/THIRD_PARTY_NOTICES.txt", a
    // path at the root of the file system.
    if (resources_.empty()) return publicError("updates.notices_missing");
    std::string path = resources_ + "/licenses/THIRD_PARTY_NOTICES.txt";
    struct stat st{};
    // stat follows symbolic links, so a link to a regular file passes, while a folder of that name
    // gets the same error as a missing file.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return publicError("updates.notices_missing");
    // The null test must come first, since calling an empty std::function throws. An Error that
    // tests true means the open failed.
    if (!open_ || open_(path)) {
      // Without a program for text files the user can still open the file by hand: say where.
      const locales::Arg file{"path", path};
      return apperr::New("updates.notices_open_failed", locales::Message("aboutNoticesOpenFailed", {&file, 1}));
    }
    return {};
  }
  void SetAutomaticChecks(bool on) override { updater_->setAutomaticChecks(on); }
  void SetAutomaticDownloads(bool on) override { updater_->setAutomaticDownloads(on); }
  UpdatesState Snapshot() override {
    platform::UpdaterState s = updater_->state();
    // Filled by position, so the order must match the fields of UpdatesState; two swapped booleans
    // would still compile.
    return {s.version, s.enabled, s.automaticChecks, s.automaticDownloads, s.lastCheckUnixMs, s.availableVersion};
  }

 private:
  std::shared_ptr<platform::Updater> updater_;
  std::string resources_;
  std::function<Error(const std::string&)> open_;
};

using Op = std::function<Result<json::Value>(UpdatesBackend&, const json::Value& args)>;

// The object's own entry step: no backend is "updates.unavailable" (the gate is already held).
MethodFn method(Runtime* r, Op op) {
  // The backend is looked up on each call, not captured, and before the arguments are read: with
  // no backend, even a malformed call gets "updates.unavailable". Only the raw runtime pointer is
  // kept, so the runtime must outlive the returned function.
  return [r, op = std::move(op)](const Context&, const json::Value& args) -> Result<json::Value> {
    UpdatesBackend* b = r->updatesBackend();
    if (!b) return publicError("updates.unavailable");
    return op(*b, args);
  };
}

// Arguments arrive as a positional array: [true] gives true and [false, 7] gives false, while [],
// [1] and ["true"] are rejected.
Result<bool> boolArg(const json::Value& args) {
  if (!args.is_array() || args.empty() || !args[0].is_boolean()) return publicError("invalid.argument");
  return args[0].get<bool>();
}

}  // namespace

std::shared_ptr<UpdatesBackend> NativeUpdates(std::shared_ptr<platform::Updater> updater, std::string resourcesDir,
                                              std::function<Error(const std::string&)> openPath) {
  return std::make_shared<Native>(std::move(updater), std::move(resourcesDir), std::move(openPath));
}

ServiceObject UpdatesObject(Runtime& r) {
  Runtime* rt = &r;
  return {"Updates",
          {
              {"Check", method(rt,
                               [](UpdatesBackend& b, const json::Value&) -> Result<json::Value> {
                                 b.Check();
                                 return json::Value();
                               })},
              {"Get", method(rt,
                             [](UpdatesBackend& b, const json::Value&) -> Result<json::Value> {
                               return toJSON(b.Snapshot());
                             })},
              {"OpenThirdPartyNotices", method(rt,
                                               [](UpdatesBackend& b, const json::Value&) -> Result<json::Value> {
                                                 DV_RETURN_IF_ERROR(b.OpenThirdPartyNotices());
                                                 return json::Value();
                                               })},
              {"SetAutomaticChecks", method(rt,
                                            [](UpdatesBackend& b, const json::Value& args) -> Result<json::Value> {
                                              // A bad argument returns from the lambda here, so
                                              // the setting stays as it was.
                                              DV_ASSIGN_OR_RETURN(bool on, boolArg(args));
                                              b.SetAutomaticChecks(on);
                                              return json::Value();
                                            })},
              {"SetAutomaticDownloads", method(rt,
                                               [](UpdatesBackend& b, const json::Value& args) -> Result<json::Value> {
                                                 DV_ASSIGN_OR_RETURN(bool on, boolArg(args));
                                                 b.SetAutomaticDownloads(on);
                                                 return json::Value();
                                               })},
          }};
}

}  // namespace dovira::service
