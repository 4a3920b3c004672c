/*
 * Writes an MCAP file front to back through a C file handle. After `open`, schemas, channels and
 * messages go through `emitChunkable`, which emits them directly or gathers them in
 * `chunk_records_` until `flushChunk` writes a Chunk with its Message Index records. `offset_` and
 * `data_crc_` follow the bytes sent through `emit`, and the indexes and Data End are built from
 * them. `close` flushes the last chunk, then writes Data End, the summary and the Footer. Write
 * errors are collected in `failed_`, which decides what `close` returns.
 */
#include "mcap/mcap_writer.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "mcap/byte_writer.h"
#include "mcap/chunk_codec.h"
#include "mcap/mcap_record_codec.h"

namespace kavo {
namespace {

// Records of one summary group, with where the group starts.
struct SummaryGroup {
  // The start is not a field: `writeSummary` works it out from the size of the groups placed
  // before.
  McapOpcode opcode;
  std::string bytes;
};

}  // namespace

// Finishes a file the caller left open. A write error found here is dropped, so callers who need
// the result call `close` themselves.
McapWriter::~McapWriter() {
  std::string ignored;
  close(&ignored);
}

bool McapWriter::open(const std::string& path, const McapWriterOptions& options,
                      std::string* error) {
  if (!ChunkCodec::supports(options.compression)) {
    *error =
        "unknown compression '" + options.compression + "' (zstd, lz4 or none)";
    return false;
  }
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  options_ = options;
  emit(std::string(kMcapMagic, kMcapMagicSize));
  emit(McapRecordCodec::encode(McapHeader{options.profile, options.library}));
  return true;
}

void McapWriter::emit(const std::string& bytes) {
  if (file_ == nullptr || bytes.empty()) return;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    failed_ = true;
  }
  offset_ += bytes.size();
  data_crc_ = ChunkCodec::crc32(bytes, data_crc_);
}

void McapWriter::emitChunkable(const std::string& record) {
  if (!options_.chunked) {
    emit(record);
    return;
  }
  chunk_records_ += record;
  // Tested after appending, so a chunk may pass `chunk_size`: with a limit of 100, two 60-byte
  // records make a 120-byte chunk.
  if (chunk_records_.size() >= options_.chunk_size) flushChunk();
}

void McapWriter::addSchema(const McapSchema& schema) {
  schemas_.push_back(schema);
  ++statistics_.schema_count;
  emitChunkable(McapRecordCodec::encode(schema));
}

void McapWriter::addChannel(const McapChannel& channel) {
  channels_.push_back(channel);
  ++statistics_.channel_count;
  statistics_.channel_message_counts[channel.id] = 0;
  emitChunkable(McapRecordCodec::encode(channel));
}

void McapWriter::write(const McapMessage& message) {
  McapStatistics& s = statistics_;
  // Log times may arrive in any order, so minimum and maximum are tracked apart: 50, 30, 70 gives
  // 30 and 70. The count is still 0 for the first message, which seeds both.
  if (s.message_count == 0 || message.log_time < s.message_start_time) {
    s.message_start_time = message.log_time;
  }
  if (s.message_count == 0 || message.log_time > s.message_end_time) {
    s.message_end_time = message.log_time;
  }
  ++s.message_count;
  ++s.channel_message_counts[message.channel_id];
  if (options_.chunked) {
    if (!chunk_has_message_ || message.log_time < chunk_start_time_) {
      chunk_start_time_ = message.log_time;
    }
    if (!chunk_has_message_ || message.log_time > chunk_end_time_) {
      chunk_end_time_ = message.log_time;
    }
    chunk_has_message_ = true;
    McapMessageIndex& index = chunk_indexes_[message.channel_id];
    index.channel_id = message.channel_id;
    // Taken before the message is appended, so the size is the offset at which its record will
    // start. It must also precede `emitChunkable`, which may flush the chunk and clear the
    // indexes.
    index.entries.emplace_back(message.log_time, chunk_records_.size());
  }
  emitChunkable(McapRecordCodec::encode(message));
}

void McapWriter::addMetadata(const McapMetadata& metadata) {
  // Metadata records belong to the data section but not inside chunks.
  flushChunk();
  const std::string record = McapRecordCodec::encode(metadata);
  // `offset_` is read after the flush, which can move it, and before `emit`; the length includes
  // the prefix.
  metadata_indexes_.push_back({offset_, record.size(), metadata.name});
  ++statistics_.metadata_count;
  emit(record);
}

// A chunk holding only schemas or channels counts as having no start, and `log_time` is then left
// untouched.
bool McapWriter::openChunkStart(uint64_t* log_time) const {
  if (!chunk_has_message_) return false;
  *log_time = chunk_start_time_;
  return true;
}

