#ifndef STREAM_TOOLS_INTERNAL_FILEAPI_MOUNTS_H_
#define STREAM_TOOLS_INTERNAL_FILEAPI_MOUNTS_H_

#include <string>
#include <vector>

#include "base/jsonrecord/record.h"
#include "stream-tools/internal/fileapi/share.h"

// The records of the native mounts of the peer's shares, which only this computer's explorer
// asks for.
namespace fileapi {

// The arguments of "webdavNativeMount": the granted share, the volume's name, "ro" or "rw", and
// the user's confirmation of a writable mount. A client writes every member.
struct MountArgs {
  std::string share, name, mode;
  bool confirmed = false;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("share", &MountArgs::share),
      jsonrecord::Member("name", &MountArgs::name),
      jsonrecord::Member("mode", &MountArgs::mode),
      jsonrecord::Member("confirmed", &MountArgs::confirmed),
  };
};

// The public view of one native mount.
struct nativeMountState {
  std::string id;
  std::string share;
  std::string name;
  std::string state;
  std::string mode;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("id", &nativeMountState::id),
      jsonrecord::Member("share", &nativeMountState::share),
      jsonrecord::Member("name", &nativeMountState::name),
      jsonrecord::Member("state", &nativeMountState::state),
      jsonrecord::Member("mode", &nativeMountState::mode),
  };
};

// The result of "webdavNativeStatus": the mounts there are.
struct NativeStatusResult {
  std::vector<nativeMountState> mounts;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("mounts", &NativeStatusResult::mounts)};
};

// The result of "webdavNativeInfo": whether this computer mounts at all, the shares the peer
// granted and the mounts there are.
struct NativeInfoResult {
  bool supported = false;
  std::vector<Share> shares;
  std::vector<nativeMountState> mounts;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("supported", &NativeInfoResult::supported),
      jsonrecord::Member("shares", &NativeInfoResult::shares),
      jsonrecord::Member("mounts", &NativeInfoResult::mounts),
  };
};

}  // namespace fileapi

#endif  // STREAM_TOOLS_INTERNAL_FILEAPI_MOUNTS_H_
