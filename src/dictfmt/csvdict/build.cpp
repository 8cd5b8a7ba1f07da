#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

#include <unistd.h>

#include "dictfmt/csvdict/internal.h"

namespace dovira::csvdict {

using namespace internal;

namespace {

constexpr int64_t kBatchOverhead = 128;
// Work files are read and written in large pieces, so that a merge of fan-in runs costs few
// system calls; a merge holds one read buffer per run.
constexpr size_t kRunBuf = 256 * 1024;
constexpr size_t kOutBuf = 1024 * 1024;
// The smallest entry: a head, a 1-byte key and a 1-byte word.
constexpr int64_t kMinEntry = kEntryHead + 2;
// Reserved for a batch up front at most (a larger run byte limit grows it as needed).
constexpr int64_t kMaxReserve = 64 << 20;

std::function<void(size_t)>& mergeHook() {
  static std::function<void(size_t)> hook;
  return hook;
}

std::function<void()>& tokenHook() {
  static std::function<void()> hook;
  return hook;
}

// Every look of the build at its token goes through here.
bool stopped(const Context& ctx) {
  if (tokenHook()) tokenHook()();
  return ctx.done();
}

// The private work folder and the files in it. Everything goes through the folder's handle,
// files are created exclusively without following links, and the folder goes on every way out.
class Work {
 public:
  Work(const fs::Dir& parent) : parent_(&parent) {}
  ~Work() { (void)remove(); }

  Error create() {
    uint8_t rnd[16];
    DV_RETURN_IF_ERROR(randomBytes(rnd, sizeof rnd));
    name_ = "csvdict-" + hexLower(std::string_view(reinterpret_cast<const char*>(rnd), sizeof rnd));
    if (::mkdirat(parent_->fd(), name_.c_str(), 0700) != 0) {
      int e = errno;
      std::string n = std::move(name_);
      name_.clear();
      return fs::pathError("mkdir", parent_->path() + "/" + n, e);
    }
    auto d = parent_->openDir(name_);
    if (!d) return d.error();
    dir_.emplace(std::move(*d));
    return {};
  }

  // The next run name, created new: "part-%08d".
  Result<std::pair<std::string, fs::UniqueFd>> next() {
    char name[32];
    std::snprintf(name, sizeof name, "part-%08d", ++counter_);
    auto fd = dir_->openFile(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!fd) return fd.error();
    return std::make_pair(std::string(name), std::move(*fd));
  }
  Result<fs::UniqueFd> open(const std::string& name) { return dir_->openFile(name, O_RDONLY); }
  Error unlink(const std::string& name) { return dir_->remove(name); }

  Error remove() {
    dir_.reset();
    if (name_.empty()) return {};
    Error err = parent_->removeAll(name_);
    if (!err) name_.clear();
    return err;
  }

 private:
  const fs::Dir* parent_;
  std::string name_;
  std::optional<fs::Dir> dir_;
  int counter_ = 0;
};

Error closeFd(fs::UniqueFd& fd, const std::string& name) {
  int raw = fd.release();
  if (raw >= 0 && ::close(raw) != 0 && errno != EINTR) return fs::pathError("close", name, errno);
  return {};
}

// The first eight key bytes as a number (zero bytes past a shorter key's end): comparing two
// of them orders most keys without touching their bytes; equal ones are compared in full.
uint64_t keyPrefix(const char* key, size_t n) {
  char b[8] = {};
  std::memcpy(b, key, std::min<size_t>(n, 8));
  return getU64(b);
}

// Byte order of two keys whose prefixes are equal.
int compareKeys(const char* a, size_t an, const char* b, size_t bn) {
  int c = std::memcmp(a, b, std::min(an, bn));
  if (c != 0) return c;
  return an < bn ? -1 : an > bn ? 1 : 0;
}

// Looks at the token every so many entries (and once at the start of each loop): often enough
// to stop within a fraction of a millisecond, rarely enough to stay off the token's lock.
constexpr uint32_t kCheckEvery = 64;

// Entries of a run are read in place: the current entry always lies whole in the buffer, which
// grows only for an entry larger than itself (2 MiB + 32 at most). Each entry is checked as
// readEntry checks it.
class RunReader {
 public:
  explicit RunReader(int fd) : r_(fd), buf_(kRunBuf, '\0') {}

