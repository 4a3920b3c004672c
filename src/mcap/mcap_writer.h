#ifndef KAVO_MCAP_MCAP_WRITER_H_
#define KAVO_MCAP_MCAP_WRITER_H_

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "mcap/mcap_records.h"

namespace kavo {

struct McapWriterOptions {
  std::string profile;  // the Header's profile; empty: none
  std::string library = "kavomesh";
  // Messages go into chunks (with a Message Index per channel after each
  // chunk) unless this is false.
  bool chunked = true;
  // "zstd", "lz4" or "" (chunks stored uncompressed).
  std::string compression = "zstd";
  // A chunk is closed once its uncompressed records reach this size.
  uint64_t chunk_size = 1024 * 1024;
};

// Writes one MCAP file: the magic and Header, then schemas, channels,
// messages and metadata as they are added, and on `close` the Data End
// record, a summary section (schemas, channels, statistics, chunk indexes,
// metadata indexes), the summary offsets and the Footer. Each whole chunk
// reaches the file (is flushed) when it is closed, so a file cut short by a
// crash can be read up to its last whole chunk.
//
// Owned by one writer thread; not thread-safe.
class McapWriter {
 public:
  McapWriter() = default;
  // Closes the file if `close` was not called (errors are then lost).
  ~McapWriter();
  McapWriter(const McapWriter&) = delete;
  McapWriter& operator=(const McapWriter&) = delete;

  // Creates (or truncates) `path` and writes the magic and the Header.
  // False with `error` set when the file cannot be written or an option is
  // invalid.
  bool open(const std::string& path, const McapWriterOptions& options,
            std::string* error);

  // Schema ids and channel ids are chosen by the caller: a schema id is not
  // zero, and each id is added once, before the channels or messages that
  // use it.
  void addSchema(const McapSchema& schema);
  void addChannel(const McapChannel& channel);
  // Appends one message of a channel added before.
  void write(const McapMessage& message);
  // Writes a Metadata record (outside any chunk).
  void addMetadata(const McapMetadata& metadata);

  // Closes the open chunk, if any, now.
  void flushChunk();
  // The log time of the first message of the open chunk; false when no
  // chunk holds a message yet.
  bool openChunkStart(uint64_t* log_time) const;

  // Finishes the file as described above. False with `error` set when a
  // write failed at any point since `open`. Idempotent.
  bool close(std::string* error);

  // Bytes written to the file so far.
  uint64_t bytesWritten() const { return offset_; }
  uint64_t messagesWritten() const { return statistics_.message_count; }

 private:
  // Appends bytes of the data section to the file, updating the offset
  // and the data section CRC.
  void emit(const std::string& bytes);
  // A record of the data section that may go inside a chunk.
  void emitChunkable(const std::string& record);
  void writeSummary();

  std::FILE* file_ = nullptr;
  McapWriterOptions options_;
  bool failed_ = false;
  uint64_t offset_ = 0;
  uint32_t data_crc_ = 0;

  // The open chunk: its uncompressed records and the index of its messages.
  std::string chunk_records_;
  uint64_t chunk_start_time_ = 0;
  uint64_t chunk_end_time_ = 0;
  bool chunk_has_message_ = false;
  std::map<uint16_t, McapMessageIndex> chunk_indexes_;

  // What the summary section repeats.
  std::vector<McapSchema> schemas_;
  std::vector<McapChannel> channels_;
  std::vector<McapChunkIndex> chunk_index_records_;
  std::vector<McapMetadataIndex> metadata_indexes_;
  McapStatistics statistics_;
};

}  // namespace kavo

#endif  // KAVO_MCAP_MCAP_WRITER_H_
