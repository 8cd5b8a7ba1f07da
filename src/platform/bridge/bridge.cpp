/*
 * Runs bound methods for a page and passes events to listeners. `call()` counts each call, runs
 * `callNow()` on a detached thread and hands the outcome to `done` before the count drops; the
 * destructor waits for a count of zero, so the bridge outlives its running calls. Separate locks
 * guard the method table, the listeners and the count, so a slow call holds up neither binding nor
 * events. `readCall()` turns a request text into what `call()` takes, and results and event
 * payloads both go out through `toWireJson()`.
 */
#include "platform/bridge/bridge.h"

#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

namespace dovira::platform {

Bridge::~Bridge() { waitIdle(); }

void Bridge::bind(std::string name, Method method) {
  std::unique_lock lock(methodsMu_);
  methods_[std::move(name)] = std::move(method);
}

bool Bridge::bound(std::string_view name) const {
  std::shared_lock lock(methodsMu_);
  return methods_.find(name) != methods_.end();
}

CallOutcome Bridge::callNow(const std::string& name, const JsonValue& args, const CallContext& ctx) const {
  // Copied out so that the method runs without the lock: a slow method would otherwise block
  // `bind()`, and one that binds would deadlock.
  Method method;
  {
    std::shared_lock lock(methodsMu_);
    auto it = methods_.find(name);
    if (it != methods_.end()) method = it->second;
  }
  CallOutcome out;
  // Also true for a name bound to an empty function, which would throw if called.
  if (!method) {
    out.error = "bridge: unknown method \"" + name + "\"";
    return out;
  }
  if (!args.is_array()) {
    out.error = "bridge: arguments of \"" + name + "\" are not a list";
    return out;
  }
  try {
    Result<JsonValue> r = method(ctx, args);
    if (!r) {
      out.error = r.error().text();
      return out;
    }
    auto written = toWireJson(*r);
    if (!written) {
      out.error = "bridge: result of \"" + name + "\" cannot be sent: " + written.error().text();
      return out;
    }
    out.ok = true;
    out.resultJson = std::move(written).value();
  } catch (const std::exception& e) {
    // Methods return errors as values; an exception here is a fault of the method, and the
    // page still gets an answer instead of a call that never settles.
    out.error = "bridge: method \"" + name + "\" failed: " + e.what();
  } catch (...) {
    out.error = "bridge: method \"" + name + "\" failed";
  }
  return out;
}

void Bridge::call(std::string name, JsonValue args, CallContext ctx, std::function<void(CallOutcome)> done) {
  {
    // Counted before the thread exists; otherwise a `waitIdle()` right after `call()` could see
    // zero and return too early.
    std::lock_guard lock(runningMu_);
    ++running_;
  }
  // `name` and `done` are copied because the catch below still needs them.
  auto task = [this, name, args = std::move(args), ctx = std::move(ctx), done]() mutable {
    CallOutcome out = callNow(name, args, ctx);
    // Runs while the call still counts, so a `done` that calls `waitIdle()` would wait for itself
    // for ever.
    if (done) done(std::move(out));
    // Nothing of `this` may be touched after the count drops: the destructor may run then.
    std::lock_guard lock(runningMu_);
    if (--running_ == 0) runningCv_.notify_all();
  };
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    // No thread for the call: answer it here, so the page's promise settles and the count that
    // shutdown waits on drops again.
    {
      std::lock_guard lock(runningMu_);
      if (--running_ == 0) runningCv_.notify_all();
    }
    CallOutcome out;
    out.error = "bridge: method \"" + name + "\" could not start: " + e.what();
    // Here `done` runs on the caller's thread, before `call()` returns.
    if (done) done(std::move(out));
  }
}

void Bridge::waitIdle() {
  std::unique_lock lock(runningMu_);
  runningCv_.wait(lock, [&] { return running_ == 0; });
}

// The shared lock stays held while listeners run, which is how `removeListener()` can wait them
// out. A listener must therefore not add or remove listeners itself.
void Bridge::emit(const std::string& name, const JsonValue& payload) const {
  auto written = toWireJson(payload);
  if (!written) return;
  std::shared_lock lock(listenersMu_);
  for (const auto& [id, listener] : listeners_) listener(name, *written);
}

int Bridge::addListener(EventListener listener) {
  std::unique_lock lock(listenersMu_);
  // Ids are not reused, so a stale id cannot remove a newer listener.
  int id = nextListener_++;
  listeners_[id] = std::move(listener);
  return id;
}

void Bridge::removeListener(int id) {
  std::unique_lock lock(listenersMu_);
  listeners_.erase(id);
}

Result<CallMessage> readCall(std::string_view text) {
  auto doc = json::read(text);
  if (!doc) return wrap(doc.error(), "bridge: call");
  if (!doc->is_object()) return newError("bridge: a call is an object");
  auto& members = doc->get_ref<JsonValue::object_t&>();
  CallMessage call;
  auto name = members.find("name");
  if (name == members.end() || !name->second.is_string()) return newError("bridge: a call needs a name");
  call.name = name->second.get<std::string>();
  // Moved, not copied: the arguments can be large.
  if (auto args = members.find("args"); args != members.end()) call.args = std::move(args->second);
  // An id of another type, such as "7", leaves `id` absent but does not refuse the call.
  if (auto id = members.find("id"); id != members.end() && id->second.is_number_integer()) {
    call.id = id->second.get<int64_t>();
  }
  return call;
}

Result<std::string> toWireJson(const JsonValue& v) { return json::write(v); }

std::string jsonQuote(std::string_view s) { return json::write(JsonValue(std::string(s))).valueOr("\"\""); }

std::string interfaceLocale() {
  const char* value = nullptr;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // A variable set to an empty text counts as unset, and the search goes on.
    if (v && *v) {
      value = v;
      break;
    }
  }
  if (!value) return "en";
  std::string s(value);
  // "en_US.UTF-8@euro" -> "en-US"
  s = s.substr(0, s.find_first_of(".@"));
  // Tested after the cut, so "C.UTF-8" has become "C" and gives "en" too.
  if (s == "C" || s == "POSIX" || s.empty()) return "en";
  for (char& c : s) {
    if (c == '_') c = '-';
  }
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return "en";
  }
  return s;
}

}  // namespace dovira::platform
