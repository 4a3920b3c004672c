#ifndef KAVO_MCAP_BYTE_READER_H_
#define KAVO_MCAP_BYTE_READER_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace kavo {

// Reads MCAP's serialized types from a byte block it does not own, the
// mirror of ByteWriter. Every read checks the bytes left: once one runs
// past the end, it and every later read fail (return false) and `ok` is
// false, so a record can be decoded with a chain of reads and one check.
// Not thread-safe.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  bool u8(uint8_t* value);
  bool u16(uint16_t* value);
  bool u32(uint32_t* value);
  bool u64(uint64_t* value);
  bool string(std::string* text);
  bool longBytes(std::string* bytes);
  // Every byte left.
  bool rest(std::string* bytes);
  bool stringMap(std::map<std::string, std::string>* map);
  bool u16u64Map(std::map<uint16_t, uint64_t>* map);
  // `size` bytes as a view into the block.
  bool view(size_t size, std::string_view* bytes);

  bool ok() const { return ok_; }
  size_t remaining() const { return bytes_.size() - at_; }
  size_t position() const { return at_; }

 private:
  bool little(int width, uint64_t* value);

  std::string_view bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace kavo

#endif  // KAVO_MCAP_BYTE_READER_H_
