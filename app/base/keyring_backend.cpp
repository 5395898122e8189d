// Secret Service access through libsecret, and the in-memory backend.
// libsecret (with GLib and GIO under it) is opened by the first keychain
// call, not linked: most command-line runs never reach the keychain.
#include "app/base/keyring_backend.hpp"

#include <libsecret/secret.h>

#include <cstdlib>

#include "app/base/os/shared_library.hpp"

namespace lorvix::keyring_backend {
namespace {

// The functions called here, as libsecret and GLib declare them.
struct Api {
  // Each type is taken from the library's own header, so calls through the table are checked like
  // direct ones. decltype does not evaluate its operand, so these lines create no link-time need
  // for the functions.
  decltype(&::secret_password_lookup_sync) password_lookup_sync = nullptr;
  decltype(&::secret_password_store_sync) password_store_sync = nullptr;
  decltype(&::secret_password_clear_sync) password_clear_sync = nullptr;
  decltype(&::secret_password_free) password_free = nullptr;
  decltype(&::secret_service_get_sync) service_get_sync = nullptr;
  decltype(&::secret_collection_for_alias_sync) collection_for_alias_sync = nullptr;
  decltype(&::secret_collection_get_locked) collection_get_locked = nullptr;
  decltype(&::g_object_unref) object_unref = nullptr;
  decltype(&::g_error_free) error_free = nullptr;
};

// One name that cannot be bound ends the whole resolve with its error, so a table that is returned
// has every pointer set and callers need not test them one by one.
Result<Api, os::LoadError> resolve(const os::SharedLibrary& library) {
  Api a;
  TRY(library.bind(a.password_lookup_sync, "secret_password_lookup_sync"));
  TRY(library.bind(a.password_store_sync, "secret_password_store_sync"));
  TRY(library.bind(a.password_clear_sync, "secret_password_clear_sync"));
  TRY(library.bind(a.password_free, "secret_password_free"));
  TRY(library.bind(a.service_get_sync, "secret_service_get_sync"));
  TRY(library.bind(a.collection_for_alias_sync, "secret_collection_for_alias_sync"));
  TRY(library.bind(a.collection_get_locked, "secret_collection_get_locked"));
  // GLib's, found among the libraries libsecret pulls in.
  TRY(library.bind(a.object_unref, "g_object_unref"));
  TRY(library.bind(a.error_free, "g_error_free"));
  return a;
}

// Opened by the first call from any thread; the same answer after.
Result<const Api*> libsecret() {
  // The static is initialised once even when threads race here, and a failed open is kept too:
  // later calls return the same error text without trying again. The returned pointer leads into
  // this static, so callers must not free it.
  static const auto once = os::open_bound("libsecret-1.so.0", resolve);
  if (!once) return fail(once.error().text());
  return &once->table;
}

// For what libsecret made, which proves it loaded.
const Api& loaded() {
  // The deleters below come through here. unique_ptr calls a deleter only for a non-null pointer,
  // and such a pointer can only come from a call made through the table, so the abort marks a
  // broken invariant and not a missing library.
  auto api = libsecret();
  if (!api) std::abort();
  return **api;
}

const SecretSchema* schema() {
  // With SECRET_SCHEMA_NONE the schema name is matched along with the attributes, so changing the
  // name would hide entries stored earlier. The null attribute name ends the list. libsecret keeps
  // using the pointer during calls, hence a static.
  static const SecretSchema s = {
      "app.lorvix.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct GErrorFree {
  void operator()(GError* e) const { loaded().error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Covers both a null error and an error without a message, so callers always have some text to
// report.
std::string text_of(const ErrorPtr& e) { return e && e->message ? e->message : "unknown keychain error"; }

struct GObjectUnref {
  void operator()(void* p) const { loaded().object_unref(p); }
};

// A looked-up password has to go back through secret_password_free, which wipes the memory before
// releasing it; a plain free would not.
struct SecretFree {
  void operator()(gchar* p) const { loaded().password_free(p); }
};

std::mutex backend_mutex;
// Null until the first backend() call, and again after set_backend(nullptr); backend() reads null
// as a request to create the default.
std::shared_ptr<Backend> current;  // guarded by backend_mutex

}  // namespace

Result<std::optional<std::string>> SecretServiceBackend::get_password(std::string_view service,
                                                                      std::string_view account) {
  const Api& api = *TRY(libsecret());
  // A string_view need not end in a NUL, and libsecret takes C strings, so the arguments are
  // copied first. The copies live until the call returns.
  const std::string s(service), a(account);
  GError* raw = nullptr;
  // The attributes are a variadic list of name and value pairs closed by nullptr. The compiler
  // cannot check them, so the names must match those in schema().
  std::unique_ptr<gchar, SecretFree> secret(
      api.password_lookup_sync(schema(), nullptr, &raw, "service", s.c_str(), "account", a.c_str(), nullptr));
  // raw is filled in by the call above, so ownership can be taken only after it.
  ErrorPtr err(raw);
  if (err) return fail(text_of(err));
  // A null result means "no entry" only because the error was ruled out first; swapping the two
  // checks would report a failed lookup as a missing secret.
  if (!secret) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(secret.get())};
}

Result<void> SecretServiceBackend::set_password(std::string_view service, std::string_view account,
                                                std::string_view secret) {
  const Api& api = *TRY(libsecret());
  const std::string s(service), a(account), v(secret);
  // The label is what keychain tools display, such as "svc acct" for service "svc" and account
  // "acct". Lookups go by the attributes, not by this text.
  const std::string label = s + " " + a;
  GError* raw = nullptr;
  const gboolean ok = api.password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(),
                                              nullptr, &raw, "service", s.c_str(), "account", a.c_str(), nullptr);
  ErrorPtr err(raw);
  if (err) return fail(text_of(err));
  // Reached when the store reports false but sets no error, which must not pass for success.
  if (!ok) return fail("keychain refused to store the secret");
  return {};
}

Result<void> SecretServiceBackend::delete_password(std::string_view service, std::string_view account) {
  const Api& api = *TRY(libsecret());
  const std::string s(service), a(account);
  GError* raw = nullptr;
  // False without an error means there was nothing to remove.
  api.password_clear_sync(schema(), nullptr, &raw, "service", s.c_str(), "account", a.c_str(), nullptr);
  ErrorPtr err(raw);
  if (err) return fail(text_of(err));
  return {};
}

Result<void> SecretServiceBackend::probe() {
  const Api& api = *TRY(libsecret());
  GError* raw = nullptr;
  // SECRET_SERVICE_OPEN_SESSION makes the call also set up the session used to transfer secrets,
  // so a failure there shows up in the probe and not at the first real lookup.
  std::unique_ptr<SecretService, GObjectUnref> service(
      api.service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
  ErrorPtr err(raw);
  if (err) return fail(text_of(err));
  if (!service) return fail("no Secret Service on the session bus");
  // SECRET_COLLECTION_NONE leaves the items unloaded, since only the collection's presence and
  // lock state matter here. Declared after service, the collection is released before it.
  std::unique_ptr<SecretCollection, GObjectUnref> collection(
      api.collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
  // raw can serve twice because the first check returned on any error: it is still null here, as
  // GLib requires of an error pointer passed in.
  err.reset(raw);
  if (err) return fail(text_of(err));
  if (!collection) return fail("the Secret Service has no default collection");
  if (api.collection_get_locked(collection.get())) return fail("the default collection is locked");
  return {};
}

Result<std::optional<std::string>> MemoryBackend::get_password(std::string_view service,
                                                               std::string_view account) {
  std::lock_guard lock(mutex_);
  // The failure is tested before the map is touched, so an injected failure leaves the stored
  // entries as they were.
  if (failure_) return fail(*failure_);
  auto it = entries_.find({std::string(service), std::string(account)});
  if (it == entries_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

Result<void> MemoryBackend::set_password(std::string_view service, std::string_view account,
                                         std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (failure_) return fail(*failure_);
  entries_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

Result<void> MemoryBackend::delete_password(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (failure_) return fail(*failure_);
  // Erasing a key that is not in the map does nothing, which gives the success for a missing entry
  // that the interface promises.
  entries_.erase({std::string(service), std::string(account)});
  return {};
}

void MemoryBackend::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  // An empty optional ends the failures, and the entries stored before them can be read again.
  failure_ = std::move(error);
}

// Creates the default on demand and returns a shared copy. The lock covers only the copying, so a
// slow keychain call does not block others, and a backend replaced in the meantime lives until its
// running calls end.
std::shared_ptr<Backend> backend() {
  std::lock_guard lock(backend_mutex);
  if (!current) current = std::make_shared<SecretServiceBackend>();
  return current;
}

void set_backend(std::shared_ptr<Backend> replacement) {
  std::lock_guard lock(backend_mutex);
  current = std::move(replacement);
}

Result<std::optional<std::string>> get_password(std::string_view service, std::string_view account) {
  // The backend is fetched anew for each call, so a replacement takes effect from the next call
  // on.
  return backend()->get_password(service, account);
}

Result<void> set_password(std::string_view service, std::string_view account, std::string_view secret) {
  return backend()->set_password(service, account, secret);
}

Result<void> delete_password(std::string_view service, std::string_view account) {
  return backend()->delete_password(service, account);
}

std::string ServiceName::get() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so a later override cannot change it. An override holding
  // an empty string still counts as one; only an empty optional falls back to name_.
  return override_.value_or(name_);
}

void ServiceName::override_with(std::optional<std::string> replacement) {
  std::lock_guard lock(mutex_);
  override_ = std::move(replacement);
}

}  // namespace lorvix::keyring_backend
