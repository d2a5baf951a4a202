#ifndef STREAM_TOOLS_INTERNAL_FILEAPI_TRANSFER_H_
#define STREAM_TOOLS_INTERNAL_FILEAPI_TRANSFER_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/jsonrecord/record.h"

// The records of a transfer between the two sides: a selection offered on one side, the offers
// each side sees, and the paste that fetches the other side's selection.
namespace fileapi {

// The arguments of "select": the paths offered to the peer.
struct SelectArgs {
  std::vector<std::string> paths;
  static constexpr jsonrecord::Members kMembers{jsonrecord::Member("paths", &SelectArgs::paths)};
};

// The arguments of "paste": the folder the peer's selection goes to and, for a paste of one item
// or a reviewed one, what the paste takes of it. A client writes the folder and what it sets.
struct PasteArgs {
  std::string item;
  std::string name;
  std::string directory;
  std::map<std::string, std::string> names;
  std::vector<std::string> skip_paths;
  std::optional<int64_t> expected_bytes;
  std::string expected_manifest_sha256;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("item", &PasteArgs::item, jsonrecord::kOmitEmpty),
      jsonrecord::Member("name", &PasteArgs::name, jsonrecord::kOmitEmpty),
      jsonrecord::Member("directory", &PasteArgs::directory),
      jsonrecord::Member("names", &PasteArgs::names, jsonrecord::kOmitEmpty),
      jsonrecord::Member("skipPaths", &PasteArgs::skip_paths, jsonrecord::kOmitEmpty),
      jsonrecord::Member("expectedBytes", &PasteArgs::expected_bytes, jsonrecord::kOmitEmpty),
      jsonrecord::Member("expectedManifestSha256", &PasteArgs::expected_manifest_sha256,
                         jsonrecord::kOmitEmpty),
  };
};

// The result of "offers": each side's selection as it stands. The service writes its offers
// whole; a client reads of an offer what it needs (OfferId).
template <typename Offer>
struct Offers {
  std::optional<Offer> local;
  bool local_available = false;
  std::optional<Offer> remote;
  bool remote_available = false;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("local", &Offers::local),
      jsonrecord::Member("localAvailable", &Offers::local_available),
      jsonrecord::Member("remote", &Offers::remote),
      jsonrecord::Member("remoteAvailable", &Offers::remote_available),
  };
};

// Of an offer, what names it: the result of "select" and the offers' entries as a client that
// waits for its selection to arrive reads them.
struct OfferId {
  std::string id;
  static constexpr jsonrecord::Members kMembers{jsonrecord::Member("id", &OfferId::id)};
};

// The arguments of "wormholeSend" (the paths sent) and "wormholeReceive" (the code and the folder
// that receives), and whether the verifier is compared before any data moves. A client writes
// what its call needs and the verification always.
struct wormholeRequest {
  std::vector<std::string> paths;
  std::string directory;
  std::string code;
  bool verify = false;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("paths", &wormholeRequest::paths, jsonrecord::kOmitEmpty),
      jsonrecord::Member("directory", &wormholeRequest::directory, jsonrecord::kOmitEmpty),
      jsonrecord::Member("code", &wormholeRequest::code, jsonrecord::kOmitEmpty),
      jsonrecord::Member("verify", &wormholeRequest::verify),
  };
};

// The result of "wormholeSend" and "wormholeReceive": the job that runs the transfer, and which
// way it goes ("send" or "receive").
struct WormholeStarted {
  std::string transport = "wormhole";
  std::string job;
  std::string direction;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("transport", &WormholeStarted::transport),
      jsonrecord::Member("job", &WormholeStarted::job),
      jsonrecord::Member("direction", &WormholeStarted::direction),
  };
};

// The arguments of a selection from one share the peer granted.
struct GrantedSelectArgs {
  std::string share;
  std::vector<std::string> paths;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("share", &GrantedSelectArgs::share),
      jsonrecord::Member("paths", &GrantedSelectArgs::paths),
  };
};

// The arguments of a paste into a folder of one share the peer granted.
struct GrantedPasteArgs {
  std::string share;
  std::string path;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("share", &GrantedPasteArgs::share),
      jsonrecord::Member("path", &GrantedPasteArgs::path),
  };
};

}  // namespace fileapi

#endif  // STREAM_TOOLS_INTERNAL_FILEAPI_TRANSFER_H_
