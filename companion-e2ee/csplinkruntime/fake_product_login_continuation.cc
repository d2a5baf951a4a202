/*
 * Adds one to an atomic count at each Close, repeated closes included.
 */
#include "companion-e2ee/csplinkruntime/fake_product_login_continuation.h"

namespace csplinkruntime {

void FakeProductLoginContinuation::Close() { closes_.fetch_add(1); }

}  // namespace csplinkruntime
