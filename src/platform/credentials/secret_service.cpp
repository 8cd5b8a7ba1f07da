// The Secret Service backend. Only this folder includes libsecret.
#include <libsecret/secret.h>

#include <mutex>

#include "platform/credentials/credentials.h"

namespace dovira::credentials {

namespace {

constexpr const char* kNameAttribute = "name";

Error checkName(std::string_view name) {
  // D-Bus strings must be UTF-8; GLib refuses (with a critical warning) anything else.
  if (name.empty() || name.size() > kMaxNameBytes || name.find('\0') != std::string_view::npos ||
      !g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
    return ErrInvalidArgument;
  }
  return {};
}

// No session bus, or nothing on it that provides the Secret Service, means the system has no
// credential store; every other failure is a failure of the store.
bool unsupported(const GError* err) {
  if (err->domain != G_DBUS_ERROR) return false;
  switch (err->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    default:
      return false;
  }
}

// Takes ownership of `err`. Messages of libsecret and D-Bus name the operation, never a value.
Error fromGError(GError* err) {
  Error out = unsupported(err) ? ErrUnsupported
                               : wrapText(std::string("credentials: ") + err->message, ErrFailed);
  g_error_free(err);
  return out;
}

// Sees whether a Secret Service prompt was dismissed during one call. libsecret carries on after
// a dismissed prompt as though it had been answered (asked to create the default keyring, it
// then fails on the keyring that was never made), so the dismissal is read off the bus: the
// prompt's Completed signal with its "dismissed" flag set. The signal reaches this thread's own
// context, which runs only when asked, after the call.
class PromptWatch {
 public:
  PromptWatch() : context_(g_main_context_new()) {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return;
    g_main_context_push_thread_default(context_);
    id_ = g_dbus_connection_signal_subscribe(bus_, nullptr, "org.freedesktop.Secret.Prompt", "Completed", nullptr,
                                             nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &PromptWatch::completed, &dismissed_,
                                             nullptr);
    g_main_context_pop_thread_default(context_);
  }
  ~PromptWatch() {
    if (id_ != 0) g_dbus_connection_signal_unsubscribe(bus_, id_);
    drain();
    if (bus_) g_object_unref(bus_);
    g_main_context_unref(context_);
  }
  PromptWatch(const PromptWatch&) = delete;
  PromptWatch& operator=(const PromptWatch&) = delete;

  // The service sends Completed before it answers the call that follows the prompt, so once the
  // call has returned, the signal is already waiting in the context.
  bool dismissed() {
    drain();
    return dismissed_;
  }

 private:
  void drain() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }

  static void completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer dismissed) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(bv)"))) return;
    gboolean d = FALSE;
    g_variant_get_child(params, 0, "b", &d);
    if (d) *static_cast<bool*>(dismissed) = true;
  }

  GMainContext* context_;
  GDBusConnection* bus_ = nullptr;
  guint id_ = 0;
  bool dismissed_ = false;
};

class SecretServiceStore final : public Store {
 public:
  explicit SecretServiceStore(std::string applicationID) : applicationID_(std::move(applicationID)) {
    schema_ = secret_schema_new(applicationID_.c_str(), SECRET_SCHEMA_NONE, kNameAttribute,
                                SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  }
  ~SecretServiceStore() override { secret_schema_unref(schema_); }

  Error Delete(std::string_view name) override {
    DV_RETURN_IF_ERROR(checkName(name));
    std::lock_guard lock(mu_);
    DV_RETURN_IF_ERROR(checkBus());
    std::string n(name);
    GError* err = nullptr;
    gboolean removed =
        secret_password_clear_sync(schema_, nullptr, &err, kNameAttribute, n.c_str(), nullptr);
    if (err) return fromGError(err);
    return removed ? Error() : ErrNotFound;
  }

  Result<SecretBytes> Get(std::string_view name) override {
    DV_RETURN_IF_ERROR(checkName(name));
    std::lock_guard lock(mu_);
    DV_RETURN_IF_ERROR(checkBus());
    std::string n(name);
    GError* err = nullptr;
    SecretValue* value =
        secret_password_lookup_binary_sync(schema_, nullptr, &err, kNameAttribute, n.c_str(), nullptr);
    if (err) {
      if (value) secret_value_unref(value);
      return fromGError(err);
    }
    if (!value) return ErrNotFound;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    SecretBytes out(std::string_view(bytes, length));
    secret_value_unref(value);  // libsecret clears its secure memory on release
    return out;
  }

  Error Set(std::string_view name, std::string_view value) override {
    DV_RETURN_IF_ERROR(checkName(name));
    if (value.size() > kMaxValueBytes) return ErrInvalidArgument;
    std::lock_guard lock(mu_);
    DV_RETURN_IF_ERROR(checkBus());
    std::string n(name);
    std::string label = applicationID_ + " " + n;
    // secret_value_new copies the bytes into libsecret's non-pageable memory.
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()),
                                           "application/octet-stream");
    GError* err = nullptr;
    // Storing into a default keyring that does not exist yet (or is locked) has the desktop ask
    // the user to create (or unlock) it.
    PromptWatch prompts;
    gboolean ok = secret_password_store_binary_sync(schema_, SECRET_COLLECTION_DEFAULT,
                                                    label.c_str(), secret, nullptr, &err,
                                                    kNameAttribute, n.c_str(), nullptr);
    secret_value_unref(secret);
    if ((err || !ok) && prompts.dismissed()) {
      if (err) g_error_free(err);
      return ErrPromptDismissed;
    }
    if (err) return fromGError(err);
    return ok ? Error() : ErrFailed;
  }

 private:
  // Without a session bus GLib's errors are of the I/O domain and cannot be told apart from a
  // broken store, so the bus is reached once on its own first.
  Error checkBus() {
    if (busChecked_) return {};
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
      if (err) g_error_free(err);
      return ErrUnsupported;
    }
    g_object_unref(bus);
    busChecked_ = true;
    return {};
  }

  std::mutex mu_;
  std::string applicationID_;
  SecretSchema* schema_ = nullptr;
  bool busChecked_ = false;
};

}  // namespace

std::shared_ptr<Store> NewSecretServiceStore(std::string applicationID) {
  return std::make_shared<SecretServiceStore>(std::move(applicationID));
}

}  // namespace dovira::credentials
