/*
 * Opens a dictionary manager from the runtime's context, root, store and clock and wraps it in a
 * part that owns it, so closing the part closes the manager, while `manager()` lends a plain
 * pointer that must not outlive the part.
 */
#include "service/dictionary_part.h"

#include "service/runtime.h"
#include "version.h"

namespace dovira::service {
namespace {

class ManagerPart final : public DictionaryPart {
 public:
  explicit ManagerPart(std::unique_ptr<dictinstall::Manager> m) : m_(std::move(m)) {}
  Error close() override { return m_->Close(); }
  dictinstall::Manager* manager() override { return m_.get(); }

 private:
  std::unique_ptr<dictinstall::Manager> m_;
};

}  // namespace

std::unique_ptr<DictionaryPart> DictionaryPartOf(std::unique_ptr<dictinstall::Manager> m) {
  return std::make_unique<ManagerPart>(std::move(m));
}

Result<std::unique_ptr<DictionaryPart>> OpenDictionaryPart(Runtime& r) {
  auto m = dictinstall::Manager::Open(r.context(), r.root(), &r.store(), DOVIRA_VERSION_STRING, {}, &r.clock());
  if (!m) return m.error();
  return DictionaryPartOf(std::move(*m));
}

}  // namespace dovira::service
