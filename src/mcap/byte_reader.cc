/*
 * Decodes little-endian integers, length-prefixed bytes and maps from a borrowed block. The
 * integer reads go through little and the others end in view, and these two alone move at_. A
 * failed read clears ok_ for good and does not rewind a length already consumed.
 */
#include "mcap/byte_reader.h"

namespace kavo {

bool ByteReader::little(int width, uint64_t* value) {
  if (!ok_ || remaining() < static_cast<size_t>(width)) return ok_ = false;
  uint64_t result = 0;
  for (int i = 0; i < width; ++i) {
    // The uint8_t cast stops a negative char from sign-extending into the higher bytes. Bytes 34
    // 12 give 0x1234.
    result |= static_cast<uint64_t>(static_cast<uint8_t>(bytes_[at_ + i]))
              << (8 * i);
  }
  at_ += width;
  *value = result;
  return true;
}

bool ByteReader::u8(uint8_t* value) {
  uint64_t wide = 0;
  if (!little(1, &wide)) return false;
  *value = static_cast<uint8_t>(wide);
  return true;
}

bool ByteReader::u16(uint16_t* value) {
  uint64_t wide = 0;
  if (!little(2, &wide)) return false;
  *value = static_cast<uint16_t>(wide);
  return true;
}

bool ByteReader::u32(uint32_t* value) {
  uint64_t wide = 0;
  if (!little(4, &wide)) return false;
  *value = static_cast<uint32_t>(wide);
  return true;
}

bool ByteReader::u64(uint64_t* value) { return little(8, value); }

// The view stays valid only as long as the block given to the constructor.
bool ByteReader::view(size_t size, std::string_view* bytes) {
  if (!ok_ || remaining() < size) return ok_ = false;
  *bytes = bytes_.substr(at_, size);
  at_ += size;
  return true;
}

bool ByteReader::string(std::string* text) {
  uint32_t size = 0;
  std::string_view bytes;
  if (!u32(&size) || !view(size, &bytes)) return false;
  text->assign(bytes);
  return true;
}

bool ByteReader::longBytes(std::string* bytes) {
  uint64_t size = 0;
  std::string_view block;
  // Compared in 64 bits first, as view takes a size_t, which can be narrower.
  if (!u64(&size) || size > remaining() || !view(size, &block)) {
    return ok_ = false;
  }
  bytes->assign(block);
  return true;
}

bool ByteReader::rest(std::string* bytes) {
  std::string_view block;
  if (!view(remaining(), &block)) return false;
  bytes->assign(block);
  return true;
}

bool ByteReader::stringMap(std::map<std::string, std::string>* map) {
  uint32_t size = 0;
  std::string_view block;
  if (!u32(&size) || !view(size, &block)) return false;
  // A second reader confines the entries to the map's stated bytes, so a string cannot run into
  // what follows. Its failure has to be copied to this reader's ok_. A repeated key keeps its last
  // value.
  ByteReader entries(block);
  map->clear();
  while (entries.remaining() > 0) {
    std::string key;
    std::string value;
    if (!entries.string(&key) || !entries.string(&value)) return ok_ = false;
    (*map)[key] = std::move(value);
  }
  return true;
}

bool ByteReader::u16u64Map(std::map<uint16_t, uint64_t>* map) {
  uint32_t size = 0;
  std::string_view block;
  if (!u32(&size) || !view(size, &block)) return false;
  ByteReader entries(block);
  map->clear();
  // Each entry takes 10 bytes, so a size of 25 reads two entries and then fails.
  while (entries.remaining() > 0) {
    uint16_t key = 0;
    uint64_t value = 0;
    if (!entries.u16(&key) || !entries.u64(&value)) return ok_ = false;
    (*map)[key] = value;
  }
  return true;
}

}  // namespace kavo
