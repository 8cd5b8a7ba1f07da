/*
 * Answers a query from several installed dictionaries, reading them one after another within a
 * time limit and shared byte budgets. `Lookup` registers as a reader, takes a ticket and then a
 * reading slot, and chooses and leases the versions under the catalog's lock; the reading itself
 * happens later, without that lock. Scope guards undo these steps in reverse order: leases, slot,
 * ticket, registration, token. Each dictionary is charged against what the earlier ones left, so
 * the order decides which of them is cut short.
 */
#include "dictlookup/lookup.h"

#include <atomic>
#include <set>

#include "datapack/datapack.h"

namespace dovira::dictlookup {

namespace {

// Runs its function when the scope ends.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  // A copy would run the function a second time. `makeScopeExit` can still return one by value,
  // because C++17 builds it in place.
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { f_(); }

 private:
  F f_;
};
template <class F>
ScopeExit<F> makeScopeExit(F f) {
  return ScopeExit<F>(std::move(f));
}

// Zero or less selects the normal limit in `Lookup`.
std::atomic<int64_t> lookupTimeMs{0};
std::atomic<int64_t> imageBudgetBytes{0};

// Tags are compared whole, so "en" does not match "en-US". With a target of "fr", an install from
// "en" to only "de" is refused; with no target it matches.
bool languagesMatch(const store::DictionaryInstall& in, const Query& q) {
  if (in.SourceLanguage != "und" && in.SourceLanguage != q.SourceLang) return false;
  if (q.TargetLang.empty()) return true;
  for (const auto& t : in.TargetLanguages) {
    if (t == q.TargetLang) return true;
  }
  return false;
}

struct Leased {
  store::DictionaryRegistration reg;
  std::shared_ptr<const Readers> readers;
};

// Reads one CSV dictionary into `g`; false when it contributes no group.
bool readCSV(const Context& ctx, const Readers& r, const Query& q, Group& g, int64_t& textBudget, bool& more) {
  // The failure count is compared around the call: if it moved, the answer is `ErrIO` whatever the
  // reader reported, since a failed read can look like damaged data.
  uint64_t before = r.failures ? r.failures() : 0;
  auto res = r.index->Lookup(ctx, q.Text, q.Limit);
  if (!res) {
    if (is(res.error(), csvdict::ErrKeyNotFound)) return false;
    uint64_t after = r.failures ? r.failures() : 0;
    Error code = after != before ? datapack::ErrIO
                                 : (r.formatError ? r.formatError(res.error()) : mapError(res.error()));
    g.ErrorCode = code.text();
    return true;
  }
  const int64_t attribution = static_cast<int64_t>(r.manifest.Attribution.size());
  for (auto& rec : res->Records) {
    int64_t cost = static_cast<int64_t>(rec.Word.size() + rec.Phonetic.size() + rec.Definition.size() +
                                        rec.Translation.size() + rec.Exchange.size()) +
                   attribution;
    // The first record that does not fit ends the list, even if a later one is smaller. A 100-byte
    // record with a 20-byte attribution costs 124. The group is still returned when no record
    // fits, so that `More` is seen.
    if (textBudget < cost + kRecordOverhead) {
      g.More = true;
      more = true;
      break;
    }
    textBudget -= cost + kRecordOverhead;
    g.Records.push_back(std::move(rec));
  }
  if (res->More) {
    g.More = true;
    more = true;
  }
  return true;
}

// Reads one MDX or StarDict dictionary into `g`; false when it contributes no group.
bool readDefinitions(const Context& ctx, const Readers& r, const Query& q, Group& g, int64_t& textBudget,
                     int64_t& imageBudget, int64_t& htmlBudget, bool& more) {
  uint64_t before = r.failures ? r.failures() : 0;
  auto res = lookupDefinitions(ctx, r, htmlBudget, q);
  if (!res) {
    uint64_t after = r.failures ? r.failures() : 0;
    Error code = after != before ? datapack::ErrIO
                                 : (r.formatError ? r.formatError(res.error()) : mapError(res.error()));
    g.ErrorCode = code.text();
    return true;
  }
  // An empty list with `more` set still makes a group, so the caller learns that something was
  // left out.
  if (res->list.empty() && !res->more) return false;
  g.More = res->more;
  const int64_t attribution = static_cast<int64_t>(r.manifest.Attribution.size());
  for (auto& d : res->list) {
    // Images have their own budget below, and the HTML budget is handed to `lookupDefinitions`;
    // neither is charged here.
    int64_t cost = static_cast<int64_t>(d.Headword.size() + d.Document.Text.size()) + attribution;
    for (const auto& rel : d.Document.Related) cost += static_cast<int64_t>(rel.size());
    if (textBudget < cost) {
      g.More = true;
      break;
    }
    textBudget -= cost;
    std::vector<dictsanitize::Image> kept;
    for (auto& img : d.Document.Images) {
      int64_t size = static_cast<int64_t>(img.DataBase64.size());
      // Only this image is dropped, and the loop goes on: with 100 left, sizes 120 and 60 drop the
      // first, keep the second and leave 40. The HTML is emptied because it could still point to
      // the dropped image; the text stays.
      if (imageBudget < size) {
        d.Document.HTML.clear();
        d.Document.Truncated = true;
        g.More = true;
        continue;
      }
      imageBudget -= size;
      kept.push_back(std::move(img));
    }
    d.Document.Images = std::move(kept);
    g.Definitions.push_back(std::move(d));
  }
  if (g.More) more = true;
  return true;
}

}  // namespace

namespace test_seam {
void setLookupTime(std::chrono::milliseconds t) { lookupTimeMs.store(t.count()); }
void setImageBudget(int64_t bytes) { imageBudgetBytes.store(bytes); }
}  // namespace test_seam