void McapWriter::flushChunk() {
  if (chunk_records_.empty() || file_ == nullptr) return;
  McapChunk chunk;
  chunk.message_start_time = chunk_has_message_ ? chunk_start_time_ : 0;
  chunk.message_end_time = chunk_has_message_ ? chunk_end_time_ : 0;
  chunk.uncompressed_size = chunk_records_.size();
  chunk.uncompressed_crc = ChunkCodec::crc32(chunk_records_);
  chunk.compression = options_.compression;
  chunk.records = ChunkCodec::compress(options_.compression, chunk_records_);

  McapChunkIndex index;
  index.message_start_time = chunk.message_start_time;
  index.message_end_time = chunk.message_end_time;
  // `offset_` is the chunk's own start only until `emit(record)` below; afterwards it marks where
  // the Message Index records begin.
  index.chunk_start_offset = offset_;
  index.compression = chunk.compression;
  index.compressed_size = chunk.records.size();
  index.uncompressed_size = chunk.uncompressed_size;
  const std::string record = McapRecordCodec::encode(chunk);
  index.chunk_length = record.size();
  emit(record);
  const uint64_t indexes_start = offset_;
  for (const auto& [channel_id, message_index] : chunk_indexes_) {
    index.message_index_offsets[channel_id] = offset_;
    emit(McapRecordCodec::encode(message_index));
  }
  index.message_index_length = offset_ - indexes_start;
  chunk_index_records_.push_back(std::move(index));
  ++statistics_.chunk_count;

  chunk_records_.clear();
  chunk_indexes_.clear();
  chunk_has_message_ = false;
  // Passes the finished chunk from the stdio buffer to the system, so a later crash of the process
  // does not take it along.
  if (std::fflush(file_) != 0) failed_ = true;
}

void McapWriter::writeSummary() {
  std::vector<SummaryGroup> groups;
  auto group = [&](McapOpcode opcode, std::string bytes) {
    if (!bytes.empty()) groups.push_back({opcode, std::move(bytes)});
  };
  std::string bytes;
  for (const auto& schema : schemas_) bytes += McapRecordCodec::encode(schema);
  group(McapOpcode::kSchema, std::move(bytes));
  // A moved-from string has unspecified content, so it is cleared before reuse.
  bytes.clear();
  for (const auto& channel : channels_) {
    bytes += McapRecordCodec::encode(channel);
  }
  group(McapOpcode::kChannel, std::move(bytes));
  group(McapOpcode::kStatistics, McapRecordCodec::encode(statistics_));
  bytes.clear();
  for (const auto& index : chunk_index_records_) {
    bytes += McapRecordCodec::encode(index);
  }
  group(McapOpcode::kChunkIndex, std::move(bytes));
  bytes.clear();
  for (const auto& index : metadata_indexes_) {
    bytes += McapRecordCodec::encode(index);
  }
  group(McapOpcode::kMetadataIndex, std::move(bytes));

  // The summary is not part of the data section: its bytes go to the file
  // directly, with a CRC of their own.
  std::string summary;
  std::string offsets;
  const uint64_t summary_start = offset_;
  for (const SummaryGroup& g : groups) {
    // With a summary start of 1000 and groups of 200 and 80 bytes, the groups start at 1000 and
    // 1200 and the offsets at 1280.
    offsets += McapRecordCodec::encode(
        McapSummaryOffset{static_cast<uint8_t>(g.opcode),
                          summary_start + summary.size(), g.bytes.size()});
    summary += g.bytes;
  }
  McapFooter footer;
  footer.summary_start = summary_start;
  footer.summary_offset_start = summary_start + summary.size();
  summary += offsets;
  // Encoded a first time with a CRC of 0 only to get the bytes to cover. `covered` points into
  // this string, so the CRC must be computed before the string is replaced.
  std::string footer_record = McapRecordCodec::encode(footer);
  // The footer's CRC covers the summary and the footer up to the CRC itself.
  const std::string_view covered(footer_record.data(),
                                 footer_record.size() - 4);
  footer.summary_crc = ChunkCodec::crc32(covered, ChunkCodec::crc32(summary));
  footer_record = McapRecordCodec::encode(footer);
  const std::string tail =
      summary + footer_record + std::string(kMcapMagic, kMcapMagicSize);
  if (std::fwrite(tail.data(), 1, tail.size(), file_) != tail.size()) {
    failed_ = true;
  }
  offset_ += tail.size();
}

bool McapWriter::close(std::string* error) {
  if (file_ == nullptr) return !failed_;
  flushChunk();
  // `data_crc_` is read before `emit` adds this record to it, so the sum stops right ahead of Data
  // End, as the reader expects.
  emit(McapRecordCodec::encode(McapDataEnd{data_crc_}));
  writeSummary();
  if (std::fclose(file_) != 0) failed_ = true;
  file_ = nullptr;
  if (failed_) *error = "writing the file failed";
  return !failed_;
}

}  // namespace kavo