  // Moves to the next entry; false at the end of the run.
  Result<bool> next() {
    pos_ += size_;
    size_ = 0;
    DV_RETURN_IF_ERROR(fill(kEntryHead));
    if (pos_ == end_) return false;
    if (end_ - pos_ < kEntryHead) return io::ErrUnexpectedEOF;
    int64_t size = entrySize(buf_.data() + pos_);
    if (size == 0) return ErrInvalidIndex;
    DV_RETURN_IF_ERROR(fill(static_cast<size_t>(size)));
    if (end_ - pos_ < static_cast<size_t>(size)) return io::ErrUnexpectedEOF;
    if (!validEntry(buf_.data() + pos_)) return ErrInvalidIndex;
    size_ = static_cast<size_t>(size);
    return true;
  }
  const char* entry() const { return buf_.data() + pos_; }
  size_t size() const { return size_; }

 private:
  // At least `want` bytes from the current position buffered, unless the run ends first.
  Error fill(size_t want) {
    if (end_ - pos_ >= want) return {};
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (want > buf_.size()) buf_.resize(want);
    while (end_ < want && !eof_) {
      DV_ASSIGN_OR_RETURN(size_t k, r_.read(buf_.data() + end_, buf_.size() - end_));
      if (k == 0) eof_ = true;
      end_ += k;
    }
    return {};
  }

  io::FdReader r_;
  std::string buf_;
  size_t pos_ = 0, end_ = 0, size_ = 0;
  bool eof_ = false;
};

// The current entry of one run in a merge, with what the order needs from its head.
struct MergeHead {
  uint64_t prefix = 0;
  const char* key = nullptr;
  uint32_t keyLen = 0;
  uint64_t ordinal = 0;

  explicit MergeHead(const char* entry = nullptr) {
    if (entry == nullptr) return;
    ordinal = getU64(entry);
    keyLen = getU32(entry + 8);
    key = entry + kEntryHead;
    prefix = keyPrefix(key, keyLen);
  }
};

bool before(const MergeHead& a, const MergeHead& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  int c = compareKeys(a.key, a.keyLen, b.key, b.keyLen);
  return c < 0 || (c == 0 && a.ordinal < b.ordinal);
}

// The offset table of the final entry area, written while the final run is: the running
// offset before each entry, then D.
class OffsetFile {
 public:
  explicit OffsetFile(fs::UniqueFd fd) : fd_(std::move(fd)), raw_(fd_.get()), w_(raw_, kRunBuf) {}
  Error add(size_t entrySize) {
    char b[8];
    putU64(b, running_);
    running_ += entrySize;
    ++count_;
    return w_.write(b, 8);
  }
  // Ends the table: the entries written must be N and add up to D.
  Error finish(uint64_t n, int64_t d) {
    if (count_ != n || running_ != static_cast<uint64_t>(d)) return ErrInvalidIndex;
    char b[8];
    putU64(b, running_);
    DV_RETURN_IF_ERROR(w_.write(b, 8));
    return w_.flush();
  }
  int fd() const { return fd_.get(); }

 private:
  fs::UniqueFd fd_;
  io::FdWriter raw_;
  BufWriter w_;
  uint64_t running_ = 0;
  uint64_t count_ = 0;
};

// Merges the runs into `out` in (key, ordinal) order through a binary min-heap of run
// indexes; each run's current entry stays in its reader's buffer and is copied to the output
// as it stands. With `offsets`, the merged run is the final one and its offset table is
// written alongside.
Error merge(const Context& ctx, Work& work, const std::vector<std::string>& runs, int out, OffsetFile* offsets) {
  std::vector<fs::UniqueFd> fds;
  std::vector<std::unique_ptr<RunReader>> readers;
  std::vector<MergeHead> heads;
  std::vector<size_t> heap;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (stopped(ctx)) return ctx.err();
    DV_ASSIGN_OR_RETURN(fs::UniqueFd fd, work.open(runs[i]));
    readers.push_back(std::make_unique<RunReader>(fd.get()));
    fds.push_back(std::move(fd));
    DV_ASSIGN_OR_RETURN(bool first, readers.back()->next());
    if (!first) return io::ErrUnexpectedEOF;  // a run is never empty
    heads.emplace_back(readers.back()->entry());
    heap.push_back(i);
  }
  auto lower = [&](size_t a, size_t b) { return before(heads[heap[a]], heads[heap[b]]); };
  auto siftDown = [&](size_t i) {
    for (;;) {
      size_t least = i, l = 2 * i + 1, r = l + 1;
      if (l < heap.size() && lower(l, least)) least = l;
      if (r < heap.size() && lower(r, least)) least = r;
      if (least == i) return;
      std::swap(heap[i], heap[least]);
      i = least;
    }
  };
  for (size_t i = heap.size() / 2; i-- > 0;) siftDown(i);

