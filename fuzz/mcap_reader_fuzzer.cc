// Reads arbitrary bytes as an MCAP file both ways: front to back (every
// message, schema, channel and the summary records) and through the
// Footer, the summary and the chunk and message indexes, following every
// pointer. Either may refuse the bytes; neither may crash, read out of
// bounds or allocate what a stated size asks beyond the reader's limit.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "mcap/mcap_indexed_reader.h"
#include "mcap/mcap_reader.h"

namespace {

// Small enough that a stated chunk size cannot exhaust the fuzzer's memory.
constexpr uint64_t kMaxChunkBytes = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::istringstream linear_input(bytes);
  kavo::McapReader linear(linear_input, kMaxChunkBytes);
  if (linear.open()) {
    kavo::McapMessage message;
    while (linear.next(&message)) {
    }
  }

  std::istringstream indexed_input(bytes);
  kavo::McapIndexedReader indexed(indexed_input, kMaxChunkBytes);
  if (!indexed.readSummary()) return 0;
  for (const auto& index : indexed.metadataIndexes()) {
    kavo::McapMetadata metadata;
    indexed.readMetadata(index, &metadata);
  }
  std::vector<kavo::McapMessage> messages;
  indexed.readMessages(&messages);
  return 0;
}
