/*
 * Encodes values by appending to bytes_, lowest byte first, with each length written ahead of its
 * content.
 */
#include "mcap/byte_writer.h"

namespace kavo {

void ByteWriter::little(uint64_t value, int width) {
  for (int i = 0; i < width; ++i) {
    bytes_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

void ByteWriter::string(std::string_view text) {
  u32(static_cast<uint32_t>(text.size()));
  bytes_.append(text);
}

void ByteWriter::longBytes(std::string_view bytes) {
  u64(bytes.size());
  bytes_.append(bytes);
}

void ByteWriter::stringMap(const std::map<std::string, std::string>& map) {
  // The byte length is known only after the entries are written, so a zero holds its place until
  // patchU32. One entry a=bc gives 4 + 1 + 4 + 2 = 11.
  const size_t at = bytes_.size();
  u32(0);
  for (const auto& [key, value] : map) {
    string(key);
    string(value);
  }
  patchU32(at, static_cast<uint32_t>(bytes_.size() - at - 4));
}

void ByteWriter::u16u64Map(const std::map<uint16_t, uint64_t>& map) {
  // Each entry is 2 + 8 bytes.
  u32(static_cast<uint32_t>(map.size() * 10));
  for (const auto& [key, value] : map) {
    u16(key);
    u64(value);
  }
}

void ByteWriter::patchU32(size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes_[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

}  // namespace kavo
