#ifndef KAVO_MCAP_MCAP_READER_H_
#define KAVO_MCAP_MCAP_READER_H_

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mcap/mcap_records.h"

namespace kavo {

// Reads an MCAP file from front to back and hands out its messages in file
// order, one chunk in memory at a time. Schemas, channels and metadata are
// collected as they are met; the summary section (statistics, chunk
// indexes) once the messages are done.
//
// A damaged or cut file is read up to the last record that is whole and
// sound: a chunk is checked (decompressed, CRC) before any of its messages
// is handed out, so a file cut by a crash yields every message of its whole
// chunks. `next` then returns false and `error` says what stopped it.
//
// Borrows the stream, which must outlive it. Not thread-safe.
class McapReader {
 public:
  // A chunk whose records would exceed this many bytes is refused.
  static constexpr uint64_t kDefaultMaxChunkBytes = 1ull << 30;

  explicit McapReader(std::istream& input,
                      uint64_t max_chunk_bytes = kDefaultMaxChunkBytes);

  // Reads the magic and the Header. False with `error` set when the input
  // is not an MCAP file.
  bool open();

  // The next message; false after the last one or at the first record that
  // cannot be read. Requires: `open` returned true.
  bool next(McapMessage* message);

  const McapHeader& header() const { return header_; }
  const std::map<uint16_t, McapSchema>& schemas() const { return schemas_; }
  const std::map<uint16_t, McapChannel>& channels() const { return channels_; }
  const std::vector<McapMetadata>& metadata() const { return metadata_; }
  // From the summary section: known once `next` returned false.
  const std::optional<McapStatistics>& statistics() const {
    return statistics_;
  }
  const std::vector<McapChunkIndex>& chunkIndexes() const {
    return chunk_indexes_;
  }
  uint64_t chunksRead() const { return chunks_read_; }

  // True once the Footer and the closing magic were read and every CRC
  // that the file states matched.
  bool complete() const { return complete_; }
  // Why reading stopped early; empty while it has not or when complete.
  const std::string& error() const { return error_; }

 private:
  enum class Section { kData, kSummary, kDone };

  bool fail(const std::string& text);
  // Reads the next record of the file. False at the end of the input (with
  // an error: a file ends with its magic, not between records).
  bool readRecord(uint8_t* opcode, std::string* content);
  bool readBytes(uint64_t size, std::string* bytes);
  // Handles one record outside chunks; sets `message` and `has_message`
  // for a Message record. False when reading must stop.
  bool handleRecord(uint8_t opcode, const std::string& content,
                    McapMessage* message, bool* has_message);
  bool handleSummaryRecord(uint8_t opcode, const std::string& content);
  bool loadChunk(const std::string& content);
  // The next message of the loaded chunk, storing its schemas and channels.
  bool nextInChunk(McapMessage* message, bool* has_message);
  bool finish(const std::string& footer_content);
  void keepSchema(const McapSchema& schema);
  void keepChannel(const McapChannel& channel);

  std::istream& input_;
  const uint64_t max_chunk_bytes_;
  uint64_t size_ = 0;
  uint64_t offset_ = 0;
  Section section_ = Section::kData;
  uint32_t data_crc_ = 0;
  uint32_t summary_crc_ = 0;

  std::string chunk_records_;
  size_t chunk_at_ = 0;

  McapHeader header_;
  std::map<uint16_t, McapSchema> schemas_;
  std::map<uint16_t, McapChannel> channels_;
  std::vector<McapMetadata> metadata_;
  std::optional<McapStatistics> statistics_;
  std::vector<McapChunkIndex> chunk_indexes_;
  uint64_t chunks_read_ = 0;
  bool complete_ = false;
  std::string error_;
};

}  // namespace kavo

#endif  // KAVO_MCAP_MCAP_READER_H_
