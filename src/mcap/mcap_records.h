#ifndef KAVO_MCAP_MCAP_RECORDS_H_
#define KAVO_MCAP_MCAP_RECORDS_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kavo {

// The records of the MCAP container format (major version 0) that this
// library writes and reads, as plain values. Times are nanoseconds since
// the Unix epoch; offsets are bytes from the start of the file.

// Opcodes of the records.
enum class McapOpcode : uint8_t {
  kHeader = 0x01,
  kFooter = 0x02,
  kSchema = 0x03,
  kChannel = 0x04,
  kMessage = 0x05,
  kChunk = 0x06,
  kMessageIndex = 0x07,
  kChunkIndex = 0x08,
  kAttachment = 0x09,
  kAttachmentIndex = 0x0A,
  kStatistics = 0x0B,
  kMetadata = 0x0C,
  kMetadataIndex = 0x0D,
  kSummaryOffset = 0x0E,
  kDataEnd = 0x0F,
};

// The 8 bytes at both ends of every file.
inline constexpr char kMcapMagic[] = "\x89MCAP0\r\n";
inline constexpr size_t kMcapMagicSize = 8;
// Opcode and content length in front of every record.
inline constexpr size_t kMcapRecordPrefixSize = 9;
// The footer record with its prefix: prefix + 8 + 8 + 4.
inline constexpr size_t kMcapFooterRecordSize = kMcapRecordPrefixSize + 20;

struct McapHeader {
  std::string profile;
  std::string library;
};

struct McapFooter {
  uint64_t summary_start = 0;
  uint64_t summary_offset_start = 0;
  uint32_t summary_crc = 0;
};

struct McapSchema {
  uint16_t id = 0;
  std::string name;
  std::string encoding;
  std::string data;
};

struct McapChannel {
  uint16_t id = 0;
  uint16_t schema_id = 0;
  std::string topic;
  std::string message_encoding;
  std::map<std::string, std::string> metadata;
};

struct McapMessage {
  uint16_t channel_id = 0;
  uint32_t sequence = 0;
  uint64_t log_time = 0;
  uint64_t publish_time = 0;
  std::string data;
};

struct McapChunk {
  uint64_t message_start_time = 0;
  uint64_t message_end_time = 0;
  uint64_t uncompressed_size = 0;
  uint32_t uncompressed_crc = 0;
  std::string compression;
  std::string records;  // compressed as `compression` says
};

// One Message Index record: (log time, offset in the uncompressed chunk)
// of every message of one channel in the chunk before it.
struct McapMessageIndex {
  uint16_t channel_id = 0;
  std::vector<std::pair<uint64_t, uint64_t>> entries;
};

struct McapChunkIndex {
  uint64_t message_start_time = 0;
  uint64_t message_end_time = 0;
  uint64_t chunk_start_offset = 0;
  uint64_t chunk_length = 0;  // with the record prefix
  std::map<uint16_t, uint64_t> message_index_offsets;
  uint64_t message_index_length = 0;
  std::string compression;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
};

struct McapStatistics {
  uint64_t message_count = 0;
  uint16_t schema_count = 0;
  uint32_t channel_count = 0;
  uint32_t attachment_count = 0;
  uint32_t metadata_count = 0;
  uint32_t chunk_count = 0;
  uint64_t message_start_time = 0;
  uint64_t message_end_time = 0;
  std::map<uint16_t, uint64_t> channel_message_counts;
};

struct McapMetadata {
  std::string name;
  std::map<std::string, std::string> metadata;
};

struct McapMetadataIndex {
  uint64_t offset = 0;
  uint64_t length = 0;  // with the record prefix
  std::string name;
};

struct McapSummaryOffset {
  uint8_t group_opcode = 0;
  uint64_t group_start = 0;
  uint64_t group_length = 0;
};

struct McapDataEnd {
  uint32_t data_section_crc = 0;
};

}  // namespace kavo

#endif  // KAVO_MCAP_MCAP_RECORDS_H_
