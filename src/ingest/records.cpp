#include "ingest/records.h"

#include <atomic>
#include <memory>

#include "base/drive.h"
#include "ingest/folder.h"

namespace dovira::ingest {

thread_local Manager::Records* Manager::Records::current_ = nullptr;

Manager::Records::Records(Manager& m, std::optional<std::chrono::milliseconds> wait) : m_(m) {
  owns_ = m.recordsMu_.try_lock_for(wait.value_or(drive::Bound()));
  lk_ = std::unique_lock<std::mutex>(m.mu_);
  if (!owns_) err_ = makeError<drive::NotAnswering>(m.recordsPath_.empty() ? m.cfg_.Root : m.recordsPath_);
  outer_ = current_;
  current_ = this;
}

Manager::Records::~Records() {
  if (!lk_.owns_lock()) lk_.lock();
  m_.noteRefusals();
  current_ = outer_;
  if (owns_) m_.recordsPath_.clear();
  lk_.unlock();
  if (owns_) m_.recordsMu_.unlock();
}

std::string Manager::jobOfPath(const std::string& path) const {
  const std::string& root = cfg_.Root;
  if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 || path[root.size()] != '/') return {};
  const size_t end = path.find('/', root.size() + 1);
  std::string id = path.substr(root.size() + 1, end == std::string::npos ? std::string::npos : end - root.size() - 1);
  return validID(id) ? id : std::string();
}

// With the manager's mutex held (or at the start, before any other thread): runs `fn` as a call
// of the drive holding `path`. A holder of `Records` lets the mutex go meanwhile, whether or not
// it has the records lock: the job list, progress and cancellation never wait for the drive.
dovira::Error Manager::onRoot(const std::string& path, std::function<dovira::Error()> fn) {
  // The user is told of the folder they know: the root's own records (journals, staging folders)
  // are named by the root.
  const size_t slash = path.rfind('/');
  const bool rootRecord = slash != std::string::npos && path.compare(0, slash, cfg_.Root) == 0 && slash == cfg_.Root.size() &&
                          path.size() > slash + 1 && path[slash + 1] == '.';
  const std::string shown = rootRecord ? cfg_.Root : path;
  // A folder with a call still hung refuses at once, named: the user is told of the folder that
  // does not answer, and no other thread is hung on it. Other job folders are still asked.
  if (auto hung = hungOver(path)) return makeError<drive::NotAnswering>(*hung);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Records* holder = Records::current_ && &Records::current_->m_ == this ? Records::current_ : nullptr;
  std::unique_lock<std::mutex>* held = holder ? &holder->lk_ : nullptr;
  if (held) {
    if (holder->owns_) recordsPath_ = path;
    held->unlock();
  }
  // Not the manager's context: a job ended by Close still records that it was interrupted.
  auto r = drive::Call(Context::background(), path, [fn = std::move(fn), started, answered]() -> Result<bool> {
    started->store(true);
    struct Mark {
      std::atomic<bool>& a;
      ~Mark() { a.store(true); }
    } mark{*answered};
    if (dovira::Error e = fn()) return e;
    return true;
  });
  if (held) held->lock();
  // Only a call that is hung in the drive stands for it: one refused before it began (its file
  // has another call left behind) is no news of the root.
  if (!r && drive::notAnswering(r.error()) && started->load()) {
    hung_[hungScope(path)] = answered;
    behind_.push_back(answered);
    // It may still change the job's records: what the user is told of the job is kept.
    if (std::string id = jobOfPath(path); !id.empty()) unsure_.insert(id);
  }
  if (!r && drive::notAnswering(r.error())) return makeError<drive::NotAnswering>(shown);
  return r.error();
}

// Only a job folder that is there stands for itself: a call that hung making one (or on the root's
// own records) hung in the root.
std::string Manager::hungScope(const std::string& path) const {
  const std::string& root = cfg_.Root;
  const size_t n = root.size();
  if (path.size() > n + 1 && path.compare(0, n, root) == 0 && path[n] == '/' && path[n + 1] != '.') {
    const size_t end = path.find('/', n + 1);
    const std::string id = path.substr(n + 1, end == std::string::npos ? std::string::npos : end - n - 1);
    if (jobs_.count(id) || unread_.count(id)) return joinPath(root, id);
  }
  return root;
}

std::optional<std::string> Manager::hungOver(const std::string& path) {
  std::erase_if(hung_, [](const auto& h) { return h.second->load(); });
  if (hung_.count(cfg_.Root)) return cfg_.Root;
  const std::string scope = hungScope(path);
  if (hung_.count(scope)) return scope;
  return std::nullopt;
}

}  // namespace dovira::ingest