  io::FdWriter raw(out);
  BufWriter w(raw, kOutBuf);
  for (uint32_t n = 0; !heap.empty(); ++n) {
    if (n % kCheckEvery == 0 && stopped(ctx)) return ctx.err();
    size_t top = heap[0];
    RunReader& r = *readers[top];
    DV_RETURN_IF_ERROR(w.write(r.entry(), r.size()));
    if (offsets != nullptr) DV_RETURN_IF_ERROR(offsets->add(r.size()));
    DV_ASSIGN_OR_RETURN(bool more, r.next());
    if (more) {
      heads[top] = MergeHead(r.entry());
    } else {
      heap[0] = heap.back();
      heap.pop_back();
    }
    if (!heap.empty()) siftDown(0);
  }
  return w.flush();
}

// Builds the sorted index from the parsed records. A run's entries are collected already
// encoded, back to back in one buffer, and sorted as small (key prefix, position) items; the
// merges copy entries as they stand. Every entry is encoded once, here.
class Builder {
 public:
  Builder(const Context& ctx, Work& work, int64_t runEntries, int64_t runBytes, int fanIn, int64_t maxIndex)
      : ctx_(ctx), work_(work), runEntries_(runEntries), runBytes_(runBytes), fanIn_(fanIn), maxIndex_(maxIndex) {}

  Error add(const Record& rec) {
    if (count_ == 0) {
      // Room for a whole batch at once: no copies while it grows, and pages are only taken as
      // they are filled.
      batch_.reserve(static_cast<size_t>(std::min<int64_t>(runBytes_, kMaxReserve)));
      items_.reserve(static_cast<size_t>(std::min(runEntries_, runBytes_ / (kMinEntry + kBatchOverhead) + 1)));
    }
    lookupKeyInto(rec.Word, key_);
    if (key_.empty() || key_.size() > kMaxKey) return ErrLimit;
    const std::string* fields[6] = {&key_, &rec.Word, &rec.Phonetic, &rec.Definition, &rec.Translation,
                                    &rec.Exchange};
    int64_t size = kEntryHead;
    for (const std::string* f : fields) size += static_cast<int64_t>(f->size());
    ++count_;
    d_ += size;
    if (d_ + 8 * static_cast<int64_t>(count_) + 168 > maxIndex_) return ErrLimit;
    if (!items_.empty() && (static_cast<int64_t>(items_.size()) >= runEntries_ ||
                            estimate_ + size + kBatchOverhead > runBytes_)) {
      DV_RETURN_IF_ERROR(writeRun(false));
    }
    estimate_ += size + kBatchOverhead;
    items_.push_back({keyPrefix(key_.data(), key_.size()), batch_.size()});
    char head[kEntryHead];
    putU64(head, count_);
    for (int i = 0; i < 6; ++i) putU32(head + 8 + 4 * i, static_cast<uint32_t>(fields[i]->size()));
    batch_.append(head, sizeof head);
    for (const std::string* f : fields) batch_.append(*f);
    return {};
  }

