/*
 * Lays out each record struct as bytes and parses it back. An `encode` collects the fields in a
 * ByteWriter and hands them to `record`, which puts opcode and length in front; the matching
 * `decode` reads the same fields in the same order from content whose prefix the caller has
 * already taken off. Field order and widths are therefore a contract between the two, and a change
 * to one needs the same change in the other.
 */
#include "mcap/mcap_record_codec.h"

#include "mcap/byte_reader.h"
#include "mcap/byte_writer.h"

namespace kavo {
namespace {

// The length counts the content alone, not the 9 bytes in front of it: a Footer states 20 and
// makes a 29-byte record.
std::string record(McapOpcode opcode, const ByteWriter& content) {
  ByteWriter out;
  out.u8(static_cast<uint8_t>(opcode));
  out.u64(content.size());
  out.raw(content.bytes());
  return out.take();
}

}  // namespace

std::string McapRecordCodec::encode(const McapHeader& r) {
  ByteWriter w;
  w.string(r.profile);
  w.string(r.library);
  return record(McapOpcode::kHeader, w);
}

// Fixed width with the CRC last: `McapWriter::writeSummary` cuts the final 4 bytes off this record
// to find what the CRC covers, so a field added behind it would break that.
std::string McapRecordCodec::encode(const McapFooter& r) {
  ByteWriter w;
  w.u64(r.summary_start);
  w.u64(r.summary_offset_start);
  w.u32(r.summary_crc);
  return record(McapOpcode::kFooter, w);
}

std::string McapRecordCodec::encode(const McapSchema& r) {
  ByteWriter w;
  w.u16(r.id);
  w.string(r.name);
  w.string(r.encoding);
  w.string(r.data);
  return record(McapOpcode::kSchema, w);
}

std::string McapRecordCodec::encode(const McapChannel& r) {
  ByteWriter w;
  w.u16(r.id);
  w.u16(r.schema_id);
  w.string(r.topic);
  w.string(r.message_encoding);
  w.stringMap(r.metadata);
  return record(McapOpcode::kChannel, w);
}

std::string McapRecordCodec::encode(const McapMessage& r) {
  ByteWriter w;
  w.u16(r.channel_id);
  w.u32(r.sequence);
  w.u64(r.log_time);
  w.u64(r.publish_time);
  // No length is stored for the payload; it runs to the record's end and so must stay last. The
  // fields before it take 22 bytes, so 100 payload bytes give a content length of 122.
  w.raw(r.data);
  return record(McapOpcode::kMessage, w);
}

std::string McapRecordCodec::encode(const McapChunk& r) {
  ByteWriter w;
  w.u64(r.message_start_time);
  w.u64(r.message_end_time);
  // Size and CRC describe the records before compression, while `records` is written as given; the
  // caller compresses it.
  w.u64(r.uncompressed_size);
  w.u32(r.uncompressed_crc);
  w.string(r.compression);
  w.longBytes(r.records);
  return record(McapOpcode::kChunk, w);
}

std::string McapRecordCodec::encode(const McapMessageIndex& r) {
  ByteWriter w;
  w.u16(r.channel_id);
  // This is a byte count, not an entry count. Each entry is two u64 values, so 3 entries state 48.
  w.u32(static_cast<uint32_t>(r.entries.size() * 16));
  for (const auto& [log_time, offset] : r.entries) {
    w.u64(log_time);
    w.u64(offset);
  }
  return record(McapOpcode::kMessageIndex, w);
}

std::string McapRecordCodec::encode(const McapChunkIndex& r) {
  ByteWriter w;
  w.u64(r.message_start_time);
  w.u64(r.message_end_time);
  w.u64(r.chunk_start_offset);
  w.u64(r.chunk_length);
  // The map varies in length, so the fields behind it have no fixed position and must be read in
  // sequence.
  w.u16u64Map(r.message_index_offsets);
  w.u64(r.message_index_length);
  w.string(r.compression);
  w.u64(r.compressed_size);
  w.u64(r.uncompressed_size);
  return record(McapOpcode::kChunkIndex, w);
}

std::string McapRecordCodec::encode(const McapStatistics& r) {
  ByteWriter w;
  w.u64(r.message_count);
  w.u16(r.schema_count);
  w.u32(r.channel_count);
  w.u32(r.attachment_count);
  w.u32(r.metadata_count);
  w.u32(r.chunk_count);
  w.u64(r.message_start_time);
  w.u64(r.message_end_time);
  w.u16u64Map(r.channel_message_counts);
  return record(McapOpcode::kStatistics, w);
}

std::string McapRecordCodec::encode(const McapMetadata& r) {
  ByteWriter w;
  w.string(r.name);
  w.stringMap(r.metadata);
  return record(McapOpcode::kMetadata, w);
}

std::string McapRecordCodec::encode(const McapMetadataIndex& r) {
  ByteWriter w;
  w.u64(r.offset);
  w.u64(r.length);
  w.string(r.name);
  return record(McapOpcode::kMetadataIndex, w);
}

std::string McapRecordCodec::encode(const McapSummaryOffset& r) {
  ByteWriter w;
  w.u8(r.group_opcode);
  w.u64(r.group_start);
  w.u64(r.group_length);
  return record(McapOpcode::kSummaryOffset, w);
}

std::string McapRecordCodec::encode(const McapDataEnd& r) {
  ByteWriter w;
  w.u32(r.data_section_crc);
  return record(McapOpcode::kDataEnd, w);
}

// The reads are chained with `&&`, so the first one that fails ends the decode. Fields read before
// it are already overwritten, so the struct is usable only when the result is true; the same goes
// for the overloads below.
bool McapRecordCodec::decode(std::string_view content, McapHeader* r) {
  ByteReader in(content);
  return in.string(&r->profile) && in.string(&r->library);
}

// Success means at least 20 content bytes were there, which `McapReader::finish` relies on when it
// takes the first 16 for the CRC.
bool McapRecordCodec::decode(std::string_view content, McapFooter* r) {
  ByteReader in(content);
  return in.u64(&r->summary_start) && in.u64(&r->summary_offset_start) &&
         in.u32(&r->summary_crc);
}

bool McapRecordCodec::decode(std::string_view content, McapSchema* r) {
  ByteReader in(content);
  return in.u16(&r->id) && in.string(&r->name) && in.string(&r->encoding) &&
         in.string(&r->data);
}

bool McapRecordCodec::decode(std::string_view content, McapChannel* r) {
  ByteReader in(content);
  return in.u16(&r->id) && in.u16(&r->schema_id) && in.string(&r->topic) &&
         in.string(&r->message_encoding) && in.stringMap(&r->metadata);
}

bool McapRecordCodec::decode(std::string_view content, McapMessage* r) {
  ByteReader in(content);
  return in.u16(&r->channel_id) && in.u32(&r->sequence) &&
         in.u64(&r->log_time) && in.u64(&r->publish_time) && in.rest(&r->data);
}

bool McapRecordCodec::decode(std::string_view content, McapChunk* r) {
  ByteReader in(content);
  return in.u64(&r->message_start_time) && in.u64(&r->message_end_time) &&
         in.u64(&r->uncompressed_size) && in.u32(&r->uncompressed_crc) &&
         in.string(&r->compression) && in.longBytes(&r->records);
}

bool McapRecordCodec::decode(std::string_view content, McapMessageIndex* r) {
  ByteReader in(content);
  uint32_t size = 0;
  std::string_view block;
  // A size that is no multiple of 16 would end in part of an entry, so it is refused: 40 bytes
  // fail, 48 give 3 entries.
  if (!in.u16(&r->channel_id) || !in.u32(&size) || !in.view(size, &block) ||
      size % 16 != 0) {
    return false;
  }
  ByteReader entries(block);
  r->entries.clear();
  r->entries.reserve(size / 16);
  while (entries.remaining() > 0) {
    uint64_t log_time = 0;
    uint64_t offset = 0;
    // The results need no check: the block is a multiple of 16 bytes, so while any remain both
    // values are there.
    entries.u64(&log_time);
    entries.u64(&offset);
    r->entries.emplace_back(log_time, offset);
  }
  return true;
}

bool McapRecordCodec::decode(std::string_view content, McapChunkIndex* r) {
  ByteReader in(content);
  return in.u64(&r->message_start_time) && in.u64(&r->message_end_time) &&
         in.u64(&r->chunk_start_offset) && in.u64(&r->chunk_length) &&
         in.u16u64Map(&r->message_index_offsets) &&
         in.u64(&r->message_index_length) && in.string(&r->compression) &&
         in.u64(&r->compressed_size) && in.u64(&r->uncompressed_size);
}

// The per-channel counts come last because they vary in length; the fixed fields before them take
// 42 bytes.
bool McapRecordCodec::decode(std::string_view content, McapStatistics* r) {
  ByteReader in(content);
  return in.u64(&r->message_count) && in.u16(&r->schema_count) &&
         in.u32(&r->channel_count) && in.u32(&r->attachment_count) &&
         in.u32(&r->metadata_count) && in.u32(&r->chunk_count) &&
         in.u64(&r->message_start_time) && in.u64(&r->message_end_time) &&
         in.u16u64Map(&r->channel_message_counts);
}

bool McapRecordCodec::decode(std::string_view content, McapMetadata* r) {
  ByteReader in(content);
  return in.string(&r->name) && in.stringMap(&r->metadata);
}

bool McapRecordCodec::decode(std::string_view content, McapMetadataIndex* r) {
  ByteReader in(content);
  return in.u64(&r->offset) && in.u64(&r->length) && in.string(&r->name);
}

bool McapRecordCodec::decode(std::string_view content, McapSummaryOffset* r) {
  ByteReader in(content);
  return in.u8(&r->group_opcode) && in.u64(&r->group_start) &&
         in.u64(&r->group_length);
}

bool McapRecordCodec::decode(std::string_view content, McapDataEnd* r) {
  ByteReader in(content);
  return in.u32(&r->data_section_crc);
}

}  // namespace kavo
