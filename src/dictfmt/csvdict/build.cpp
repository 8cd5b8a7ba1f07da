#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <queue>

#include <unistd.h>

#include "dictfmt/csvdict/internal.h"

namespace dovira::csvdict {

using namespace internal;

namespace {

constexpr size_t kBatchOverhead = 128;

std::function<void(size_t)>& mergeHook() {
  static std::function<void(size_t)> hook;
  return hook;
}

// Feeds everything written into a SHA-256.
class HashWriter final : public io::Writer {
 public:
  Error write(const void* p, size_t n) override {
    h.update(std::string_view(static_cast<const char*>(p), n));
    return {};
  }
  Sha256 h;
};

// Copies `r` to `w` in 64 KiB pieces, asking the token before and after every read.
Error copyContext(const Context& ctx, io::Writer& w, io::Reader& r) {
  std::string buf(kBufSize, '\0');
  for (;;) {
    if (ctx.done()) return ctx.err();
    DV_ASSIGN_OR_RETURN(size_t k, r.read(buf.data(), buf.size()));
    if (ctx.done()) return ctx.err();
    if (k == 0) return ctx.err();
    DV_RETURN_IF_ERROR(w.write(buf.data(), k));
  }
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

// The merge heap holds run indexes; each run's current entry lives in `heads`, so heap moves
// shuffle small integers rather than entries.
struct MergeOrder {
  const std::vector<Entry>* heads;
  // std::priority_queue keeps the greatest on top; invert for a min-heap.
  bool operator()(size_t a, size_t b) const { return less((*heads)[b], (*heads)[a]); }
};

Error merge(const Context& ctx, Work& work, const std::vector<std::string>& runs, io::Writer& out) {
  std::vector<fs::UniqueFd> fds;
  std::vector<std::unique_ptr<io::FdReader>> raws;
  std::vector<std::unique_ptr<BufReader>> readers;
  std::vector<Entry> heads(runs.size());
  std::priority_queue<size_t, std::vector<size_t>, MergeOrder> heap(MergeOrder{&heads});
  for (size_t i = 0; i < runs.size(); ++i) {
    if (ctx.done()) return ctx.err();
    DV_ASSIGN_OR_RETURN(fs::UniqueFd fd, work.open(runs[i]));
    raws.push_back(std::make_unique<io::FdReader>(fd.get()));
    fds.push_back(std::move(fd));
    readers.push_back(std::make_unique<BufReader>(*raws.back()));
    DV_ASSIGN_OR_RETURN(auto first, readEntry(*readers.back()));
    if (!first) return io::ErrUnexpectedEOF;  // a run is never empty
    heads[i] = std::move(*first);
    heap.push(i);
  }
  std::optional<BufWriter> own;
  auto* given = dynamic_cast<BufWriter*>(&out);
  BufWriter* w = given;
  if (given == nullptr || given->capacity() < kBufSize) w = &own.emplace(out);
  while (!heap.empty()) {
    if (ctx.done()) return ctx.err();
    size_t top = heap.top();
    heap.pop();
    DV_RETURN_IF_ERROR(writeEntry(*w, heads[top]));
    DV_ASSIGN_OR_RETURN(auto nextRow, readEntry(*readers[top]));
    if (nextRow) {
      heads[top] = std::move(*nextRow);
      heap.push(top);
    }
  }
  return w->flush();
}

class Builder {
 public:
  Builder(const Context& ctx, Work& work, int64_t runEntries, int64_t runBytes, int fanIn, int64_t maxIndex)
      : ctx_(ctx), work_(work), runEntries_(runEntries), runBytes_(runBytes), fanIn_(fanIn), maxIndex_(maxIndex) {}

  Error add(const Record& rec) {
    Entry e;
    e.key = lookupKey(rec.Word);
    if (e.key.empty() || e.key.size() > kMaxKey) return ErrLimit;
    e.ordinal = ++count_;
    e.record = rec;
    int64_t size = e.size();
    d_ += size;
    if (d_ + 8 * static_cast<int64_t>(count_) + 168 > maxIndex_) return ErrLimit;
    if (!batch_.empty() && (static_cast<int64_t>(batch_.size()) >= runEntries_ ||
                            estimate_ + size + static_cast<int64_t>(kBatchOverhead) > runBytes_)) {
      DV_RETURN_IF_ERROR(writeRun());
    }
    estimate_ += size + static_cast<int64_t>(kBatchOverhead);
    batch_.push_back(std::move(e));
    return {};
  }

  Error writeRun() {
    if (ctx_.done()) return ctx_.err();
    // Sorted through an index: entries are large to move.
    std::vector<uint32_t> order(batch_.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return less(batch_[a], batch_[b]); });
    DV_ASSIGN_OR_RETURN(auto run, work_.next());
    {
      io::FdWriter raw(run.second.get());
      BufWriter w(raw);
      for (uint32_t i : order) {
        if (ctx_.done()) return ctx_.err();
        DV_RETURN_IF_ERROR(writeEntry(w, batch_[i]));
      }
      DV_RETURN_IF_ERROR(w.flush());
    }
    DV_RETURN_IF_ERROR(closeFd(run.second, run.first));
    runs_.push_back(run.first);
    batch_.clear();
    estimate_ = 0;
    return {};
  }

  Error finishRuns() {
    if (!batch_.empty()) DV_RETURN_IF_ERROR(writeRun());
    while (runs_.size() >= 2) {
      if (mergeHook()) mergeHook()(runs_.size());
      std::vector<std::string> next;
      for (size_t i = 0; i < runs_.size(); i += static_cast<size_t>(fanIn_)) {
        std::vector<std::string> group(runs_.begin() + static_cast<long>(i),
                                       runs_.begin() + static_cast<long>(std::min(runs_.size(), i + fanIn_)));
        DV_ASSIGN_OR_RETURN(auto out, work_.next());
        {
          io::FdWriter raw(out.second.get());
          DV_RETURN_IF_ERROR(merge(ctx_, work_, group, raw));
        }
        DV_RETURN_IF_ERROR(closeFd(out.second, out.first));
        for (const auto& g : group) DV_RETURN_IF_ERROR(work_.unlink(g));
        next.push_back(out.first);
      }
      runs_ = std::move(next);
    }
    return {};
  }

  Result<csvdict::Info> assemble(const Source& src, io::Writer& out) {
    DV_ASSIGN_OR_RETURN(auto offsets, work_.next());
    int64_t running = 0;
    {
      io::FdWriter raw(offsets.second.get());
      BufWriter w(raw);
      if (!runs_.empty()) {
        DV_ASSIGN_OR_RETURN(fs::UniqueFd fd, work_.open(runs_[0]));
        io::FdReader rr(fd.get());
        BufReader r(rr);
        for (uint64_t i = 0; i < count_; ++i) {
          if (ctx_.done()) return ctx_.err();
          char b[8];
          putU64(b, static_cast<uint64_t>(running));
          DV_RETURN_IF_ERROR(w.write(b, 8));
          DV_ASSIGN_OR_RETURN(auto e, readEntry(r));
          if (!e) return io::ErrUnexpectedEOF;
          running += e->size();
        }
      }
      if (running != d_) return ErrInvalidIndex;
      char b[8];
      putU64(b, static_cast<uint64_t>(running));
      DV_RETURN_IF_ERROR(w.write(b, 8));
      DV_RETURN_IF_ERROR(w.flush());
    }
    fs::UniqueFd runFd;
    if (!runs_.empty()) {
      DV_ASSIGN_OR_RETURN(runFd, work_.open(runs_[0]));
    }
    HashWriter body;
    {
      io::FdReader r(offsets.second.get());
      DV_RETURN_IF_ERROR(copyContext(ctx_, body, r));
    }
    if (runFd.valid()) {
      io::FdReader r(runFd.get());
      DV_RETURN_IF_ERROR(copyContext(ctx_, body, r));
    }
    csvdict::Info info;
    info.Source = src;
    info.IndexVersion = info.ParserVersion = info.NormalizationVersion = 1;
    info.IndexBytes = 168 + 8 * static_cast<int64_t>(count_) + d_;
    if (ctx_.done()) return ctx_.err();
    std::string header = makeHeader(body.h.finish(), d_, info);
    DV_RETURN_IF_ERROR(out.write(header.data(), header.size()));
    {
      io::FdReader r(offsets.second.get());
      DV_RETURN_IF_ERROR(copyContext(ctx_, out, r));
    }
    if (runFd.valid()) {
      io::FdReader r(runFd.get());
      DV_RETURN_IF_ERROR(copyContext(ctx_, out, r));
    }
    if (ctx_.done()) return ctx_.err();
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
  const Context& ctx_;
  Work& work_;
  int64_t runEntries_, runBytes_;
  int fanIn_;
  int64_t maxIndex_;
  std::vector<Entry> batch_;
  int64_t estimate_ = 0;
  std::vector<std::string> runs_;
  uint64_t count_ = 0;
  int64_t d_ = 0;
};

}  // namespace

namespace test_seam {
void setMergeHook(std::function<void(size_t)> hook) { mergeHook() = std::move(hook); }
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