bool Admission::tryTicket() {
  std::lock_guard<std::mutex> g(mu_);
  if (admitted_ >= tickets_) return false;
  ++admitted_;
  return true;
}

// Call once for each successful `tryTicket`. Nothing is notified, as no one waits for a ticket.
void Admission::releaseTicket() {
  std::lock_guard<std::mutex> g(mu_);
  --admitted_;
}

Error Admission::acquireSlot(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!waitUntil(ctx, lock, cv_, [&] { return reading_ < slots_; })) return ctx.err();
  ++reading_;
  return {};
}

void Admission::releaseSlot() {
  {
    std::lock_guard<std::mutex> g(mu_);
    --reading_;
  }
  // One freed slot can admit only one waiter.
  cv_.notify_one();
}

Result<LookupAnswer> Lookup(const Context& ctx, Catalog& catalog, const Query& q) {
  // 1. The lookup's own token: 2 s, also ended by the manager's token.
  int64_t ms = lookupTimeMs.load();
  Context lctx = ctx.withTimeout(ms > 0 ? std::chrono::milliseconds(ms)
                                        : std::chrono::duration_cast<std::chrono::milliseconds>(kLookupTime))
                     .withCancel();
  // The callback holds its own copy of the token, so it does not refer to this stack frame.
  Context::Registration managerEnd = catalog.token().onDone([lctx] { lctx.cancel(); });
  auto endToken = makeScopeExit([&] {
    managerEnd.reset();
    lctx.cancel();
  });

  // 2. Registered as a reader unless the manager is closing.
  {
    std::lock_guard<std::mutex> g(catalog.mu());
    if (catalog.token().done()) return datapack::ErrUnavailable;
    if (Error e = catalog.addReaderLocked()) return e;
  }
  auto reader = makeScopeExit([&] { catalog.doneReader(); });

  // 3. A ticket, or busy at once.
  if (!catalog.tryTicket()) return datapack::ErrBusy;
  auto ticket = makeScopeExit([&] { catalog.releaseTicket(); });

  // 4. A reading slot within the token.
  if (Error e = catalog.acquireSlot(lctx)) return mapError(e);
  // Holding a ticket while waiting here bounds the queue: with 20 tickets and 4 slots, at most 16
  // lookups wait.
  auto slot = makeScopeExit([&] { catalog.releaseSlot(); });

  // 5.-8. Choose the dictionaries and lease their versions.
  LookupAnswer answer;
  std::vector<Leased> leases;
  std::vector<std::shared_ptr<const Readers>> held;
  auto giveBack = [&] {
    catalog.release(held);
    held.clear();
    leases.clear();
  };
  // Recorded instead of returned at once, because leases may already be held and giving them back
  // takes the lock held below.
  Error refused;
  {
    std::lock_guard<std::mutex> g(catalog.mu());
    auto regs = catalog.registrationsLocked(lctx);
    if (!regs) return mapError(regs.error());
    std::set<std::string> requested(q.IDs.begin(), q.IDs.end());
    std::set<std::string> seen;
    for (auto& reg : *regs) {
      if (!requested.empty() && requested.count(reg.ID) == 0) continue;
      seen.insert(reg.ID);
      bool usable = reg.Enabled && reg.Active && reg.Active->Availability == "available" &&
                    !catalog.uninstallingLocked(reg.ID);
      if (!usable) {
        // An unusable dictionary refuses the lookup only when it was asked for by id; otherwise it
        // is passed over.
        if (requested.count(reg.ID) != 0) {
          refused = datapack::ErrReimportRequired;
          break;
        }
        continue;
      }
      if (!languagesMatch(*reg.Active, q)) continue;
      // Checked after the filters, so only a usable, matching dictionary sets `more`. The loop
      // goes on so that later requested ids are still marked as seen and checked.
      if (static_cast<int>(leases.size()) >= kDictionariesPerLookup) {
        answer.more = true;
        continue;
      }
      auto readers = catalog.leaseLocked(reg.Active->ID);
      // A version that cannot be leased is skipped and does not use up one of the five places.
      if (!readers) continue;
      held.push_back(readers);
      leases.push_back({std::move(reg), std::move(readers)});
    }
    for (const auto& id : requested) {
      if (!refused && seen.count(id) == 0) refused = datapack::ErrNotFound;
    }
  }
  // 12. Leases go back first on every way out from here (the release takes the lock).
  auto leasesBack = makeScopeExit(giveBack);
  if (refused) return refused;

  // 9. Collection within the shared budgets.
  int64_t textBudget = kTextBudget, htmlBudget = kHTMLBudget;
  int64_t imageBudget = imageBudgetBytes.load() > 0 ? imageBudgetBytes.load() : kImageBudget;
  for (const auto& l : leases) {
    // An ended token fails the whole lookup and discards the groups read so far. The check after
    // the loop does the same for a token that ends during the last read.
    if (Error e = lctx.err()) return mapError(e);
    const Readers& r = *l.readers;
    Group g;
    g.Registration = l.reg;
    g.Manifest = r.manifest;
    bool emit = false;
    if (r.format == "ecdict-csv") {
      if (r.index) emit = readCSV(lctx, r, q, g, textBudget, answer.more);
    } else if (r.format == "mdx" || r.format == "stardict") {
      emit = readDefinitions(lctx, r, q, g, textBudget, imageBudget, htmlBudget, answer.more);
    }
    if (emit) answer.groups.push_back(std::move(g));
  }
  // 10.
  if (Error e = lctx.err()) return mapError(e);
  return answer;
}

}  // namespace dovira::dictlookup
