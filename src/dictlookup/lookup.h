// The cross-dictionary lookup: admission (tickets and reading slots), the choice of the
// enabled dictionaries that serve the query's languages in the user's order, leases on their
// loaded versions, reading each within the lookup's shared byte budgets, and giving every lease
// back on every way out.
//
// The dictionaries come from a `Catalog` (the install manager): its lock, registrations,
// uninstall marks and leases. Any number of threads may call `Lookup` at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "datapack/manifest.h"
#include "dictfmt/csvdict/csvdict.h"
#include "dictlookup/reading.h"
#include "store/dictionaries.h"

namespace dovira::dictlookup {

inline constexpr int kTickets = 20;           // admitted lookups
inline constexpr int kSlots = 4;              // lookups reading at once
inline constexpr int kDictionariesPerLookup = 5;
inline constexpr int64_t kTextBudget = 8 * kMiB;
inline constexpr int64_t kImageBudget = 8 * kMiB;
inline constexpr int64_t kHTMLBudget = 8 * kMiB;
inline constexpr int64_t kRecordOverhead = 4;
inline constexpr std::chrono::seconds kLookupTime{2};

// Bounds the lookups: at most `tickets` admitted (refused beyond, never queued) and at most
// `slots` reading, the others waiting until a slot frees or their token ends.
class Admission {
 public:
  explicit Admission(int tickets = kTickets, int slots = kSlots) : tickets_(tickets), slots_(slots) {}
  bool tryTicket();
  void releaseTicket();
  // The token's error when it ends before a slot is free.
  Error acquireSlot(const Context& ctx);
  void releaseSlot();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int tickets_, slots_;
  int admitted_ = 0, reading_ = 0;
};

// One dictionary's answer.
struct Group {
  store::DictionaryRegistration Registration;
  datapack::Manifest Manifest;
  std::vector<Definition> Definitions;
  std::vector<csvdict::Record> Records;
  bool More = false;
  std::string ErrorCode;  // a "dict." code when reading this dictionary failed
};

struct LookupAnswer {
  std::vector<Group> groups;
  bool more = false;
};

// What the lookup needs of the install manager.
class Catalog {
 public:
  virtual ~Catalog() = default;
  // The manager's own token; its end ends every running lookup.
  virtual const Context& token() const = 0;
  // Admission: a ticket without waiting, a reading slot within the token's time.
  virtual bool tryTicket() = 0;
  virtual void releaseTicket() = 0;
  virtual Error acquireSlot(const Context& ctx) = 0;
  virtual void releaseSlot() = 0;
  // The manager's lock; the *Locked calls below are made with it held.
  virtual std::mutex& mu() = 0;
  // Registers one running lookup (the manager's close waits for it); an error when closing.
  virtual Error addReaderLocked() = 0;
  // Ends the registration; called without the lock.
  virtual void doneReader() = 0;
  // Every registration, by sort rank then id, each with its active install.
  virtual Result<std::vector<store::DictionaryRegistration>> registrationsLocked(const Context& ctx) = 0;
  virtual bool uninstallingLocked(const std::string& dictionaryId) = 0;
  // Leases the loaded version of an install; null when it is not loaded or retired.
  virtual std::shared_ptr<const Readers> leaseLocked(const std::string& installId) = 0;
  // Takes the lock and gives the leases back; a retired version left unleased is closed.
  virtual void release(const std::vector<std::shared_ptr<const Readers>>& leases) = 0;
};

namespace test_seam {
// The time limit of every later lookup (zero: the normal 2 s).
void setLookupTime(std::chrono::milliseconds t);
// The image budget of every later lookup (zero: the normal 8 MiB).
void setImageBudget(int64_t bytes);
}  // namespace test_seam

// Looks the query up in at most five usable dictionaries. A failure of one dictionary is its
// group's ErrorCode; the errors of the lookup are "dict." codes.
Result<LookupAnswer> Lookup(const Context& ctx, Catalog& catalog, const Query& q);

}  // namespace dovira::dictlookup
