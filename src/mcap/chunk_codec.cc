/*
 * Turns a chunk's records into compressed bytes and back, choosing the library by the compression
 * name. decompress sizes the output to the stated length before calling a decoder, so the helpers
 * write into a fixed buffer and treat both too much and too little data as an error. Failures go
 * through fail, which sets the text and returns false in one expression.
 */
#include "mcap/chunk_codec.h"

#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace kavo {
namespace {

// A fast level: a recorder compresses while frames keep arriving.
constexpr int kZstdLevel = 1;

bool fail(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

bool decompressZstd(std::string_view compressed, std::string* records,
                    std::string* error) {
  // The buffer cannot grow, so a frame with more data than stated comes back as a zstd error; one
  // with less passes that test and is caught by the size comparison below.
  const size_t got = ZSTD_decompress(records->data(), records->size(),
                                     compressed.data(), compressed.size());
  if (ZSTD_isError(got)) {
    return fail(error, std::string("zstd: ") + ZSTD_getErrorName(got));
  }
  if (got != records->size()) {
    return fail(error, "zstd: chunk holds fewer bytes than its stated size");
  }
  return true;
}

bool decompressLz4(std::string_view compressed, std::string* records,
                   std::string* error) {
  LZ4F_dctx* raw = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) {
    return fail(error, "lz4: cannot create a decompression context");
  }
  // Takes ownership only once creation has succeeded, and frees the context on every return below.
  std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> context(
      raw, LZ4F_freeDecompressionContext);
  size_t in_at = 0;
  size_t out_at = 0;
  while (true) {
    // Both sizes are the room available on entry and the amounts used on return, so they are set
    // again in each round.
    size_t out_size = records->size() - out_at;
    size_t in_size = compressed.size() - in_at;
    const size_t hint =
        LZ4F_decompress(context.get(), records->data() + out_at, &out_size,
                        compressed.data() + in_at, &in_size, nullptr);
    if (LZ4F_isError(hint)) {
      return fail(error, std::string("lz4: ") + LZ4F_getErrorName(hint));
    }
    in_at += in_size;
    out_at += out_size;
    if (hint == 0) break;  // the frame is complete
    // The frame is unfinished yet nothing moved, so another round would loop forever. A full
    // output means the data exceeds the stated size; otherwise the input ran out.
    if (in_size == 0 && out_size == 0) {
      return fail(error, out_at == records->size()
                             ? "lz4: chunk holds more bytes than its stated "
                               "size"
                             : "lz4: chunk data ends inside its frame");
    }
  }
  if (out_at != records->size()) {
    return fail(error, "lz4: chunk holds fewer bytes than its stated size");
  }
  return true;
}

}  // namespace

bool ChunkCodec::supports(std::string_view compression) {
  return compression.empty() || compression == "zstd" || compression == "lz4";
}

std::string ChunkCodec::compress(std::string_view compression,
                                 std::string_view records) {
  if (compression == "zstd") {
    std::string out(ZSTD_compressBound(records.size()), '\0');
    const size_t size = ZSTD_compress(out.data(), out.size(), records.data(),
                                      records.size(), kZstdLevel);
    // An error yields an empty string. Even empty records compress to a non-empty frame, so for
    // zstd and lz4 an empty result means failure.
    out.resize(ZSTD_isError(size) ? 0 : size);
    return out;
  }
  if (compression == "lz4") {
    LZ4F_preferences_t preferences{};
    preferences.frameInfo.contentSize = records.size();
    std::string out(LZ4F_compressFrameBound(records.size(), &preferences),
                    '\0');
    const size_t size = LZ4F_compressFrame(
        out.data(), out.size(), records.data(), records.size(), &preferences);
    out.resize(LZ4F_isError(size) ? 0 : size);
    return out;
  }
  return std::string(records);
}

bool ChunkCodec::decompress(std::string_view compression,
                            std::string_view compressed,
                            uint64_t uncompressed_size, std::string* records,
                            std::string* error) {
  if (!supports(compression)) {
    return fail(error,
                "unknown chunk compression '" + std::string(compression) + "'");
  }
  if (compression.empty()) {
    if (compressed.size() != uncompressed_size) {
      return fail(error, "uncompressed chunk is not its stated size");
    }
    records->assign(compressed);
    return true;
  }
  // This allocates the whole stated size before any data is decoded, so a caller must bound
  // uncompressed_size first, as McapIndexedReader::readChunk does.
  records->assign(uncompressed_size, '\0');
  return compression == "zstd" ? decompressZstd(compressed, records, error)
                               : decompressLz4(compressed, records, error);
}

uint32_t ChunkCodec::crc32(std::string_view bytes, uint32_t crc) {
  // zlib takes lengths as uInt; feed large blocks in pieces.
  while (!bytes.empty()) {
    const size_t piece = std::min<size_t>(bytes.size(), 1u << 30);
    // The result of one piece seeds the next, so splitting does not change the checksum: 2.5 GiB
    // goes in as 1, 1 and 0.5 GiB.
    crc = static_cast<uint32_t>(
        ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()),
                static_cast<uInt>(piece)));
    bytes.remove_prefix(piece);
  }
  return crc;
}

}  // namespace kavo
