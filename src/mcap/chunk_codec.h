#ifndef KAVO_MCAP_CHUNK_CODEC_H_
#define KAVO_MCAP_CHUNK_CODEC_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace kavo {

// Compresses and decompresses the records of an MCAP chunk with the
// algorithms the format names: "zstd" (a Zstandard frame), "lz4" (an LZ4
// frame) or "" (stored as is). Stateless; safe from any thread.
class ChunkCodec {
 public:
  // Whether `compression` is one of the three names above.
  static bool supports(std::string_view compression);

  // `records` compressed with `compression`, which must be supported.
  static std::string compress(std::string_view compression,
                              std::string_view records);

  // Decompresses `compressed` into `records`, which must come out exactly
  // `uncompressed_size` bytes long. False with `error` set for an unknown
  // algorithm, damaged data or a size that does not match.
  static bool decompress(std::string_view compression,
                         std::string_view compressed,
                         uint64_t uncompressed_size, std::string* records,
                         std::string* error);

  // The CRC-32 (zlib's, as the format uses) of `bytes`, continuing `crc`.
  static uint32_t crc32(std::string_view bytes, uint32_t crc = 0);
};

}  // namespace kavo

#endif  // KAVO_MCAP_CHUNK_CODEC_H_
