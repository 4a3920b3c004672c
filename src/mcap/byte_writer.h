#ifndef KAVO_MCAP_BYTE_WRITER_H_
#define KAVO_MCAP_BYTE_WRITER_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace kavo {

// Appends MCAP's serialized types to a byte string: little-endian
// integers, strings and byte blocks with a uint32 (or uint64) length in
// front, maps with their byte length in front. A plain value; not
// thread-safe.
class ByteWriter {
 public:
  void u8(uint8_t value) { bytes_.push_back(static_cast<char>(value)); }
  void u16(uint16_t value) { little(value, 2); }
  void u32(uint32_t value) { little(value, 4); }
  void u64(uint64_t value) { little(value, 8); }
  // A uint32 byte length, then the bytes.
  void string(std::string_view text);
  // A uint64 byte length, then the bytes.
  void longBytes(std::string_view bytes);
  // The bytes with no length.
  void raw(std::string_view bytes) { bytes_.append(bytes); }
  void stringMap(const std::map<std::string, std::string>& map);
  void u16u64Map(const std::map<uint16_t, uint64_t>& map);

  // Overwrites 4 bytes at `at` (already written) with `value`.
  void patchU32(size_t at, uint32_t value);

  const std::string& bytes() const { return bytes_; }
  std::string take() { return std::move(bytes_); }
  size_t size() const { return bytes_.size(); }

 private:
  void little(uint64_t value, int width);

  std::string bytes_;
};

}  // namespace kavo

#endif  // KAVO_MCAP_BYTE_WRITER_H_
