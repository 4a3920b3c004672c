#ifndef KAVO_MCAP_MCAP_RECORD_CODEC_H_
#define KAVO_MCAP_MCAP_RECORD_CODEC_H_

#include <string>
#include <string_view>

#include "mcap/mcap_records.h"

namespace kavo {

// Serializes the MCAP records to their bytes and back. `encode` returns the
// whole record: opcode, uint64 content length, content. `decode` takes the
// content only and returns false when it is shorter than the record's
// fields or a length inside it runs past its end; bytes after the known
// fields are ignored, as the format asks of readers (records may grow new
// fields at their end). Stateless; safe from any thread.
class McapRecordCodec {
 public:
  static std::string encode(const McapHeader& record);
  static std::string encode(const McapFooter& record);
  static std::string encode(const McapSchema& record);
  static std::string encode(const McapChannel& record);
  static std::string encode(const McapMessage& record);
  static std::string encode(const McapChunk& record);
  static std::string encode(const McapMessageIndex& record);
  static std::string encode(const McapChunkIndex& record);
  static std::string encode(const McapStatistics& record);
  static std::string encode(const McapMetadata& record);
  static std::string encode(const McapMetadataIndex& record);
  static std::string encode(const McapSummaryOffset& record);
  static std::string encode(const McapDataEnd& record);

  static bool decode(std::string_view content, McapHeader* record);
  static bool decode(std::string_view content, McapFooter* record);
  static bool decode(std::string_view content, McapSchema* record);
  static bool decode(std::string_view content, McapChannel* record);
  static bool decode(std::string_view content, McapMessage* record);
  static bool decode(std::string_view content, McapChunk* record);
  static bool decode(std::string_view content, McapMessageIndex* record);
  static bool decode(std::string_view content, McapChunkIndex* record);
  static bool decode(std::string_view content, McapStatistics* record);
  static bool decode(std::string_view content, McapMetadata* record);
  static bool decode(std::string_view content, McapMetadataIndex* record);
  static bool decode(std::string_view content, McapSummaryOffset* record);
  static bool decode(std::string_view content, McapDataEnd* record);
};

}  // namespace kavo

#endif  // KAVO_MCAP_MCAP_RECORD_CODEC_H_
