#ifndef COMPANION_E2EE_E2EE_PYTHON_PEER_H_
#define COMPANION_E2EE_E2EE_PYTHON_PEER_H_

// The Python target of the session protocol (testdata/e2ee_peer.py), written apart from the C++
// code with python3-cryptography, hashlib and hmac: one request in, one answer out.

#include "base/jsonrecord/tree.h"
#include "base/result.h"

namespace e2ee {

base::Result<jsonrecord::Tree> RunPythonPeer(const jsonrecord::Tree& request);

}  // namespace e2ee

#endif  // COMPANION_E2EE_E2EE_PYTHON_PEER_H_
