#ifndef TESTING_LINKENDPOINT_MOBILE_OPERATIONS_H_
#define TESTING_LINKENDPOINT_MOBILE_OPERATIONS_H_

// The test Mobile's native answers for its camera, artifact and transfer operations: the request
// message a link session's Link API service sends becomes the result message a Mobile returns,
// {"type":"result","payload":{"ok":true,"result":...}}, or an error payload for what it refuses.
// Usable as an Endpoint's Answerer and by a carrier inside the test's own process.

#include "testing/linkendpoint/endpoint.h"
#include "testing/linkendpoint/mobile_camera.h"
#include "testing/linkendpoint/mobile_transfers.h"

namespace linkendpoint {

// Either part may be null: its operations are then refused like any other.
Answerer MobileOperationsAnswerer(MobileCamera* camera, MobileTransfers* transfers);

}  // namespace linkendpoint

#endif  // TESTING_LINKENDPOINT_MOBILE_OPERATIONS_H_
