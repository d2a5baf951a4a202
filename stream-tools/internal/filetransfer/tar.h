#ifndef STREAM_TOOLS_INTERNAL_FILETRANSFER_TAR_H_
#define STREAM_TOOLS_INTERNAL_FILETRANSFER_TAR_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/io.h"
#include "base/result.h"
#include "stream-tools/internal/filetransfer/tar_header.h"

namespace filetransfer {

// Our own small tar codec: 512-byte ustar headers and blocks with PAX extended headers. It exists
// because transfers carry a PAX record of their own ("TW.metadata") in every entry, which the
// general archive libraries can neither write nor hand back.

inline const base::Error& ErrTarHeader = base::Sentinel("invalid tar header");
inline const base::Error& ErrTarHeaderTooLong = base::Sentinel("tar extended header too long");
inline const base::Error& ErrTarWriteTooLong = base::Sentinel("write too long");
inline const base::Error& ErrTarMissedData = base::Sentinel("missed writing entry data");

inline constexpr size_t kTarBlock = 512;
// An extended header or long name longer than this is refused before it is read.
inline constexpr int64_t kMaxTarSpecialSize = 1 << 20;

// Writes a stream in which every entry has a PAX extended header (the records of TarHeader::pax,
// plus path, size, mtime and atime where ustar cannot hold them exactly), ending with the two
// zero blocks and nothing after them.
class TarWriter {
 public:
  explicit TarWriter(base::Writer& out) : out_(out) {}
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Starts an entry; the previous entry's data must be complete.
  base::Status WriteHeader(const TarHeader& header);
  // Data of the current entry, at most its size in all.
  base::Status Write(base::ByteSpan data);
  // Ends the last entry and writes the end-of-archive marker.
  base::Status Close();

 private:
  base::Status Emit(base::ByteSpan bytes);
  base::Status FinishEntry();

  base::Writer& out_;
  int64_t remaining_ = 0;
  int64_t padding_ = 0;
  bool closed_ = false;
};

// Reads a stream entry by entry. Local PAX headers and GNU long names are folded into the entry
// they precede; other entry types are handed to the caller as they are. The reading stops at the
// end-of-archive marker and never reads past it. A stream that ends without the marker fails with
// base::ErrUnexpectedEOF, as does one cut inside a header or data.
class TarReader {
 public:
  explicit TarReader(base::Reader& in) : in_(in) {}
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next entry, or null at the end of the archive.
  base::Result<std::optional<TarHeader>> Next();
  // The current entry's data; base::ErrEOF at its end.
  base::IoResult Read(base::MutableByteSpan out);

 private:
  base::Status ReadBlock(uint8_t* block, bool end_allowed, bool* ended);
  base::Status Skip(int64_t count);
  base::Result<std::string> ReadSpecial(int64_t size);

  base::Reader& in_;
  int64_t remaining_ = 0;
  int64_t padding_ = 0;
  bool done_ = false;
  std::optional<base::Error> failed_;
};

}  // namespace filetransfer

#endif  // STREAM_TOOLS_INTERNAL_FILETRANSFER_TAR_H_
