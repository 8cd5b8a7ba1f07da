// The runtime's dictionaries: the install manager opened at start-up, and the backend the
// `Dictionary` object calls, a thin layer over the manager that shows the file dialog, runs the
// cross-dictionary lookup over the manager's loaded versions and turns the manager's records
// into the page's.
#pragma once

#include <memory>

#include "base/result.h"
#include "dictinstall/manager.h"
#include "dictlookup/lookup.h"
#include "service/dictionary_service.h"
#include "service/runtime.h"

namespace dovira::service {

// Opens the manager over the runtime's data directory, store and clock (no trusted signing
// keys); its failure is the start's, through `dictError`.
Result<std::unique_ptr<DictionaryPart>> OpenDictionaries(Runtime& r);

// The lookup's view of the manager: its lock, admission gates, registrations and leases.
std::unique_ptr<dictlookup::Catalog> managerCatalog(dictinstall::Manager& m);

// The backend over an open manager (both must outlive it).
std::unique_ptr<DictionaryBackend> installedDictionary(Runtime& r, dictinstall::Manager& m);

// The manager behind the runtime's dictionary part; null for any other part.
dictinstall::Manager* managerOf(DictionaryPart& part);

DictJob dictJob(const store::DictionaryJob& j);
DictionaryInfo dictionaryInfo(const dictinstall::Installed& d);

}  // namespace dovira::service
