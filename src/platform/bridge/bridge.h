// The bridge between the page and the back end: bound methods called by name ("Object.Method")
// with JSON arguments, each on a task of its own, and named events pushed to every page.
//
// Both hosts (the window host and the page host) carry the same bridge; only the transport
// differs. Binding happens before a host runs; calls, events and listeners are thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/json.h"

namespace dovira::platform {

using JsonValue = json::Value;

// The native window a call came from. Pages of the page host have none.
class CallingWindow {
 public:
  virtual ~CallingWindow() = default;
  // Sets the colour behind the page ("#rrggbb" or "light-dark(#rrggbb, #rrggbb)"); an error
  // when the window refuses the value.
  virtual Error setBackground(std::string_view colour) = 0;
};

struct CallContext {
  std::shared_ptr<CallingWindow> window;  // null when the page has no native window
};

// A bound method: takes the call's arguments (a JSON array, positional) and returns a JSON
// value, or an error whose text the page receives as it is (for coded errors: "code: message").
using Method = std::function<Result<JsonValue>(const CallContext&, const JsonValue& args)>;

// What a call gives back to the page.
struct CallOutcome {
  bool ok = false;
  std::string resultJson;  // when ok: the result, written once in the wire form
  std::string error;       // when not ok: the error's text
};

// Receives each event with its payload already in the wire form (written once for all pages).
using EventListener = std::function<void(const std::string& name, const std::string& payloadJson)>;

class Bridge {
 public:
  Bridge() = default;
  ~Bridge();  // waits for every running call
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Binds `name` ("Object.Method"); binding a name again replaces the method.
  void bind(std::string name, Method method);
  bool bound(std::string_view name) const;

  // Runs the call on a task of its own and hands the outcome to `done` on that task. An unknown
  // name, arguments that are no array, a method that throws, or a result that JSON cannot hold
  // (NaN) give an error outcome.
  void call(std::string name, JsonValue args, CallContext ctx, std::function<void(CallOutcome)> done);

  // The same, run on the calling thread (tests and tools).
  CallOutcome callNow(const std::string& name, const JsonValue& args, const CallContext& ctx) const;

  // Sends an event to every listener (each host forwards it to its pages). A payload that JSON
  // cannot hold is dropped.
  void emit(const std::string& name, const JsonValue& payload) const;

  // A listener added here receives every later event until it is removed; once
  // removeListener returns, the listener is no longer running or called.
  int addListener(EventListener listener);
  void removeListener(int id);

  // Blocks until no call is running.
  void waitIdle();

 private:
  mutable std::shared_mutex methodsMu_;
  std::map<std::string, Method, std::less<>> methods_;

  mutable std::shared_mutex listenersMu_;
  std::map<int, EventListener> listeners_;
  int nextListener_ = 1;

  std::mutex runningMu_;
  std::condition_variable runningCv_;
  int running_ = 0;
};

// A call as a page sends it: {"name":"Object.Method","args":[...]}, with a numeric "id" from
// the window host's page. Both hosts read every call through this, so the reader's nesting
// limit keeps a hostile body from exhausting the stack.
struct CallMessage {
  std::string name;
  JsonValue args = JsonValue::array();  // as sent; the bridge refuses what is no array
  std::optional<int64_t> id;            // absent when not an integer
};
Result<CallMessage> readCall(std::string_view text);

// JSON for the page, in the program's classic form (compact; "<", ">", "&", U+2028 and U+2029
// escaped; invalid UTF-8 replaced).
Result<std::string> toWireJson(const JsonValue& v);
// A text as a JSON string literal (cannot fail).
std::string jsonQuote(std::string_view s);

// The interface locale as a BCP 47 tag ("en-US"), from LC_ALL, LC_MESSAGES or LANG; "en" when
// none names a language.
std::string interfaceLocale();

}  // namespace dovira::platform
