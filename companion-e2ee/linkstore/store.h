#ifndef COMPANION_E2EE_LINKSTORE_STORE_H_
#define COMPANION_E2EE_LINKSTORE_STORE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/jsonrecord/record.h"
#include "base/result.h"
#include "base/timestamp.h"
#include "companion-e2ee/linkstore/key_derivation.h"
#include "streaming-worker/continuous/wall_clock.h"

// Saved sessions: a descriptor link's descriptor and password, stored together under a passphrase
// in one file per session of an owner-only directory, so that an operator reconnects later without
// handling either again. The session commands and the connection routine's saved-session source
// use it; the default directory is data/sessions below the package root.
namespace linkstore {

using base::Timestamp;
inline constexpr jsonrecord::TextForm<Timestamp> kTimestampForm{&base::FormatTimestamp,
                                                                &base::ParseTimestamp};

inline const base::Error& ErrInvalid = base::Sentinel("invalid saved session");
inline const base::Error& ErrNotFound = base::Sentinel("saved session not found");
inline const base::Error& ErrUnsafePath = base::Sentinel("unsafe saved-session path");
inline const base::Error& ErrUnsupportedVersion =
    base::Sentinel("unsupported saved-session version");
// A wrong passphrase and every damage the cipher sees are one error, so that a reader cannot tell
// which it met.
inline const base::Error& ErrPassphraseOrCorrupt =
    base::Sentinel("invalid passphrase or corrupt saved session");

inline constexpr size_t kMaxDescriptorBytes = 262144;
inline constexpr size_t kMaxPasswordBytes = 4096;
inline constexpr size_t kMaxFileBytes = 1048576;

// What List shows of a session without deriving its key.
struct Metadata {
  std::string id;
  std::string label;
  std::string endpoint_type;
  Timestamp created_at;
  Timestamp updated_at;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("id", &Metadata::id),
      jsonrecord::Member("label", &Metadata::label, jsonrecord::kOmitEmpty),
      jsonrecord::Member("endpoint_type", &Metadata::endpoint_type),
      jsonrecord::Member("created_at", &Metadata::created_at, kTimestampForm),
      jsonrecord::Member("updated_at", &Metadata::updated_at, kTimestampForm),
  };
};

struct SavedSession {
  Metadata metadata;
  base::SecureBytes descriptor;
  base::SecureBytes password;
};

// The check that an id names a file of the store: 1 to 64 of A-Z, a-z, 0-9, "_" and "-".
bool ValidID(std::string_view id);

// The store directory as Open found it. Every operation first checks that the directory is still
// that one (device and inode) and still owner-only, so a directory swapped underneath is refused
// rather than written into. The store holds no lock: each save replaces its file by one rename.
class Store {
 public:
  // Creates the directory if needed (tightening it to 0700) and checks that it is owner-only.
  static base::Result<std::unique_ptr<Store>> Open(std::string_view path);
  // The same with the clock that dates saves and the key derivation, for tests.
  static base::Result<std::unique_ptr<Store>> OpenForTesting(std::string_view path,
                                                             continuous::WallClock& clock,
                                                             KeyDerivation& kdf);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Writes or replaces one session; returns the metadata as stored. A failed save leaves the
  // previous file of that id as it was.
  base::Result<Metadata> Save(base::ByteSpan passphrase, const SavedSession& session);
  base::Result<SavedSession> Load(std::string_view id, base::ByteSpan passphrase);
  // Newest first; never reads more than the envelopes.
  base::Result<std::vector<Metadata>> List();
  base::Status Delete(std::string_view id);

  const std::string& Root() const { return root_; }

 private:
  Store(std::string root, dev_t dev, ino_t ino, continuous::WallClock& clock, KeyDerivation& kdf)
      : root_(std::move(root)), dev_(dev), ino_(ino), clock_(clock), kdf_(kdf) {}
  static base::Result<std::unique_ptr<Store>> open(std::string_view path,
                                                   continuous::WallClock& clock,
                                                   KeyDerivation& kdf);
  base::Status checkRoot() const;
  // The file of a valid id, inspected without following a link: a regular file, or why not.
  struct SessionFile {
    std::string path;
    struct stat st;
  };
  base::Result<SessionFile> inspect(std::string_view id) const;
  base::Result<std::string> readFile(std::string_view id) const;
  base::Result<Metadata> metadataOf(std::string_view id) const;
  base::Status atomicWrite(const std::string& name, std::string_view bytes) const;
  base::Status syncRoot() const;

  const std::string root_;
  const dev_t dev_;
  const ino_t ino_;
  continuous::WallClock& clock_;
  KeyDerivation& kdf_;
};

}  // namespace linkstore

#endif  // COMPANION_E2EE_LINKSTORE_STORE_H_
