/*
 * Keeps each keychain item as a Secret Service item that is looked up by its service, account and
 * group attributes. connect() is the way in: it finds the bus, opens a session and hands the
 * service proxy to a Connection, whose search() the other operations share. They search anew on
 * each call, so no item handle outlives a call. read(), write() and remove() test the lock state
 * themselves before they go on, and Owned pointers drop their GLib references when a throw leaves
 * the scope.
 */
#include "platform/keychain/secret_service_keychain.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

namespace riduve {
namespace {

using Code = KeychainError::Code;

// The null name ends the attribute list. "accessible" is declared so that write() can store it,
// but attributesOf() leaves it out, so a search matches an item whatever its accessibility. With
// SECRET_SCHEMA_NONE the schema name takes part in matching too, so changing it would hide the
// items already stored.
const SecretSchema kSchema = {
    "app.riduve.Keychain",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"group", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"accessible", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Owns one GLib reference (or allocation) and drops it on scope exit.
template <typename T>
using Owned = std::unique_ptr<T, std::function<void(T*)>>;

// Takes over the caller's reference and adds none; a borrowed pointer needs g_object_ref first, as
// in search(). Null is accepted, so a libsecret result can be wrapped first and tested afterwards.
template <typename T>
Owned<T> ownObject(T* object) {
  return Owned<T>(object, [](T* o) {
    if (o != nullptr) g_object_unref(o);
  });
}

// Takes ownership of `error`, whose message has to be copied into `detail` before the free. A null
// `error` becomes Code::service with a text such as "search: no answer".
[[noreturn]] void failWith(GError* error, const char* what) {
  const bool locked = error != nullptr && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED;
  std::string detail = std::string(what) + ": " + (error != nullptr ? error->message : "no answer");
  if (error != nullptr) g_error_free(error);
  throw KeychainError(locked ? Code::locked : Code::service, detail);
}

Owned<GHashTable> attributesOf(const KeychainItem& item) {
  // The keys are literals and get no destroy function; the values are heap copies that the table
  // releases with g_free, so it does not depend on `item` staying alive.
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
  g_hash_table_insert(table, const_cast<char*>("service"), g_strdup(item.service.c_str()));
  g_hash_table_insert(table, const_cast<char*>("account"), g_strdup(item.account.c_str()));
  g_hash_table_insert(table, const_cast<char*>("group"), g_strdup(item.group.c_str()));
  return Owned<GHashTable>(table, [](GHashTable* t) { g_hash_table_unref(t); });
}

// Tells only whether a bus address can be found, not whether a bus answers there; a stale address
// shows up later, when connect() asks for the service.
bool sessionBusKnown() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') return true;
  // Without an address GLib looks for $XDG_RUNTIME_DIR/bus, and would
  // otherwise try to launch a bus of its own: only the socket counts.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return false;
  struct stat info {};
  // With XDG_RUNTIME_DIR=/run/user/1000 this tests /run/user/1000/bus. A plain file of that name
  // does not count, while a symlink to a socket does, as stat follows it.
  return ::stat((std::filesystem::path(runtime) / "bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

// Holds one reference to the service proxy. `service` starts as null so that connect() can create
// the object first and simply drop it when the call fails.
struct SecretServiceKeychain::Connection {
  SecretService* service = nullptr;
  ~Connection() {
    if (service != nullptr) g_object_unref(service);
  }

  // Every matching item, with secrets loaded where unlocked. Two writers
  // that both found nothing may each have created one.
  std::vector<Owned<SecretItem>> search(const KeychainItem& item) const {
    GError* error = nullptr;
    Owned<GHashTable> attributes = attributesOf(item);
    // There is no unlock flag, so locked items come back still locked and the callers decide.
    // Without SECRET_SEARCH_ALL the service would return a single match and duplicates would stay
    // unseen.
    GList* found = secret_service_search_sync(
        service, &kSchema, attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
    // The error tells failure from no match, since an empty GList is itself a null pointer.
    if (error != nullptr) failWith(error, "search");
    std::vector<Owned<SecretItem>> items;
    for (GList* at = found; at != nullptr; at = at->next) {
      // The extra reference keeps the item alive when the list below gives up its own.
      items.push_back(ownObject(static_cast<SecretItem*>(g_object_ref(at->data))));
    }
    g_list_free_full(found, g_object_unref);
    return items;
  }

  // The first matching item, or nothing.
  Owned<SecretItem> find(const KeychainItem& item) const {
    // Duplicates after the first are released with the vector. read() and write() therefore work
    // on one item, while remove() calls search() to reach all of them.
    std::vector<Owned<SecretItem>> items = search(item);
    if (items.empty()) return ownObject<SecretItem>(nullptr);
    return std::move(items.front());
  }
};

SecretServiceKeychain::SecretServiceKeychain(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

// Defined here because unique_ptr needs the complete Connection type to delete it.
SecretServiceKeychain::~SecretServiceKeychain() = default;

// `locked` is written only on success, and `reason` is emptied then.
std::unique_ptr<SecretServiceKeychain> SecretServiceKeychain::connect(std::string& reason, bool* locked) {
  if (!sessionBusKnown()) {
    reason = "no session bus";
    return nullptr;
  }
  auto connection = std::make_unique<Connection>();
  GError* error = nullptr;
  // libsecret shares one proxy per process, so the reference held here may be one of several.
  connection->service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (connection->service == nullptr) {
    reason = std::string("no Secret Service: ") + (error != nullptr ? error->message : "no answer");
    if (error != nullptr) g_error_free(error);
    return nullptr;
  }
  // Null without an error means that no collection has the default alias, hence the optional error
  // text below.
  Owned<SecretCollection> collection = ownObject(secret_collection_for_alias_sync(
      connection->service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  if (collection == nullptr) {
    reason = std::string("no default keyring") + (error != nullptr ? std::string(": ") + error->message : "");
    if (error != nullptr) g_error_free(error);
    return nullptr;
  }
  // A snapshot: the collection may be locked or unlocked later, so write() asks again.
  if (locked != nullptr) *locked = secret_collection_get_locked(collection.get());
  reason.clear();
  return std::unique_ptr<SecretServiceKeychain>(new SecretServiceKeychain(std::move(connection)));
}

std::optional<crypto::SecretBytes> SecretServiceKeychain::read(const KeychainItem& item) {
  Owned<SecretItem> found = connection_->find(item);
  if (found == nullptr) return std::nullopt;
  // Has to come before the secret is fetched: a locked item has none loaded and would be reported
  // as Code::service instead.
  if (secret_item_get_locked(found.get())) throw KeychainError(Code::locked, "item locked");
  SecretValue* value = secret_item_get_secret(found.get());
  if (value == nullptr) throw KeychainError(Code::service, "item without a secret");
  gsize length = 0;
  // The length is taken along because a secret may contain zero bytes. The bytes belong to
  // `value`, which is why it is released only after `result` is built.
  const gchar* bytes = secret_value_get(value, &length);
  crypto::SecretBytes result(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes), length));
  secret_value_unref(value);
  return result;
}

// Replaces the secret of an existing item in place. Its label and its "accessible" attribute then
// stay as they were at creation, and `accessibility` has no effect.
void SecretServiceKeychain::write(const KeychainItem& item, crypto::ByteView value,
                                  KeychainAccessibility accessibility) {
  SecretValue* secret = secret_value_new(reinterpret_cast<const gchar*>(value.data()),
                                         static_cast<gssize>(value.size()), "application/octet-stream");
  Owned<SecretValue> owned(secret, [](SecretValue* v) { secret_value_unref(v); });
  GError* error = nullptr;
  Owned<SecretItem> found = connection_->find(item);
  if (found != nullptr) {
    if (secret_item_get_locked(found.get())) throw KeychainError(Code::locked, "item locked");
    if (!secret_item_set_secret_sync(found.get(), secret, nullptr, &error)) failWith(error, "set secret");
    return;
  }
  Owned<SecretCollection> collection = ownObject(secret_collection_for_alias_sync(
      connection_->service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  if (collection == nullptr) failWith(error, "default keyring");
  // Creating in a locked collection would make the service ask the user.
  if (secret_collection_get_locked(collection.get())) throw KeychainError(Code::locked, "default keyring locked");
  Owned<GHashTable> attributes = attributesOf(item);
  // Added after attributesOf() so that only the created item carries it. The value must be a
  // g_strdup copy, as the table frees it.
  g_hash_table_insert(attributes.get(), const_cast<char*>("accessible"),
                      g_strdup(std::string(to_string(accessibility)).c_str()));
  const std::string label = item.service + " " + item.account;
  // SECRET_ITEM_CREATE_NONE does not replace an item with equal attributes, so a writer that got
  // in between leaves a duplicate.
  Owned<SecretItem> created = ownObject(secret_item_create_sync(collection.get(), &kSchema, attributes.get(),
                                                                label.c_str(), secret, SECRET_ITEM_CREATE_NONE,
                                                                nullptr, &error));
  if (created == nullptr) failWith(error, "create item");
}

// No match is not an error. Every duplicate has to go, or a later read() would find one that was
// left. A throw midway keeps the earlier deletions, and another call goes on with the rest.
void SecretServiceKeychain::remove(const KeychainItem& item) {
  for (const Owned<SecretItem>& found : connection_->search(item)) {
    if (secret_item_get_locked(found.get())) throw KeychainError(Code::locked, "item locked");
    GError* error = nullptr;
    if (!secret_item_delete_sync(found.get(), nullptr, &error)) failWith(error, "delete item");
  }
}

// Needs no lock check, since the attributes of a locked item stay readable. An item without the
// attribute gives nullopt, just like a missing item.
std::optional<std::string> SecretServiceKeychain::accessibility(const KeychainItem& item) {
  Owned<SecretItem> found = connection_->find(item);
  if (found == nullptr) return std::nullopt;
  GHashTable* attributes = secret_item_get_attributes(found.get());
  const char* value = static_cast<const char*>(g_hash_table_lookup(attributes, "accessible"));
  // Copies the text, which belongs to the table released next.
  std::optional<std::string> result = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  g_hash_table_unref(attributes);
  return result;
}

}  // namespace riduve
