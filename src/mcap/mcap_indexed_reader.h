#ifndef KAVO_MCAP_MCAP_INDEXED_READER_H_
#define KAVO_MCAP_MCAP_INDEXED_READER_H_

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mcap/mcap_records.h"

namespace kavo {

// Reads an MCAP file the way a seeking reader does: the Footer at the end,
// the summary section it points to, then each chunk through its Chunk Index
// and each message through the Message Index records after its chunk.
// Every pointer is checked against what it points at (record type, length,
// channel, log time), so reading a file both ways tells whether its
// indexes are right.
//
// Borrows the stream, which must outlive it. Not thread-safe.
class McapIndexedReader {
 public:
  explicit McapIndexedReader(std::istream& input,
                             uint64_t max_chunk_bytes = 1ull << 30);

  // Reads the Footer and the summary section and checks the summary's CRC.
  // False with `error` set when the file has no summary or it is damaged.
  bool readSummary();

  // Every message the indexes point to, ordered by log time (messages with
  // the same log time in file order). Requires: `readSummary` returned
  // true. False with `error` set at the first index that does not match
  // the file.
  bool readMessages(std::vector<McapMessage>* messages);

  // The Metadata record an index of the summary points to.
  bool readMetadata(const McapMetadataIndex& index, McapMetadata* metadata);

  const std::map<uint16_t, McapSchema>& schemas() const { return schemas_; }
  const std::map<uint16_t, McapChannel>& channels() const { return channels_; }
  const std::optional<McapStatistics>& statistics() const {
    return statistics_;
  }
  const std::vector<McapChunkIndex>& chunkIndexes() const {
    return chunk_indexes_;
  }
  const std::vector<McapMetadataIndex>& metadataIndexes() const {
    return metadata_indexes_;
  }
  const std::vector<McapSummaryOffset>& summaryOffsets() const {
    return summary_offsets_;
  }
  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& text);
  // The `length` bytes at `offset`; false when they are not in the file.
  bool readAt(uint64_t offset, uint64_t length, std::string* bytes);
  // The record at `offset`: false unless it is whole and has `opcode`.
  bool recordAt(uint64_t offset, McapOpcode opcode, std::string* content,
                uint64_t* record_length);
  bool readSummaryRecord(uint8_t opcode, const std::string& content);
  bool readChunk(const McapChunkIndex& index,
                 std::vector<std::pair<uint64_t, McapMessage>>* found);

  std::istream& input_;
  const uint64_t max_chunk_bytes_;
  uint64_t size_ = 0;

  std::map<uint16_t, McapSchema> schemas_;
  std::map<uint16_t, McapChannel> channels_;
  std::optional<McapStatistics> statistics_;
  std::vector<McapChunkIndex> chunk_indexes_;
  std::vector<McapMetadataIndex> metadata_indexes_;
  std::vector<McapSummaryOffset> summary_offsets_;
  std::string error_;
};

}  // namespace kavo

#endif  // KAVO_MCAP_MCAP_INDEXED_READER_H_