  Error finishRuns() {
    // The last batch is the final run when nothing was written before it.
    if (!items_.empty()) DV_RETURN_IF_ERROR(writeRun(runs_.empty()));
    // The merges need the memory of the batch for their buffers.
    std::string().swap(batch_);
    std::vector<Item>().swap(items_);
    while (runs_.size() >= 2) {
      if (mergeHook()) mergeHook()(runs_.size());
      const bool last = runs_.size() <= static_cast<size_t>(fanIn_);
      std::vector<std::string> next;
      for (size_t i = 0; i < runs_.size(); i += static_cast<size_t>(fanIn_)) {
        std::vector<std::string> group(runs_.begin() + static_cast<long>(i),
                                       runs_.begin() + static_cast<long>(std::min(runs_.size(), i + fanIn_)));
        DV_ASSIGN_OR_RETURN(auto out, work_.next());
        if (last) DV_RETURN_IF_ERROR(startOffsets());
        DV_RETURN_IF_ERROR(merge(ctx_, work_, group, out.second.get(), offsets_ ? &*offsets_ : nullptr));
        DV_RETURN_IF_ERROR(closeFd(out.second, out.first));
        for (const auto& g : group) DV_RETURN_IF_ERROR(work_.unlink(g));
        next.push_back(out.first);
      }
      runs_ = std::move(next);
    }
    return {};
  }

  Result<csvdict::Info> assemble(const Source& src, io::Writer& out) {
    if (runs_.empty()) DV_RETURN_IF_ERROR(startOffsets());  // no entries: the table is the single 0
    if (!offsets_ || runs_.size() > 1) return ErrInvalidIndex;
    DV_RETURN_IF_ERROR(offsets_->finish(count_, d_));
    fs::UniqueFd runFd;
    if (!runs_.empty()) {
      DV_ASSIGN_OR_RETURN(runFd, work_.open(runs_[0]));
    }
    // The body's digest; the files must hold exactly the table and the entry area.
    std::string buf(kOutBuf, '\0');
    Sha256 body;
    const int64_t tableBytes = 8 * (static_cast<int64_t>(count_) + 1);
    DV_ASSIGN_OR_RETURN(int64_t hashed, copyFile(offsets_->fd(), buf, [&](const char* p, size_t k) {
      body.update(std::string_view(p, k));
      return Error{};
    }));
    if (hashed != tableBytes) return ErrInvalidIndex;
    if (runFd.valid()) {
      DV_ASSIGN_OR_RETURN(hashed, copyFile(runFd.get(), buf, [&](const char* p, size_t k) {
        body.update(std::string_view(p, k));
        return Error{};
      }));
      if (hashed != d_) return ErrInvalidIndex;
    }
    csvdict::Info info;
    info.Source = src;
    info.IndexVersion = info.ParserVersion = info.NormalizationVersion = 1;
    info.IndexBytes = 168 + 8 * static_cast<int64_t>(count_) + d_;
    if (stopped(ctx_)) return ctx_.err();
    std::string header = makeHeader(body.finish(), d_, info);
    DV_RETURN_IF_ERROR(out.write(header.data(), header.size()));
    auto write = [&](const char* p, size_t k) { return out.write(p, k); };
    DV_RETURN_IF_ERROR(copyFile(offsets_->fd(), buf, write).error());
    if (runFd.valid()) DV_RETURN_IF_ERROR(copyFile(runFd.get(), buf, write).error());
    if (stopped(ctx_)) return ctx_.err();
    return info;
  }

  static std::string makeHeader(const Sha256Digest& body, int64_t d, const csvdict::Info& info) {
    std::string h(kHeaderSize, '\0');
    std::memcpy(h.data(), kMagic, 8);
    putU32(h.data() + 8, info.IndexVersion);
    putU32(h.data() + 12, info.ParserVersion);
    putU32(h.data() + 16, info.NormalizationVersion);
    putU32(h.data() + 20, kHeaderSize);
    putU64(h.data() + 24, info.Source.Records);
    putU64(h.data() + 32, static_cast<uint64_t>(info.Source.Bytes));
    putU64(h.data() + 40, static_cast<uint64_t>(d));
    std::memcpy(h.data() + 48, info.Source.SHA256.data(), 32);
    std::memcpy(h.data() + 80, body.data(), 32);
    Sha256Digest head = sha256(std::string_view(h.data(), 112));
    std::memcpy(h.data() + 112, head.data(), 32);
    return h;
  }

 private:
  // One item of the batch being sorted: the key's prefix and the entry's place in `batch_`.
  // Within a batch places grow with ordinals, so equal keys keep their CSV order by place.
  struct Item {
    uint64_t prefix;
    size_t at;
  };

