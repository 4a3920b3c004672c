/*
 * Walks an MCAP file record by record from its first byte to its closing magic. After `open`, each
 * `next` call loops: it continues the loaded chunk or reads one more file record and passes it to
 * the handler for the current section. The handlers share `section_`, which moves from data to
 * summary at Data End and to done at the end or on an error, and `chunk_records_`, which is
 * non-empty while a chunk is being walked. Running CRCs grow as records pass and are compared when
 * Data End or the Footer states one.
 */
#include "mcap/mcap_reader.h"

#include <utility>

#include "mcap/byte_reader.h"
#include "mcap/byte_writer.h"
#include "mcap/chunk_codec.h"
#include "mcap/mcap_record_codec.h"

namespace kavo {
namespace {

// The 9 bytes in front of a record, for the CRCs that cover them.
std::string prefixOf(uint8_t opcode, uint64_t length) {
  ByteWriter prefix;
  prefix.u8(opcode);
  prefix.u64(length);
  return prefix.take();
}

// Extends `crc` by a record as it stood in the file, prefix first. The prefix is rebuilt because
// `readRecord` returns only opcode and content; passing the old CRC in chains the pieces without
// holding them in memory.
uint32_t crcOfRecord(uint8_t opcode, const std::string& content, uint32_t crc) {
  crc = ChunkCodec::crc32(prefixOf(opcode, content.size()), crc);
  return ChunkCodec::crc32(content, crc);
}

}  // namespace

McapReader::McapReader(std::istream& input, uint64_t max_chunk_bytes)
    : input_(input), max_chunk_bytes_(max_chunk_bytes) {}

// Keeps the first error and moves to `kDone`, so every later `next` returns false at once. It
// returns false itself, which lets callers write `return fail(...)`.
bool McapReader::fail(const std::string& text) {
  if (error_.empty()) error_ = text;
  section_ = Section::kDone;
  return false;
}

bool McapReader::readBytes(uint64_t size, std::string* bytes) {
  // `offset_` never passes `size_`, so the subtraction cannot wrap, while `offset_ + size` could
  // for a huge stated length. Checking before the resize also keeps a damaged length from
  // allocating more than the file holds.
  if (size > size_ - offset_) return false;
  bytes->resize(size);
  if (size > 0 &&
      !input_.read(bytes->data(), static_cast<std::streamsize>(size))) {
    return false;
  }
  offset_ += size;
  return true;
}

bool McapReader::open() {
  input_.seekg(0, std::ios::end);
  const std::streamoff end = input_.tellg();
  input_.seekg(0, std::ios::beg);
  if (!input_ || end < 0) return fail("cannot read the input");
  size_ = static_cast<uint64_t>(end);
  std::string magic;
  if (!readBytes(kMcapMagicSize, &magic) ||
      magic != std::string(kMcapMagic, kMcapMagicSize)) {
    return fail("not an MCAP file (no MCAP magic at its start)");
  }
  data_crc_ = ChunkCodec::crc32(magic);
  uint8_t opcode = 0;
  std::string content;
  if (!readRecord(&opcode, &content)) return false;
  if (opcode != static_cast<uint8_t>(McapOpcode::kHeader) ||
      !McapRecordCodec::decode(content, &header_)) {
    return fail("the first record is not a Header");
  }
  data_crc_ = crcOfRecord(opcode, content, data_crc_);
  return true;
}

bool McapReader::readRecord(uint8_t* opcode, std::string* content) {
  const uint64_t at = offset_;
  std::string prefix;
  if (!readBytes(kMcapRecordPrefixSize, &prefix)) {
    // A failed prefix read leaves `offset_` at the record's start. With `size_` 500, a start at
    // 500 means a cut between records, while 495 leaves 5 of the 9 prefix bytes and is reported as
    // a cut inside a record.
    return fail(offset_ == size_
                    ? "the file ends after byte " + std::to_string(at) +
                          " without its Footer"
                    : "the file ends inside a record at byte " +
                          std::to_string(at));
  }
  ByteReader in(prefix);
  uint64_t length = 0;
  in.u8(opcode);
  in.u64(&length);
  if (!readBytes(length, content)) {
    return fail("the file ends inside a record at byte " + std::to_string(at));
  }
  return true;
}

void McapReader::keepSchema(const McapSchema& schema) {
  // Id 0 is not stored. `emplace` keeps the first definition of an id, so copies repeated in the
  // summary change nothing.
  if (schema.id != 0) schemas_.emplace(schema.id, schema);
}

void McapReader::keepChannel(const McapChannel& channel) {
  channels_.emplace(channel.id, channel);
}

bool McapReader::loadChunk(const std::string& content) {
  McapChunk chunk;
  if (!McapRecordCodec::decode(content, &chunk)) {
    return fail("a Chunk record is malformed");
  }
  if (chunk.uncompressed_size > max_chunk_bytes_) {
    return fail("a chunk states " + std::to_string(chunk.uncompressed_size) +
                " bytes, more than the reader takes");
  }
  std::string problem;
  if (!ChunkCodec::decompress(chunk.compression, chunk.records,
                              chunk.uncompressed_size, &chunk_records_,
                              &problem)) {
    return fail("a chunk cannot be read: " + problem);
  }
  // 0 counts as not stated; otherwise the CRC is taken over the decompressed bytes, as the
  // writer's `flushChunk` computes it.
  if (chunk.uncompressed_crc != 0 &&
      ChunkCodec::crc32(chunk_records_) != chunk.uncompressed_crc) {
    return fail("a chunk's CRC does not match its records");
  }
  chunk_at_ = 0;
  ++chunks_read_;
  return true;
}

// Scans on from `chunk_at_` until a message turns up. After the last record it clears the chunk
// and returns true without a message, which sends `next` back to reading the file.
bool McapReader::nextInChunk(McapMessage* message, bool* has_message) {
  while (chunk_at_ < chunk_records_.size()) {
    ByteReader in(std::string_view(chunk_records_).substr(chunk_at_));
    uint8_t opcode = 0;
    uint64_t length = 0;
    std::string_view content;
    if (!in.u8(&opcode) || !in.u64(&length) || length > in.remaining() ||
        !in.view(length, &content)) {
      chunk_records_.clear();
      return fail("a record inside a chunk runs past the chunk's end");
    }
    // Advanced before decoding, so the next call resumes behind this record: from position 0 with
    // 30 content bytes it moves to 39.
    chunk_at_ += kMcapRecordPrefixSize + length;
    bool decoded = true;
    switch (static_cast<McapOpcode>(opcode)) {
      case McapOpcode::kMessage:
        decoded = McapRecordCodec::decode(content, message);
        *has_message = decoded;
        break;
      case McapOpcode::kSchema: {
        McapSchema schema;
        decoded = McapRecordCodec::decode(content, &schema);
        if (decoded) keepSchema(schema);
        break;
      }
      case McapOpcode::kChannel: {
        McapChannel channel;
        decoded = McapRecordCodec::decode(content, &channel);
        if (decoded) keepChannel(channel);
        break;
      }
      default:
        break;
    }
    if (!decoded) {
      chunk_records_.clear();
      return fail("a record inside a chunk is malformed");
    }
    if (*has_message) return true;
  }
  chunk_records_.clear();
  chunk_at_ = 0;
  return true;
}

// Handles a data section record outside a chunk. A Chunk is only loaded here and yields no message
// yet; `next` finds `chunk_records_` filled and walks it on its following pass.
bool McapReader::handleRecord(uint8_t opcode, const std::string& content,
                              McapMessage* message, bool* has_message) {
  bool decoded = true;
  switch (static_cast<McapOpcode>(opcode)) {
    case McapOpcode::kMessage:
      decoded = McapRecordCodec::decode(content, message);
      *has_message = decoded;
      break;
    case McapOpcode::kChunk:
      return loadChunk(content);
    case McapOpcode::kSchema: {
      McapSchema schema;
      decoded = McapRecordCodec::decode(content, &schema);
      if (decoded) keepSchema(schema);
      break;
    }
    case McapOpcode::kChannel: {
      McapChannel channel;
      decoded = McapRecordCodec::decode(content, &channel);
      if (decoded) keepChannel(channel);
      break;
    }
    case McapOpcode::kMetadata: {
      McapMetadata metadata;
      decoded = McapRecordCodec::decode(content, &metadata);
      if (decoded) metadata_.push_back(std::move(metadata));
      break;
    }
    case McapOpcode::kFooter:
      // A file without a summary ends its data section with the Footer.
      return finish(content);
    default:  // message indexes, attachments, unknown records
      break;
  }
  if (!decoded) {
    return fail("a record (opcode " + std::to_string(opcode) +
                ") is malformed");
  }
  return true;
}

bool McapReader::handleSummaryRecord(uint8_t opcode,
                                     const std::string& content) {
  bool decoded = true;
  switch (static_cast<McapOpcode>(opcode)) {
    case McapOpcode::kSchema: {
      McapSchema schema;
      decoded = McapRecordCodec::decode(content, &schema);
      if (decoded) keepSchema(schema);
      break;
    }
    case McapOpcode::kChannel: {
      McapChannel channel;
      decoded = McapRecordCodec::decode(content, &channel);
      if (decoded) keepChannel(channel);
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
    case McapOpcode::kFooter:
      return finish(content);
    default:
      break;
  }
  if (!decoded) {
    return fail("a summary record (opcode " + std::to_string(opcode) +
                ") is malformed");
  }
  // Skipped record types get here too, since the CRC covers them as well. The Footer has returned
  // earlier because only part of it is covered; `finish` adds that part.
  summary_crc_ = crcOfRecord(opcode, content, summary_crc_);
  return true;
}

bool McapReader::finish(const std::string& footer_content) {
  McapFooter footer;
  if (!McapRecordCodec::decode(footer_content, &footer)) {
    return fail("the Footer is malformed");
  }
  if (section_ == Section::kSummary && footer.summary_crc != 0) {
    // The covered part of the Footer is its 9-byte prefix and the two u64 offsets, 16 bytes; the
    // CRC in the 4 bytes after them cannot cover itself.
    uint32_t crc =
        ChunkCodec::crc32(prefixOf(static_cast<uint8_t>(McapOpcode::kFooter),
                                   footer_content.size()),
                          summary_crc_);
    crc =
        ChunkCodec::crc32(std::string_view(footer_content).substr(0, 16), crc);
    if (crc != footer.summary_crc) {
      return fail("the summary's CRC does not match");
    }
  }
  std::string magic;
  if (!readBytes(kMcapMagicSize, &magic) ||
      magic != std::string(kMcapMagic, kMcapMagicSize)) {
    return fail("the file does not end with the MCAP magic");
  }
  section_ = Section::kDone;
  complete_ = true;
  return true;
}

// Loops until a record yields a message. Chunk contents come first, so a file record is read only
// once the loaded chunk is used up.
bool McapReader::next(McapMessage* message) {
  while (section_ != Section::kDone) {
    bool has_message = false;
    if (!chunk_records_.empty()) {
      if (!nextInChunk(message, &has_message)) return false;
      if (has_message) return true;
      continue;
    }
    uint8_t opcode = 0;
    std::string content;
    if (!readRecord(&opcode, &content)) return false;
    if (section_ == Section::kSummary) {
      if (!handleSummaryRecord(opcode, content)) return false;
      continue;
    }
    if (opcode == static_cast<uint8_t>(McapOpcode::kDataEnd)) {
      McapDataEnd end;
      if (!McapRecordCodec::decode(content, &end)) {
        return fail("the Data End record is malformed");
      }
      // `data_crc_` does not include this record, because the sum covers what stands ahead of Data
      // End; 0 means the file states none.
      if (end.data_section_crc != 0 && end.data_section_crc != data_crc_) {
        return fail("the data section's CRC does not match");
      }
      section_ = Section::kSummary;
      continue;
    }
    data_crc_ = crcOfRecord(opcode, content, data_crc_);
    if (!handleRecord(opcode, content, message, &has_message)) return false;
    if (has_message) return true;
  }
  return false;
}

}  // namespace kavo
