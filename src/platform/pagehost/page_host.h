// The page host: an HTTP server on 127.0.0.1 that serves the page and the bridge (calls as POST,
// events as a server-sent event stream), for browsers. And the media endpoint: the "dovira" scheme
// alone on loopback, for the window host's media and the page host's.
//
// The page host serves its media from a media endpoint of its own, another origin, which the host
// script gives the page as "mediaBase". A browser opens at most six connections to one origin:
// pictures whose drive does not answer would otherwise hold those the calls and the event stream
// need, and every call of the page would wait behind them.
//
// Every request of the page host needs the per-launch token (given once in the address, then
// kept in an HttpOnly SameSite=Strict cookie), a Host of 127.0.0.1 or localhost with our port,
// and no Origin but our own; anything else is answered 403 before any handler runs. A tab left
// open from an earlier run holds that run's token: when it loads the page ("/") it is still
// refused, but with a small page that says what happened instead of the bare reason. Both
// servers bound what a peer can make them hold: request headers (64 KiB, else refused), call
// bodies (16 MiB, else 413), the time a request may take to arrive (20 s), open connections
// (128) and, on the page host, open event streams (16; a new one ends the oldest).
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/embed.h"
#include "base/result.h"
#include "platform/bridge/bridge.h"
#include "platform/bridge/scheme.h"

namespace dovira::platform {

struct PageHostOptions {
  std::span<const EmbeddedFile> files;  // the page; "index.html" is served at "/"
  Bridge* bridge = nullptr;             // required; outlives the host
  SchemeHandler scheme;                 // the "dovira" scheme, served by the host's media endpoint
  std::string locale;                   // the interface locale told to the page
  // Whether the back end's file dialogs can open (the page explains the file buttons otherwise).
  bool fileDialogs = false;
  // Whether dropped files reach the page with their paths: a browser never gives them, only the
  // test mode's stand-in for the window's drop does.
  bool fileDrops = false;
  // Where the port is remembered between starts, so the page keeps one origin (and with it the
  // browser's storage of the page's preferences); empty: a new free port each start.
  std::string portFile;
  // The title and text of the page a refused page load shows: this run does not know the tab's
  // token (Dovira was restarted since the tab opened). Plain text; empty: the bare refusal.
  std::string staleTitle;
  std::string staleText;
};

class PageHost {
 public:
  // Binds 127.0.0.1 on the remembered port when it is free, else on a free port, and serves on
  // threads of its own. A port is remembered only when none was (a busy one is tried again at the
  // next start, so the page's usual address comes back once the other program is gone).
  static Result<std::unique_ptr<PageHost>> start(PageHostOptions options);
  ~PageHost();  // stops

  // "http://127.0.0.1:<port>/?token=<token>": opening it once sets the cookie.
  std::string address() const;
  int port() const;
  // The media endpoint's "http://127.0.0.1:<port>/<token>/" (empty without a scheme).
  std::string mediaBase() const;
  // The remembered port when another program held it at this start (the address then differs
  // from the usual one); 0 when the remembered port was taken or none was remembered.
  int busyPort() const;

  // Refuses new calls without running them, lets the calls running finish for up to 2 s, then
  // answers those still waiting that Dovira is closing (they go on running on the bridge), ends
  // the event streams, stops accepting and waits for the server's threads. The media endpoint
  // goes on until the host is destroyed: a media answer may be waiting on a read of the drive,
  // which ends at once when the scheme's owner (the media registry) closes, so the owner closes
  // between the two.
  void stop();

  struct Impl;

 private:
  explicit PageHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Media for the window host, whose page lives on a scheme of its own that WebKit's media
// pipeline does not load: GET and HEAD of "http://127.0.0.1:<port>/<token>/<path>" go to the
// "dovira" handler as "dovira://<path>". The token in the path is the only credential (the
// page's origin cannot hold a cookie for us); the Host is checked as above.
class MediaEndpoint {
 public:
  static Result<std::unique_ptr<MediaEndpoint>> start(SchemeHandler scheme);
  ~MediaEndpoint();

  // "http://127.0.0.1:<port>/<token>/": the prefix that replaces "dovira://".
  std::string base() const;
  void stop();

  struct Impl;

 private:
  explicit MediaEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// How long a request may take to arrive whole (headers and body) on either server before its
// connection is closed; idle keep-alive connections count as arriving. Tests shorten it.
void TEST_setRequestDeadline(std::chrono::milliseconds deadline);

// How long stopping lets the calls already running finish (2 s). Tests lengthen it, so that a call
// released during the stop is sure to finish within it however busy the machine is.
void TEST_setRunningCallsWait(std::chrono::milliseconds wait);

// The script a host serves as "dovira-host.js": it tells the page which host it runs in.
std::string hostScript(std::string_view kind, std::string_view mediaBase, std::string_view locale,
                       int titleBarHeight, bool fileDialogs = true, bool fileDrops = true);

}  // namespace dovira::platform