  Error startOffsets() {
    DV_ASSIGN_OR_RETURN(auto f, work_.next());
    offsets_.emplace(std::move(f.second));
    return {};
  }

  Error writeRun(bool last) {
    if (stopped(ctx_)) return ctx_.err();
    const char* base = batch_.data();
    std::sort(items_.begin(), items_.end(), [base](const Item& a, const Item& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      const char* x = base + a.at;
      const char* y = base + b.at;
      int c = compareKeys(x + kEntryHead, getU32(x + 8), y + kEntryHead, getU32(y + 8));
      return c < 0 || (c == 0 && a.at < b.at);
    });
    DV_ASSIGN_OR_RETURN(auto run, work_.next());
    if (last) DV_RETURN_IF_ERROR(startOffsets());
    {
      io::FdWriter raw(run.second.get());
      BufWriter w(raw, kOutBuf);
      for (size_t i = 0; i < items_.size(); ++i) {
        if (i % kCheckEvery == 0 && i > 0 && stopped(ctx_)) return ctx_.err();
        const char* e = base + items_[i].at;
        const size_t size = static_cast<size_t>(entrySize(e));
        DV_RETURN_IF_ERROR(w.write(e, size));
        if (last) DV_RETURN_IF_ERROR(offsets_->add(size));
      }
      DV_RETURN_IF_ERROR(w.flush());
    }
    DV_RETURN_IF_ERROR(closeFd(run.second, run.first));
    runs_.push_back(run.first);
    items_.clear();
    batch_.clear();
    estimate_ = 0;
    return {};
  }

  // Reads the work file `fd` from its start in large pieces into `sink`, asking the token
  // before and after every read; the number of bytes read.
  template <class Sink>
  Result<int64_t> copyFile(int fd, std::string& buf, Sink&& sink) {
    io::FdReader r(fd);
    int64_t total = 0;
    for (;;) {
      if (stopped(ctx_)) return ctx_.err();
      DV_ASSIGN_OR_RETURN(size_t k, r.read(buf.data(), buf.size()));
      if (stopped(ctx_)) return ctx_.err();
      if (k == 0) return total;
      DV_RETURN_IF_ERROR(sink(buf.data(), k));
      total += static_cast<int64_t>(k);
    }
  }

  const Context& ctx_;
  Work& work_;
  int64_t runEntries_, runBytes_;
  int fanIn_;
  int64_t maxIndex_;
  std::string key_;
  std::string batch_;        // the batch's entries, encoded
  std::vector<Item> items_;  // one per entry of the batch
  int64_t estimate_ = 0;
  std::vector<std::string> runs_;
  std::optional<OffsetFile> offsets_;
  uint64_t count_ = 0;
  int64_t d_ = 0;
};

}  // namespace

namespace test_seam {
void setMergeHook(std::function<void(size_t)> hook) { mergeHook() = std::move(hook); }
void TEST_setTokenHook(std::function<void()> hook) { tokenHook() = std::move(hook); }
}  // namespace test_seam

Result<csvdict::Info> build(const Context& parent, io::Reader* csv, const fs::Dir* folder, io::Writer* out,
                            int64_t runEntries, int64_t runBytes, int fanIn, int64_t maxIndexBytes) {
  if (csv == nullptr || folder == nullptr || out == nullptr || runEntries < 1 || runBytes < 1 || fanIn < 2 ||
      maxIndexBytes < 168) {
    return ErrInvalidArgument;
  }
  Context ctx = parent.withTimeout(std::chrono::seconds(600));
  if (ctx.done()) return ctx.err();
  Work work(*folder);
  DV_RETURN_IF_ERROR(work.create());
  Result<csvdict::Info> res = [&]() -> Result<csvdict::Info> {
    Builder b(ctx, work, runEntries, runBytes, fanIn, maxIndexBytes);
    DV_ASSIGN_OR_RETURN(Source src, Parse(ctx, csv, [&](const Record& r) { return b.add(r); }));
    DV_RETURN_IF_ERROR(b.finishRuns());
    return b.assemble(src, *out);
  }();
  Error removed = work.remove();
  if (res && removed) return removed;
  return res;
}

}  // namespace dovira::csvdict
