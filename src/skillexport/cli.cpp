// The command line: words, flags, the data directory, the day-start hour and the output.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "platform/datadir/datadir.h"
#include "scheduler/learning_day.h"
#include "skillexport/internal.h"
#include "skillexport/skillexport.h"
#include "store/history.h"

namespace dovira::skillexport {

namespace {

// A function-local static exists from its first use on, whatever the order of static
// initialisation. It has no lock, so set the hook before other threads ask for the time.
std::function<int64_t()>& nowHook() {
  static std::function<int64_t()> hook;
  return hook;
}

// Milliseconds since the Unix epoch, or whatever the hook returns while one is set.
int64_t nowMs() {
  if (nowHook()) return nowHook()();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A word added here also needs its own branch in command(): whatever is not version, help or
// export is answered there as paths.
bool ourWord(std::string_view w) {
  return w == "help" || w == "--help" || w == "paths" || w == "export" || w == "version" || w == "--version";
}

// Unset and empty look the same to the caller. The null check is needed because a std::string must
// not be built from a null pointer.
std::string getenvStr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// substr clamps to the length, so inputs shorter than the prefix are fine. "//host/share" is
// refused although it begins with a slash like an absolute path.
bool networkOrURLForm(std::string_view p) {
  return p.substr(0, 5) == "file:" || p.substr(0, 2) == "\\\\" || p.substr(0, 2) == "//";
}

// The root folder "/" gives "/dovira.db" and not "//dovira.db".
std::string joinPath(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// Flags of one command. Values keep whether they were given at all.
struct Flags {
  std::optional<std::string> dataDir, since, cursor, sourceId;
  std::optional<int64_t> limit, context;
  bool json = false;
};

// Spellings are matched exactly, so "yes" or "tRUE" is malformed; *out then keeps its old value.
bool parseBool(std::string_view v, bool* out) {
  static const std::set<std::string_view> yes = {"1", "t", "T", "true", "TRUE", "True"};
  static const std::set<std::string_view> no = {"0", "f", "F", "false", "FALSE", "False"};
  if (yes.count(v)) {
    *out = true;
    return true;
  }
  if (no.count(v)) {
    *out = false;
    return true;
  }
  return false;
}

// from_chars accepts a minus but no plus, hence the strip. "12x" fails because parsing stops
// before the end, and a value beyond 64 bits fails through ec.
bool parseInt(std::string_view v, int64_t* out) {
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return false;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), *out);
  return ec == std::errc() && ptr == v.data() + v.size();
}

// Parses `args` as flags; `exportFlags` allows the export's own. Fails on a repeated name in any
// spelling, an unknown flag, a missing or malformed value, or any argument that is no flag.
Result<Flags> parseFlags(const std::vector<std::string>& args, bool exportFlags) {
  const Error bad = exportError("invalid_argument");
  std::set<std::string> seen;
  // Names are compared without dashes and without "=value", so "--json", "-json" and
  // "--json=false" count as the same flag.
  for (const std::string& a : args) {
    if (a.empty() || a[0] != '-') continue;
    std::string_view name(a);
    while (!name.empty() && name[0] == '-') name.remove_prefix(1);
    name = name.substr(0, name.find('='));
    if (!seen.insert(std::string(name)).second) return bad;
  }
  Flags f;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') return bad;  // a stray word, or "-" alone
    // A closing "--" is allowed only as the last argument, because anything after it would be a
    // plain word.
    if (a == "--") {
      if (i + 1 < args.size()) return bad;
      break;
    }
    // One or two dashes introduce a name. "---x" leaves "-x" and "--=v" leaves "=v", and the next
    // line refuses both.
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return bad;
    std::string_view name = body;
    std::optional<std::string_view> value;
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    // The one flag that works without a value, so it does not take the next argument: "--json
    // false" fails on the stray word, while "--json=false" is parsed.
    if (name == "json") {
      bool b = true;
      if (value && !parseBool(*value, &b)) return bad;
      f.json = b;
      continue;
    }
    bool known = name == "data-dir" ||
                 (exportFlags && (name == "since" || name == "cursor" || name == "source-id" || name == "limit" ||
                                  name == "context"));
    if (!known) return bad;
    if (!value) {
      if (i + 1 >= args.size()) return bad;
      // The next argument is taken even if it starts with a dash, so "--limit -5" yields -5 here;
      // this parser checks no ranges.
      value = args[++i];
    }
    std::string v(*value);
    if (name == "data-dir") f.dataDir = v;
    if (name == "since") f.since = v;
    if (name == "cursor") f.cursor = v;
    if (name == "source-id") f.sourceId = v;
    if (name == "limit" || name == "context") {
      int64_t n = 0;
      if (!parseInt(v, &n)) return bad;
      (name == "limit" ? f.limit : f.context) = n;
    }
  }
  // Without --json there is no other output to fall back on: say what is missing.
  if (!f.json) return exportError("invalid_argument", "--json is required; add it to the command");
  // Later on an empty string means "not given": initialQuery would drop the source filter and
  // resolveRoot would choose the default folder. An empty value that was typed is therefore
  // refused here.
  if (f.sourceId && f.sourceId->empty()) return bad;
  if (f.dataDir && f.dataDir->empty()) return bad;
  return f;
}

// Carries just the code and the retry flag; the hint goes to stderr in Run.
json::Value failureDocument(const ExportError& e) {
  json::Value err = json::Value::object();
  err["code"] = e.code;
  err["retryable"] = e.retryable;
  json::Value doc = json::Value::object();
  doc["schemaVersion"] = 1;
  doc["error"] = std::move(err);
  return doc;
}

// Looks at the file system without opening the database, and a missing folder or database is
// reported as false, not as an error.
Result<std::string> pathsDocument(const Root& root) {
  std::string db = joinPath(root.path, "dovira.db");
  struct stat st {};
  bool rootExists = ::stat(root.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // lstat does not follow links, so a symbolic link named dovira.db counts as absent, whereas the
  // root itself may be reached through a link.
  bool dbExists = ::lstat(db.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  json::Value doc = json::Value::object();
  doc["schemaVersion"] = 1;
  doc["root"] = root.path;
  doc["database"] = db;
  doc["source"] = root.source;
  doc["rootExists"] = rootExists;
  doc["databaseExists"] = dbExists;
  return encode(doc);
}

// Writes all of `data` in one call; false when the descriptor did not take it whole. A reader
// that went away must not kill the process with SIGPIPE: the signal is held back and dropped.
bool writeOnce(int fd, std::string_view data) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  // The failed write left a SIGPIPE pending. It is taken off with a zero timeout before the old
  // mask returns; otherwise it would be delivered as soon as the signal is unblocked.
  if (n < 0 && errno == EPIPE) {
    struct timespec zero {};
    sigtimedwait(&pipe, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // An error (-1) and a short write both differ from the size; the remainder of a short write is
  // not retried.
  return n == static_cast<ssize_t>(data.size());
}

}  // namespace

// Passing an empty function brings the system clock back.
void TEST_SetNow(std::function<int64_t()> now) { nowHook() = std::move(now); }

namespace {
// Zero stands for "not set" and selects the default in deadline().
std::atomic<int64_t> deadlineMs{0};
}  // namespace

std::chrono::milliseconds deadline() {
  // Loaded once, so the value tested is the value returned. Zero or less gives five seconds.
  const int64_t set = deadlineMs.load();
  return set > 0 ? std::chrono::milliseconds(set) : std::chrono::milliseconds(5000);
}

void TEST_SetDeadline(std::chrono::milliseconds limit) { deadlineMs.store(limit.count()); }

// Only the first argument decides. For anything else Run returns unhandled and writes nothing.
bool Handles(const std::vector<std::string>& args) { return !args.empty() && ourWord(args[0]); }

// Works from a list of accepted file system types: an unknown type, or a path statfs cannot
// examine, counts as not local.
bool localDirectory(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  using Magic = decltype(fs.f_type);
  // The casts give the constants the type of f_type. Where that type is a signed 32-bit integer,
  // 0x9123683E would otherwise not compare equal to the negative field value.
  static const Magic kLocal[] = {
      static_cast<Magic>(0xEF53),      // ext2, ext3, ext4
      static_cast<Magic>(0x58465342),  // xfs
      static_cast<Magic>(0x9123683E),  // btrfs
      static_cast<Magic>(0xF2F52010),  // f2fs
      static_cast<Magic>(0x4d44),      // vfat
      static_cast<Magic>(0x2011BAB0),  // exfat
      static_cast<Magic>(0x5346544e),  // ntfs
      static_cast<Magic>(0x7366746e),  // ntfs3
      static_cast<Magic>(0x2fc12fc1),  // zfs
      static_cast<Magic>(0xf15f),      // ecryptfs
      static_cast<Magic>(0x01021994),  // tmpfs
      static_cast<Magic>(0x794c7630),  // overlay
  };
  for (Magic m : kLocal) {
    if (fs.f_type == m) return true;
  }
  // FUSE file systems share this one number whether their data is local or remote, so the mount
  // table has to tell them apart.
  if (fs.f_type != static_cast<Magic>(0x65735546)) return false;  // FUSE: only block-device mounts
  // The mount whose point is the longest prefix of the path decides.
  std::ifstream info("/proc/self/mountinfo");
  std::string line, best, bestType;
  while (std::getline(info, line)) {
    std::istringstream in(line);
    std::string id, parent, devno, rootPart, point;
    in >> id >> parent >> devno >> rootPart >> point;
    std::string field;
    // The number of optional fields varies from line to line; a lone "-" ends them, and the file
    // system type follows it.
    while (in >> field && field != "-") {
    }
    std::string type;
    in >> type;
    // The match must end at a slash: a mount at "/mnt/a" covers "/mnt/a/b" but not "/mnt/ab".
    bool prefix = path == point || point == "/" ||
                  (path.size() > point.size() && path.compare(0, point.size(), point) == 0 && path[point.size()] == '/');
    // With equal mount points the later line wins, as when one mount is laid over another.
    if (prefix && point.size() >= best.size()) {
      best = point;
      bestType = type;
    }
  }
  return bestType == "fuseblk";
}

// Returns an absolute path and where it came from. An existing directory is also resolved to its
// real path and must lie on a local file system.
Result<Root> resolveRoot(std::string_view flag) {
  const Error bad = exportError("invalid_argument");
  Root r;
  if (!flag.empty()) {
    // A path given by flag must already be absolute; a relative one from DataDirectory() is
    // completed with the working directory below.
    if (flag[0] != '/') return bad;
    r.path = std::string(flag);
    r.source = "explicit";
  } else {
    // The application's own rule, so that both name the same folder.
    auto dir = platform::DataDirectory();
    if (!dir || dir->empty()) return bad;
    r.path = *dir;
    r.source = getenvStr("DOVIRA_DATA_DIR").empty() ? "default" : "environment";
  }
  // A NUL would cut the path short in the C calls below. Neither branch above leaves the path
  // empty, so reading its first character is valid.
  if (!validUTF8(r.path) || r.path.find('\0') != std::string::npos || networkOrURLForm(r.path)) return bad;
  if (r.path[0] != '/') {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return bad;
    r.path = joinPath(cwd, r.path);
  }
  struct stat st {};
  // A folder that does not exist yet passes through unresolved, which lets the paths command
  // report it with rootExists false.
  if (::stat(r.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // With a null buffer realpath allocates the result, which must go back through free. Links
    // have to be gone before localDirectory compares the path with mount points.
    char* resolved = ::realpath(r.path.c_str(), nullptr);
    if (!resolved) return exportError("read_only_open_failed");
    r.path = resolved;
    std::free(resolved);
    if (!localDirectory(r.path)) return exportError("unsupported_path");
  }
  return r;
}

namespace {

// Reads the two keys the export needs from the settings document, without the settings reader:
// the document must be one object with distinct top-level keys; everything else is skipped.
class DayStartScan : public nlohmann::json_sax<json::Value> {
 public:
  bool null() override { return scalar(Kind::Null, 0); }
  bool boolean(bool) override { return scalar(Kind::Other, 0); }
  // The parser sends non-negative integers to number_unsigned, so what arrives here was written
  // with a minus sign.
  bool number_integer(number_integer_t v) override { return scalar(Kind::Negative, v); }
  bool number_unsigned(number_unsigned_t v) override {
    // Clamped before the cast: 18446744073709551615 would become -1 and slip past the "v > 23"
    // test, while 1000 is still too large for both keys.
    return scalar(Kind::Unsigned, v > 1000 ? 1000 : static_cast<int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other, 0); }
  bool string(string_t&) override { return scalar(Kind::Other, 0); }
  bool binary(binary_t&) override { return scalar(Kind::Other, 0); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // the document must be an object
    return open();
  }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Nested keys are neither recorded nor checked for repeats. current_ names the member whose
    // value the parser reports next.
    if (depth_ == 1) {
      if (!keys_.insert(k).second) return false;
      current_ = k;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // Stays at 4 when the document has no dayStartHour, the same hour dayStart uses when there is no
  // file.
  int hour = 4;

 private:
  enum class Kind { Null, Unsigned, Negative, Other };
  // At depth 0 the whole document would be a bare scalar, which is refused; values deeper than the
  // top level are ignored.
  bool scalar(Kind kind, int64_t v) {
    if (depth_ == 0) return false;
    if (depth_ == 1) return member(kind, v, false);
    return true;
  }
  bool open() {
    // At depth 1 the opening object or array is itself a member's value, so it is checked before
    // the depth grows.
    if (depth_ == 1 && !member(Kind::Other, 0, true)) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  // A top-level member's value; `compound` when it is an object or an array.
  bool member(Kind kind, int64_t v, bool compound) {
    // A version, if present, must be an integer from 1 to 3; a document without one is accepted.
    if (current_ == "version") return !compound && kind == Kind::Unsigned && v >= 1 && v <= 3;
    if (current_ == "dayStartHour") {
      if (compound || kind != Kind::Unsigned || v > 23) return false;
      hour = static_cast<int>(v);
    }
    return true;
  }

  // 0 before the document opens, 1 among its top-level members, more inside nested values.
  int depth_ = 0;
  std::set<std::string> keys_;
  std::string current_;
};

}  // namespace

// Only a missing file means the default hour. An unreadable, oversized or malformed one is an
// error, so a wrong day boundary is not used silently.
Result<int> dayStart(const std::string& root) {
  const Error bad = exportError("config_invalid");
  std::string path = joinPath(root, "config.json");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 4;
    return bad;
  }
  if (!S_ISREG(st.st_mode)) return bad;
  // The file may change between lstat and open: O_NOFOLLOW refuses a link, O_NONBLOCK keeps a FIFO
  // from blocking the open, and fstat then checks what was really opened.
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return bad;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return bad;
  // One byte more than the limit is requested, so a file of exactly 1048576 bytes can be told from
  // a longer one.
  auto text = fs::readFile(fd.get(), 1048577);
  if (!text || text->size() > 1048576) return bad;
  DayStartScan scan;
  // A handler that returns false stops the parse and makes it fail. The final true also refuses
  // text after the closing brace.
  if (!json::Value::sax_parse(*text, &scan, nlohmann::detail::input_format_t::json, true)) return bad;
  return scan.hour;
}

namespace {

// Days since 1970-01-01 in the Gregorian calendar. For that date y becomes 1969, era 4, yoe 369,
// doy 306 and doe 135080, and 584388 + 135080 - 719468 = 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first: January of year 0 becomes
  // y = -1 and must fall in era -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0 and February month 11. The sum is unsigned, and adding -3 wraps round to
  // the right value.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Exactly n ASCII digits, with no sign or blank; *out is written only on success.
bool digits(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

// Accepts a strict form: capital T and Z, a required offset, and no second 60. The result is UTC
// milliseconds since 1970.
std::optional<int64_t> parseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The length test stands before the indexed reads. The shortest valid text, such as
  // "2024-01-01T00:00:00Z", has 20 characters.
  if (!digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &mo) || s[7] != '-' ||
      !digits(s, 8, 2, &d) || s[10] != 'T' || !digits(s, 11, 2, &h) || s[13] != ':' || !digits(s, 14, 2, &mi) ||
      s[16] != ':' || !digits(s, 17, 2, &sec)) {
    return std::nullopt;
  }
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is checked first because it indexes kDays.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0) || h > 23 || mi > 59 || sec > 59) {
    return std::nullopt;
  }
  size_t i = 19;
  int64_t fracMs = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    int scale = 100;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The scale runs 100, 10, 1 and then 0, so digits past the third add nothing: ".12345" gives
      // 123 ms, cut off and not rounded.
      fracMs += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int64_t offsetMin = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, &om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    // Minutes east of UTC, subtracted below: "1970-01-01T02:00:00+02:00" gives 7200 - 120 * 60 = 0
    // seconds.
    offsetMin = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone makes the whole text invalid.
  if (i != s.size()) return std::nullopt;
  int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - offsetMin * 60;
  return secs * 1000 + fracMs;
}

Result<Query> initialQuery(const std::string& root, std::string_view since, int64_t limit, int64_t context,
                           std::string_view sourceId, int64_t now) {
  // Read even when since is an explicit time, because the hour is stored in the query; a bad
  // config.json therefore fails any export started without a cursor.
  DV_ASSIGN_OR_RETURN(int hour, dayStart(root));
  Query q;
  if (since == "today") {
    q.sinceMs = scheduler::LearningDay(now, hour).Start;
  } else {
    auto t = parseRFC3339(since);
    if (!t) return exportError("invalid_argument");
    q.sinceMs = *t;
  }
  // The same now sets the end of the range and decides which day "today" is.
  q.untilMs = now;
  q.dayStartHour = hour;
  q.timeZoneLabel = kLocalZoneLabel;
  if (!sourceId.empty()) q.sourceId = std::string(sourceId);
  q.context = context;
  q.limit = limit;
  DV_RETURN_IF_ERROR(validateQuery(q));
  return q;
}

// Needs at least one argument, which Run ensures through Handles. It returns the encoded document
// or an error and prints nothing itself.
Result<std::string> command(const Context& ctx, const std::vector<std::string>& args) {
  const Error bad = exportError("invalid_argument");
  const std::string& word = args.at(0);
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "version" || word == "--version") {
    // Here --json is optional; paths and export demand it through parseFlags, and help refuses any
    // further argument.
    if (!rest.empty() && !(rest.size() == 1 && rest[0] == "--json")) return bad;
    json::Value doc = json::Value::object();
    doc["schemaVersion"] = 1;
    doc["appVersion"] = "0.1.0";
    doc["storeSchemaVersion"] = store::kSchemaVersion;
    return encode(doc);
  }
  if (word == "help" || word == "--help") {
    if (!rest.empty()) return bad;
    json::Value doc = json::Value::object();
    doc["schemaVersion"] = 1;
    doc["commands"] = json::Value::array({"export mistakes --since today --limit 20 --context 1 --json",
                                          "export mistakes --cursor <cursor> --json", "paths --json",
                                          "version --json"});
    return encode(doc);
  }
  bool isExport = word == "export";
  if (isExport) {
    if (rest.empty() || rest[0] != "mistakes") return bad;
    rest.erase(rest.begin());
  }
  DV_ASSIGN_OR_RETURN(Flags f, parseFlags(rest, isExport));
  DV_ASSIGN_OR_RETURN(Root root, resolveRoot(f.dataDir.value_or("")));
  // Answered before Open, so paths works without a usable database.
  if (!isExport) return pathsDocument(root);

  Query q;
  if (f.cursor) {
    // The cursor supplies the whole query, so the flags that would shape it are refused instead of
    // silently ignored; --data-dir may still be given.
    if (f.since || f.sourceId || f.context || f.limit) return bad;
    DV_ASSIGN_OR_RETURN(q, DecodeCursor(*f.cursor));
  } else {
    DV_ASSIGN_OR_RETURN(q, initialQuery(root.path, f.since.value_or("today"), f.limit.value_or(20),
                                        f.context.value_or(1), f.sourceId.value_or(""), nowMs()));
  }
  DV_ASSIGN_OR_RETURN(auto reader, Open(ctx, root.path));
  auto doc = Export(ctx, *reader, q, nowMs());
  // Closed before either result is examined, so a failed export closes the reader too. The
  // export's own error takes precedence over a close error.
  Error closeErr = reader->Close();
  if (!doc) return doc.error();
  if (closeErr) return closeErr;
  return doc;
}

// Returns whether the word was handled, and the exit code. Success and failure alike put their
// JSON on out, while err gets a short plain sentence on failure.
RunResult Run(const Context& parent, const std::vector<std::string>& args, int out, int err) {
  if (!Handles(args)) return {false, 0};
  Context ctx = parent.withTimeout(deadline());
  auto doc = command(ctx, args);
  // A document that is too large, or that was finished after the deadline, is dropped and reported
  // as a failure.
  Error failure;
  if (!doc) {
    failure = doc.error();
  } else if (static_cast<int64_t>(doc->size()) > kMaxDocumentBytes) {
    failure = exportError("protocol_limit");
  } else if (ctx.done()) {
    failure = ctx.err();
  }
  std::string output;
  int code = 0;
  if (failure) {
    // The failure may also come from the context or another layer; classify comes first because
    // the code, retry flag and hint below are read from an ExportError.
    Error e = classify(failure);
    const ExportError& ee = exportErrorOf(e);
    code = exitCodeOf(ee.code);
    auto encoded = encode(failureDocument(ee));
    // If even the failure document cannot be encoded, the output stays empty, and the exit code
    // and the stderr line still tell of the failure.
    output = encoded ? *encoded : std::string();
    writeOnce(err, ee.code == "unsupported_store_schema"
                       ? "Dovira and skill versions are incompatible; update Dovira and the skill.\n"
                   : ee.hint.empty() ? "Dovira read-only command failed.\n"
                                     : "Dovira read-only command failed: " + ee.hint + ".\n");
  } else {
    output = std::move(*doc);
  }
  // Exit code 10 replaces any earlier code, because the reader did not get the whole document.
  if (!writeOnce(out, output)) {
    writeOnce(err, "Dovira stdout unavailable.\n");
    return {true, 10};
  }
  return {true, code};
}

}  // namespace dovira::skillexport
