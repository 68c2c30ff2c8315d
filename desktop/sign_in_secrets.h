// The sign-in file's token values in the platform's protected storage: the
// secret store seen as the sign-in package's TokenSecrets.
//
//   auto store = auth::NewStore(path, {.secrets = SignInSecrets(secrets)});
//
// Each call is bounded by kSecretLookupLimit (lookups, which may wait for
// the user at the keyring's unlock prompt) or
// kSecretStoreTimeout (changes, which may wait for the user to unlock the
// keyring). A failure makes the sign-in file store keep its tokens in
// memory for the rest of the process.
#ifndef VARNOC_DESKTOP_SIGN_IN_SECRETS_H_
#define VARNOC_DESKTOP_SIGN_IN_SECRETS_H_

#include <memory>

#include "desktop/internal/auth/store.h"
#include "desktop/secret_store.h"

namespace desktop {

// Null for a null store: the sign-in then keeps its tokens in memory.
std::shared_ptr<auth::TokenSecrets> SignInSecrets(std::shared_ptr<SecretStore> secrets);

}  // namespace desktop

#endif  // VARNOC_DESKTOP_SIGN_IN_SECRETS_H_
