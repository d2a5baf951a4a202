# Runs Debian's python3-spake2 (the library the standard Magic Wormhole client uses) as the peer
# of our SPAKE2 and prints what it computed, one JSON object per line of input.
import json
import sys

import spake2
from spake2.parameters.ed25519 import ParamsEd25519 as P

g = P.group
for line in sys.stdin:
    req = json.loads(line)
    pw = bytes.fromhex(req["pw"])
    ident = bytes.fromhex(req["id"])
    out = {
        "M": P.M.to_bytes().hex(),
        "N": P.N.to_bytes().hex(),
        "S": P.S.to_bytes().hex(),
        "pw_scalar": g.scalar_to_bytes(g.password_to_scalar(pw)).hex(),
    }
    s = spake2.SPAKE2_Symmetric(pw, idSymmetric=ident)
    out["msg"] = s.start().hex()
    out["x"] = g.scalar_to_bytes(s.xy_scalar).hex()
    if req.get("peer"):
        try:
            out["key"] = s.finish(bytes.fromhex(req["peer"])).hex()
        except Exception as e:  # a refused message is a result too
            out["error"] = type(e).__name__
    print(json.dumps(out), flush=True)
