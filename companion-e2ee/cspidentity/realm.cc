#include "companion-e2ee/cspidentity/realm.h"

#include "companion-e2ee/cspidentity/identity_text.h"

namespace cspidentity {

base::Status Realm::Validate() const {
  if (!validIdentityText(text_, 1, 128)) return base::Fail(ErrRealmRejected);
  return base::Ok();
}

}  // namespace cspidentity
