/*
 * Reads an MCAP file through its indexes instead of scanning it. readSummary must succeed first:
 * it measures the input, finds the summary through the Footer and fills the lists that the other
 * reads rely on. readMessages then follows each chunk index to its chunk and message indexes, and
 * readMetadata follows one metadata index. They share input_, whose position moves with each read,
 * so calls must not overlap. The first failure's text stays in error_.
 */
#include "mcap/mcap_indexed_reader.h"

#include <algorithm>
#include <utility>

#include "mcap/byte_reader.h"
#include "mcap/chunk_codec.h"
#include "mcap/mcap_record_codec.h"

namespace kavo {

McapIndexedReader::McapIndexedReader(std::istream& input,
                                     uint64_t max_chunk_bytes)
    : input_(input), max_chunk_bytes_(max_chunk_bytes) {}

bool McapIndexedReader::fail(const std::string& text) {
  if (error_.empty()) error_ = text;
  return false;
}

bool McapIndexedReader::readAt(uint64_t offset, uint64_t length,
                               std::string* bytes) {
  // Written as a subtraction because offset + length could wrap for a damaged file. It also keeps
  // the resize below from allocating more than the file holds.
  if (offset > size_ || length > size_ - offset) return false;
  // An earlier read may have left the stream failed, and seekg does nothing while failbit is set.
  input_.clear();
  input_.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
  bytes->resize(length);
  return length == 0 ||
         static_cast<bool>(
             input_.read(bytes->data(), static_cast<std::streamsize>(length)));
}

// The stored length counts the content alone; record_length adds the prefix, so callers can
// compare it with the length an index states.
bool McapIndexedReader::recordAt(uint64_t offset, McapOpcode opcode,
                                 std::string* content,
                                 uint64_t* record_length) {
  std::string prefix;
  if (!readAt(offset, kMcapRecordPrefixSize, &prefix)) return false;
  ByteReader in(prefix);
  uint8_t found = 0;
  uint64_t length = 0;
  in.u8(&found);
  in.u64(&length);
  if (found != static_cast<uint8_t>(opcode) ||
      !readAt(offset + kMcapRecordPrefixSize, length, content)) {
    return false;
  }
  *record_length = kMcapRecordPrefixSize + length;
  return true;
}

bool McapIndexedReader::readSummary() {
  input_.clear();
  input_.seekg(0, std::ios::end);
  const std::streamoff end = input_.tellg();
  if (!input_ || end < 0) return fail("cannot read the input");
  size_ = static_cast<uint64_t>(end);
  const uint64_t tail = kMcapFooterRecordSize + kMcapMagicSize;
  std::string bytes;
  // The smallest input accepted holds the opening magic, a Footer record and the closing magic;
  // for a shorter one, size_ - tail could wrap.
  if (size_ < kMcapMagicSize + tail || !readAt(size_ - tail, tail, &bytes) ||
      bytes.substr(kMcapFooterRecordSize) !=
          std::string(kMcapMagic, kMcapMagicSize) ||
      bytes[0] != static_cast<char>(McapOpcode::kFooter)) {
    return fail("the file does not end with a Footer and the MCAP magic");
  }
  McapFooter footer;
  McapRecordCodec::decode(
      std::string_view(bytes).substr(kMcapRecordPrefixSize, 20), &footer);
  const uint64_t footer_at = size_ - tail;
  if (footer.summary_start == 0) return fail("the file has no summary");
  std::string summary;
  // Tested first, since the subtraction that follows would wrap. An empty summary, starting right
  // at the Footer, is accepted and fills nothing.
  if (footer.summary_start > footer_at ||
      !readAt(footer.summary_start, footer_at - footer.summary_start,
              &summary)) {
    return fail("the Footer points outside the file");
  }
  // Zero means no CRC was stored. Otherwise it covers the summary and then the Footer up to the
  // CRC field itself: opcode, length and two 8-byte offsets. The inner call's result seeds the
  // outer one, as if the bytes were one block.
  if (footer.summary_crc != 0) {
    const uint32_t crc = ChunkCodec::crc32(
        std::string_view(bytes).substr(0, kMcapRecordPrefixSize + 16),
        ChunkCodec::crc32(summary));
    if (crc != footer.summary_crc) {
      return fail("the summary's CRC does not match");
    }
  }
  ByteReader in(summary);
  while (in.remaining() > 0) {
    uint8_t opcode = 0;
    uint64_t length = 0;
    std::string_view content;
    if (!in.u8(&opcode) || !in.u64(&length) || length > in.remaining() ||
        !in.view(length, &content)) {
      return fail("a summary record runs past the Footer");
    }
    if (!readSummaryRecord(opcode, std::string(content))) return false;
  }
  return true;
}

bool McapIndexedReader::readSummaryRecord(uint8_t opcode,
                                          const std::string& content) {
  bool decoded = true;
  // Opcodes not handled here are skipped, while a handled record that does not decode fails the
  // whole read. A repeated schema or channel id replaces the earlier one, and the last statistics
  // win.
  switch (static_cast<McapOpcode>(opcode)) {
    case McapOpcode::kSchema: {
      McapSchema schema;
      decoded = McapRecordCodec::decode(content, &schema);
      // Id 0 is not stored: in MCAP it stands for a channel without a schema.
      if (decoded && schema.id != 0) schemas_[schema.id] = schema;
      break;
    }
    case McapOpcode::kChannel: {
      McapChannel channel;
      decoded = McapRecordCodec::decode(content, &channel);
      if (decoded) channels_[channel.id] = channel;
      break;
    }
    case McapOpcode::kStatistics: {
      McapStatistics statistics;
      decoded = McapRecordCodec::decode(content, &statistics);
      if (decoded) statistics_ = statistics;
      break;
    }
    case McapOpcode::kChunkIndex: {
      McapChunkIndex index;
      decoded = McapRecordCodec::decode(content, &index);
      if (decoded) chunk_indexes_.push_back(std::move(index));
      break;
    }
    case McapOpcode::kMetadataIndex: {
      McapMetadataIndex index;
      decoded = McapRecordCodec::decode(content, &index);
      if (decoded) metadata_indexes_.push_back(std::move(index));
      break;
    }
    case McapOpcode::kSummaryOffset: {
      McapSummaryOffset offset;
      decoded = McapRecordCodec::decode(content, &offset);
      if (decoded) summary_offsets_.push_back(offset);
      break;
    }
    default:
      break;
  }
  if (!decoded) {
    return fail("a summary record (opcode " + std::to_string(opcode) +
                ") is malformed");
  }
  return true;
}

// Fills found channel by channel, not in file order, so each message carries its offset for the
// caller to sort by. Messages that no Message Index lists are not returned.
bool McapIndexedReader::readChunk(
    const McapChunkIndex& index,
    std::vector<std::pair<uint64_t, McapMessage>>* found) {
  std::string content;
  uint64_t length = 0;
  McapChunk chunk;
  if (!recordAt(index.chunk_start_offset, McapOpcode::kChunk, &content,
                &length) ||
      length != index.chunk_length ||
      !McapRecordCodec::decode(content, &chunk)) {
    return fail("a Chunk Index does not point at its chunk");
  }
  // Must precede decompress, which allocates the stated size at once.
  if (chunk.uncompressed_size > max_chunk_bytes_) {
    return fail("a chunk is larger than the reader takes");
  }
  std::string records;
  std::string problem;
  if (!ChunkCodec::decompress(chunk.compression, chunk.records,
                              chunk.uncompressed_size, &records, &problem)) {
    return fail("a chunk cannot be read: " + problem);
  }
  if (chunk.uncompressed_crc != 0 &&
      ChunkCodec::crc32(records) != chunk.uncompressed_crc) {
    return fail("a chunk's CRC does not match its records");
  }
  // These offsets count from the start of the file; those in the entries count from the start of
  // the decompressed records.
  for (const auto& [channel_id, offset] : index.message_index_offsets) {
    McapMessageIndex message_index;
    if (!recordAt(offset, McapOpcode::kMessageIndex, &content, &length) ||
        !McapRecordCodec::decode(content, &message_index) ||
        message_index.channel_id != channel_id) {
      return fail("a Chunk Index does not point at a Message Index");
    }
    for (const auto& [log_time, at] : message_index.entries) {
      ByteReader in(records);
      std::string_view skipped;
      uint8_t opcode = 0;
      uint64_t record_length = 0;
      std::string_view record;
      McapMessage message;
      // An offset past the end is cut to records.size() + 1, one more than can be viewed, so it
      // fails here: with 100 bytes, 5000 becomes 101. The channel and time must also match, which
      // catches an entry pointing at another message.
      if (!in.view(std::min<uint64_t>(at, records.size() + 1), &skipped) ||
          !in.u8(&opcode) || !in.u64(&record_length) ||
          record_length > in.remaining() || !in.view(record_length, &record) ||
          opcode != static_cast<uint8_t>(McapOpcode::kMessage) ||
          !McapRecordCodec::decode(record, &message) ||
          message.channel_id != channel_id || message.log_time != log_time) {
        return fail("a Message Index entry does not point at its message");
      }
      found->emplace_back(at, std::move(message));
    }
  }
  return true;
}

bool McapIndexedReader::readMessages(std::vector<McapMessage>* messages) {
  messages->clear();
  for (const McapChunkIndex& index : chunk_indexes_) {
    // A fresh list for each chunk, since offsets from different chunks cannot be compared.
    std::vector<std::pair<uint64_t, McapMessage>> found;
    if (!readChunk(index, &found)) return false;
    // File order inside the chunk, then a stable sort by log time overall.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [at, message] : found) messages->push_back(std::move(message));
  }
  // Messages with equal log times keep the order of the chunk indexes, then of their offsets.
  // Chunks with times 5, 9 and 5, 7 give 5 from the first, 5 from the second, 7, 9.
  std::stable_sort(messages->begin(), messages->end(),
                   [](const McapMessage& a, const McapMessage& b) {
                     return a.log_time < b.log_time;
                   });
  return true;
}

bool McapIndexedReader::readMetadata(const McapMetadataIndex& index,
                                     McapMetadata* metadata) {
  std::string content;
  uint64_t length = 0;
  // The offset must lead to a Metadata record of exactly the indexed length, prefix included.
  if (!recordAt(index.offset, McapOpcode::kMetadata, &content, &length) ||
      length != index.length || !McapRecordCodec::decode(content, metadata)) {
    return fail("a Metadata Index does not point at its metadata");
  }
  return true;
}

}  // namespace kavo
