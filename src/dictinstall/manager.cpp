/*
 * Opens and closes the data-packages area, counts the leases and readers that keep loaded versions
 * open, and creates, publishes and removes owned directories. Open takes the lock, creates the
 * four areas, recovers and only then starts the worker; Close stops the worker, waits for readers,
 * closes the versions and gives up the lock, in that order. A directory made here has an empty
 * marker inside it and an empty receipt under owners, and remove accepts either one as proof of
 * ownership. Leases are guarded by mu, the reader count by readersMu_.
 */
#include "dictinstall/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "datapack/datapack.h"
#include "dictinstall/files.h"

namespace dovira::dictinstall {

bool Gate::tryAcquire() {
  std::lock_guard g(mu_);
  if (free_ <= 0) return false;
  --free_;
  return true;
}

// The predicate is checked again under the lock after a wake-up, so a place taken meanwhile by
// tryAcquire cannot push free_ below zero.
bool Gate::acquire(const Context& ctx) {
  std::unique_lock l(mu_);
  if (!waitUntil(ctx, l, cv_, [&] { return free_ > 0; })) return false;
  --free_;
  return true;
}

void Gate::release() {
  std::lock_guard g(mu_);
  ++free_;
  cv_.notify_one();
}

Result<std::unique_ptr<Manager>> Manager::Open(const Context& ctx, const std::string& dataDir, store::Store* db,
                                               const std::string& appVersion,
                                               std::vector<datapack::TrustedKey> trust, const Clock* clock) {
  if (!db || dataDir.empty()) return datapack::ErrInvalid;
  auto data = fs::Dir::open(dataDir);
  if (!data) return mapError(data.error());
  if (Error err = ensureDir(*data, "data-packages")) return mapError(err);
  auto area = data->openDir("data-packages");
  if (!area) return datapack::ErrPath;

  auto lock = openLock(*area);
  if (!lock) return lock.error();

  std::unique_ptr<Manager> m(new Manager());
  m->ctx_ = ctx.withCancel();
  m->db_ = db;
  m->files_ = std::make_shared<const fs::Dir>(std::move(*area));
  m->lock_ = std::move(*lock);
  m->appVersion_ = appVersion.empty() ? "0.1.0" : appVersion;
  m->trust_ = std::move(trust);
  m->clock_ = clock ? clock : &systemClock();

  auto fail = [&](const Error& err) -> Error {
    m->ctx_.cancel();
    for (auto& [id, v] : m->versions_) closeVersion(*v);
    m->versions_.clear();
    m->lock_.reset();
    m->files_.reset();
    m->closed_ = true;
    // Uses up the once flag, so the destructor's Close does nothing on a manager that is already
    // torn down here.
    std::call_once(m->once_, [] {});
    return mapError(err);
  };
  for (const char* a : {"staging", "installed", "trash", "owners"}) {
    if (Error err = ensureDir(*m->files_, a)) return fail(err);
  }
  if (Error err = m->recover()) return fail(err);
  // The thread keeps a plain pointer because the unique_ptr is moved to the caller; the object
  // itself stays put, and Close joins the thread before it is destroyed.
  Manager* raw = m.get();
  m->worker_ = std::thread([raw] { raw->work(); });
  return m;
}

Manager::~Manager() { (void)Close(); }

Error Manager::Close() {
  // A concurrent second caller blocks here until the first has finished, so closeErr_ is set
  // before anyone reads it.
  std::call_once(once_, [this] {
    ctx_.cancel();
    {
      std::lock_guard g(mu);
      closed_ = true;
      selections_.clear();
    }
    {
      std::lock_guard g(mu);
      wakeCv_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
    {
      // Must come before the versions are closed, or a lookup in progress would lose its readers.
      // With readersClosed_ set under the same mutex as the count, readers_ can only fall from
      // here on.
      std::unique_lock l(readersMu_);
      readersClosed_ = true;
      readersCv_.wait(l, [&] { return readers_ == 0; });
    }
    {
      std::lock_guard g(mu);
      for (auto& [id, v] : versions_) closeVersion(*v);
    }
    std::vector<Error> errs;
    // release() hands over the descriptor so that it is closed once, here, where a failure can
    // still be reported.
    if (lock_.valid() && ::close(lock_.release()) != 0) errs.push_back(fs::pathError("close", ".kernel.lock", errno));
    files_.reset();
    closeErr_ = join(errs);
  });
  return closeErr_;
}

bool Manager::enterReader() {
  std::lock_guard g(readersMu_);
  if (readersClosed_ || ctx_.done()) return false;
  ++readers_;
  return true;
}

void Manager::exitReader() {
  std::lock_guard g(readersMu_);
  if (--readers_ == 0) readersCv_.notify_all();
}

// Since a retired version gets no new lease, its refs can only go down and it is sure to drain
// once its holders let go.
std::shared_ptr<version> Manager::leaseLocked(const std::string& installID) {
  auto it = versions_.find(installID);
  if (it == versions_.end() || it->second->retired) return nullptr;
  ++it->second->refs;
  return it->second;
}

void Manager::release(const std::vector<std::shared_ptr<version>>& leased) {
  std::lock_guard g(mu);
  for (const auto& v : leased) {
    if (!v) continue;
    // With two leases on a version that is then retired, the first release leaves refs at 1 and
    // the second reaches 0 and closes it. A version that is not retired stays open at 0 for the
    // next lease.
    if (--v->refs == 0 && v->retired && !v->drained) {
      closeVersion(*v);
      v->drained = true;
      drainedCv_.notify_all();
    }
  }
}

// ---- ownership ------------------------------------------------------------------------------

Result<fs::Dir> Manager::makeOwned(const std::string& area, const std::string& id) {
  if (!validAreaID(id)) return datapack::ErrPath;
  const std::string dir = area + "/" + id;
  auto ad = files_->openDir(area);
  if (!ad) return ad.error();
  // An existing directory is never adopted, even one with a valid marker; the caller has to remove
  // it first.
  if (auto st = ad->stat(id); st) return datapack::ErrPath;
  if (Error err = ensureDir(*files_, dir)) return err;
  auto h = files_->openDir(dir);
  if (!h) {
    (void)files_->remove(dir);
    return h.error();
  }
  const std::string marker = ".owned-" + id;
  if (Error err = writeNew(*h, marker, "")) {
    (void)files_->removeAll(dir);
    return err;
  }
  if (Error err = syncDir(h->fd())) {
    (void)files_->removeAll(dir);
    return err;
  }
  // The receipt comes last, after the marker is synced; if it cannot be recorded, the new
  // directory is taken away again.
  if (Error err = recordOwner(area, id)) {
    (void)files_->removeAll(dir);
    return err;
  }
  return std::move(*h);
}

// False means only that there is no receipt; one that is not empty or cannot be opened is an
// error, so callers never mistake it for a missing one.
Result<bool> Manager::ownerReceipt(const std::string& area, const std::string& id) {
  auto fd = regular(*files_, "owners/" + area + "-" + id);
  if (!fd) {
    if (notExist(fd.error())) return false;
    return fd.error();
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || st.st_size != 0) return datapack::ErrPath;
  return true;
}

Error Manager::recordOwner(const std::string& area, const std::string& id) {
  auto has = ownerReceipt(area, id);
  if (!has) return has.error();
  if (*has) return {};
  DV_RETURN_IF_ERROR(writeNew(*files_, "owners/" + area + "-" + id, ""));
  auto owners = files_->openDir("owners");
  if (!owners) return owners.error();
  // A new directory entry survives a crash only once its directory is synced.
  return syncDir(owners->fd());
}

// A missing receipt counts as success, so an interrupted removal can be repeated.
Error Manager::dropOwner(const std::string& area, const std::string& id) {
  auto has = ownerReceipt(area, id);
  if (!has) return has.error();
  if (!*has) return {};
  return unlinkFile(*files_, "owners/" + area + "-" + id);
}

namespace {
Error owned(const fs::Dir& h, const std::string& id) {
  auto fd = regular(h, ".owned-" + id);
  if (!fd) return notExist(fd.error()) ? datapack::ErrPath : fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || st.st_size != 0) return datapack::ErrPath;
  return {};
}
}  // namespace

Error Manager::publish(const Context& ctx, const std::string& id) {
  {
    auto h = makeOwned("installed", id);
    if (!h) return h.error();
  }
  const std::string from = "staging/" + id;
  auto names = files_->list(from);
  if (!names) return names.error();
  const std::string marker = ".owned-" + id;
  for (const auto& name : *names) {
    // makeOwned has already put a marker of the same name in the target, so moving this one would
    // collide.
    if (name == marker) continue;
    // Stopping here, or on a failed rename, leaves the content split between staging and
    // installed; nothing is moved back.
    if (ctx.done()) return ctx.err();
    DV_RETURN_IF_ERROR(renameNoReplace(*files_, from + "/" + name, "installed/" + id + "/" + name));
  }
  DV_RETURN_IF_ERROR(unlinkFile(*files_, from + "/" + marker));
  DV_RETURN_IF_ERROR(unlinkFile(*files_, from));
  DV_RETURN_IF_ERROR(dropOwner("staging", id));
  for (const char* a : {"staging", "installed"}) {
    auto d = files_->openDir(a);
    if (!d) return d.error();
    DV_RETURN_IF_ERROR(syncDir(d->fd()));
  }
  auto inst = files_->openDir("installed/" + id);
  if (!inst) return inst.error();
  return syncDir(inst->fd());
}

// Repeatable after a crash at any step: with the directory already gone, only the receipt is left
// to drop, and with both gone it succeeds.
Error Manager::remove(const std::string& area, const std::string& id) {
  if (!validAreaID(id)) return datapack::ErrPath;
  auto receipt = ownerReceipt(area, id);
  if (!receipt) return receipt.error();
  const std::string dir = area + "/" + id;
  auto st = files_->stat(dir);
  if (st) {
    if (!S_ISDIR(st->st_mode)) return datapack::ErrPath;
    {
      auto h = files_->openDir(dir);
      if (!h) return h.error();
      if (!*receipt) DV_RETURN_IF_ERROR(owned(*h, id));
    }
    // Deleting the tree may take the marker before the rest, so the receipt is written first;
    // otherwise a crash midway would leave a directory that the next call refuses as not owned.
    if (!*receipt) DV_RETURN_IF_ERROR(recordOwner(area, id));
    DV_RETURN_IF_ERROR(removeTree(*files_, dir));
  } else if (!notExist(st.error())) {
    return st.error();
  }
  return dropOwner(area, id);
}

}  // namespace dovira::dictinstall
