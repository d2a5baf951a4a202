#ifndef COMPANION_E2EE_CMD_TW_LINK_OWNER_OWNER_TEST_CLIENT_H_
#define COMPANION_E2EE_CMD_TW_LINK_OWNER_OWNER_TEST_CLIENT_H_

#include <string>
#include <string_view>

#include "base/result.h"

namespace twlink {

// A client of the owner socket as the short commands are: dials through dialAgentIPCAt, writes
// `bytes` and reads until the owner closes. With `end_after`, it also ends its side of the
// stream after writing.
base::Result<std::string> exchangeWithOwner(const std::string& path, std::string_view bytes,
                                            bool end_after = false);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_OWNER_OWNER_TEST_CLIENT_H_
