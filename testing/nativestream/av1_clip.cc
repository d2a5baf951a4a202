/*
 * Turns raw I420 frames into AV1 by writing them as a Y4M file, running aomenc on it and splitting
 * the resulting IVF file into temporal units. The codec configuration record is then built from
 * the sequence header in the first unit, with dav1d parsing that header. Failures come back as
 * error results, and the helpers for IVF and the configuration record also work on data from
 * elsewhere.
 */
#include "testing/nativestream/av1_clip.h"

#include <dav1d/dav1d.h>

#include <fstream>
#include <iterator>

#include "testing/nativestream/child_process.h"

namespace nativestream {
namespace {

constexpr int kObuSequenceHeader = 1;

uint32_t Le32(const uint8_t* p) {
  // The top byte is widened first, because shifting a promoted int by 24 would overflow for values
  // from 0x80. The bytes 10 27 00 00 (hex) give 10000.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool WriteFile(const std::string& path, base::ByteSpan bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::optional<base::Bytes> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Only a file that cannot be opened gives nothing; an empty one gives empty bytes, which
  // ReadIvfFrames then refuses.
  if (!in) return std::nullopt;
  return base::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Finds the whole sequence header OBU (header, size field and payload) in a temporal unit.
std::optional<base::ByteSpan> SequenceHeaderObu(base::ByteSpan unit) {
  size_t pos = 0;
  while (pos < unit.size()) {
    size_t start = pos;
    uint8_t header = unit[pos++];
    // A header byte of 0x0A gives type 1, a sequence header, with the size flag 0x02 set and no
    // extension byte.
    int type = (header >> 3) & 0x0F;
    bool extension = header & 0x04;
    bool hasSize = header & 0x02;
    if (extension) ++pos;
    // Without a size field the end of this OBU, and so the start of the next, cannot be found.
    if (!hasSize) return std::nullopt;
    uint64_t size = 0;
    for (int i = 0; i < 8 && pos < unit.size(); ++i) {
      uint8_t b = unit[pos++];
      // LEB128: seven bits per byte, lowest first, until a byte has its top bit clear. The bytes
      // 0x96 0x01 give 22 + (1 << 7) = 150.
      size |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) break;
    }
    if (pos + size > unit.size()) return std::nullopt;
    pos += size;
    // The span starts at the header byte, since the configuration record needs the OBU whole.
    // Others are stepped over, such as a temporal delimiter 0x12 0x00 of type 2 and size 0.
    if (type == kObuSequenceHeader) return unit.subspan(start, pos - start);
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::vector<base::Bytes>> ReadIvfFrames(base::ByteSpan ivf) {
  if (ivf.size() < 32 || base::AsText(ivf.first(4)) != "DKIF") return base::Fail("not an IVF file");
  // The header states its own length in bytes 6 and 7, so frames are found even if it is longer
  // than 32 bytes.
  size_t headerSize = ivf[6] | ivf[7] << 8;
  std::vector<base::Bytes> frames;
  size_t pos = headerSize;
  // Each frame has a 12-byte header: a 4-byte size, then an 8-byte timestamp that is skipped.
  // Fewer than 12 bytes left over end the loop without an error.
  while (pos + 12 <= ivf.size()) {
    uint32_t size = Le32(ivf.data() + pos);
    pos += 12;
    if (pos + size > ivf.size()) return base::Fail("IVF frame cut short");
    frames.emplace_back(ivf.begin() + pos, ivf.begin() + pos + size);
    pos += size;
  }
  return frames;
}

base::Result<base::Bytes> Av1ConfigFor(base::ByteSpan temporalUnit) {
  std::optional<base::ByteSpan> obu = SequenceHeaderObu(temporalUnit);
  if (!obu) return base::Fail("no sequence header in the temporal unit");
  Dav1dSequenceHeader seq{};
  if (dav1d_parse_sequence_header(&seq, obu->data(), obu->size()) < 0) {
    return base::Fail("sequence header does not parse");
  }
  const auto& op = seq.operating_points[0];
  // Packs the level into the 5-bit index the record uses: level 4.1 gives (4 - 2) * 4 + 1 = 9.
  int level = (op.major_level - 2) * 4 + op.minor_level;
  // 0x81 is the marker bit with version 1. In the third byte hbd is 0, 1 or 2 for 8, 10 or 12
  // bits, so 8-bit 4:2:0 at tier 0 sets only the two subsampling bits, 0x0C, plus the chroma
  // position.
  base::Bytes config = {
      0x81, static_cast<uint8_t>(seq.profile << 5 | (level & 0x1F)),
      static_cast<uint8_t>(op.tier << 7 | (seq.hbd > 0) << 6 | (seq.hbd == 2) << 5 |
                           (seq.layout == DAV1D_PIXEL_LAYOUT_I400) << 4 | seq.ss_hor << 3 |
                           seq.ss_ver << 2 | (seq.chr & 3)),
      0x00};
  base::Append(config, *obu);
  return config;
}

base::Result<Av1Clip> EncodeAv1(const std::vector<base::Bytes>& i420Frames, int width, int height,
                                const std::string& workDir) {
  std::string y4m = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) +
                    " F30:1 Ip A1:1 C420jpeg\n";
  base::Bytes input(y4m.begin(), y4m.end());
  for (const auto& frame : i420Frames) {
    base::Append(input, base::AsBytes("FRAME\n"));
    base::Append(input, frame);
  }
  // The names are fixed, so encodes that run at the same time need separate work directories.
  const std::string in = workDir + "/clip.y4m", out = workDir + "/clip.ivf";
  if (!WriteFile(in, input)) return base::Fail("cannot write the encoder input");

  // With no lag the encoder holds no frames back for lookahead. Key frames may lie up to 600
  // frames apart, so later units need not carry a sequence header.
  ChildOptions options;
  options.argv = {"/usr/bin/aomenc",
                  "--rt",
                  "--cpu-used=10",
                  "--threads=2",
                  "--lag-in-frames=0",
                  "--end-usage=q",
                  "--cq-level=20",
                  "--kf-max-dist=600",
                  "--limit=" + std::to_string(i420Frames.size()),
                  "--ivf",
                  "-q",
                  "-o",
                  out,
                  in};
  options.env = EnvironmentWith({});
  options.pipeStdin = false;
  auto encoder = ChildProcess::Start(options);
  if (!encoder) return base::Fail("aomenc did not start: " + encoder.error().Message());
  int status = (*encoder)->Wait(std::chrono::minutes(5));
  if (status != 0) return base::Fail("aomenc failed: " + (*encoder)->Stderr());

  std::optional<base::Bytes> ivf = ReadFile(out);
  if (!ivf) return base::Fail("aomenc wrote nothing");
  TW_ASSIGN_OR_RETURN(std::vector<base::Bytes> units, ReadIvfFrames(*ivf));
  // Keeps unit i matched to input frame i, which callers could not tell from the units themselves.
  if (units.size() != i420Frames.size()) return base::Fail("aomenc wrote a different frame count");
  Av1Clip clip;
  clip.width = width;
  clip.height = height;
  // Read from the first unit, where the sequence starts, and before the units are moved into the
  // clip.
  TW_ASSIGN_OR_RETURN(clip.av1c, Av1ConfigFor(units.front()));
  clip.temporalUnits = std::move(units);
  return clip;
}

}  // namespace nativestream
