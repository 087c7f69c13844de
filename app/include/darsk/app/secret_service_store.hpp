// The credential store on the freedesktop Secret Service (the desktop keyring), through libsecret.
// One item per account in the default collection, with the schema "ai.darsk.drive" and the
// attributes "service" and "user". Only the Secret Service over D-Bus is used: when it cannot be
// reached the operations fail with NoStorageAccess; there is never a fallback to a plain file.
//
// Thread safety: the store may be used from any thread; calls are carried out one at a time.
#pragma once

#include <memory>

#include "darsk/app/credential_store.hpp"

namespace darsk::app {

std::shared_ptr<CredentialStore> make_secret_service_store();

}  // namespace darsk::app
