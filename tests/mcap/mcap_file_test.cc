// The MCAP writer's output read back by the linear and the indexed reader:
// every combination of chunking and compression, empty channels, files cut
// short, damaged bytes, and the byte layout the format prescribes.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mcap/mcap_indexed_reader.h"
#include "mcap/mcap_reader.h"
#include "mcap/mcap_writer.h"
#include "support/test_process.h"

namespace kavo {
namespace {

using test::TempDir;

// Binary mode keeps the bytes as they are on disk, since the tests compute offsets into the
// result. A file that cannot be opened yields an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds the number from its last byte down, so the byte at `at` ends up lowest: 05 01 and six
// zeros give 0x0105 = 261. The caller must make sure that eight bytes are there, because indexing
// does not check.
uint64_t le64(const std::string& bytes, size_t at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    // Without the cast to unsigned, a byte such as 0x90 could be sign-extended where char is
    // signed, and its leading ones would overwrite the bytes already gathered.
    value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  }
  return value;
}

// The four-byte counterpart of `le64`, with the same precondition; the tests use it for the CRC
// fields.
uint32_t le32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  }
  return value;
}

// Covers the half-open range from `from` up to but not including `to`, so a CRC field's own offset
// can be passed as `to`.
uint32_t zlibCrc(const std::string& bytes, size_t from, size_t to) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + from),
            static_cast<uInt>(to - from)));
}

// Compares the five fields one by one. The sequence differs for each fixture message, so a swapped
// pair is noticed even when the log times are equal.
bool sameMessage(const McapMessage& a, const McapMessage& b) {
  return a.channel_id == b.channel_id && a.sequence == b.sequence &&
         a.log_time == b.log_time && a.publish_time == b.publish_time &&
         a.data == b.data;
}

// The messages of the fixture: two channels taking turns, log times that
// rise except for two equal ones, payloads of varied size (one empty).
std::vector<McapMessage> fixtureMessages(int count) {
  std::vector<McapMessage> messages;
  for (int i = 0; i < count; ++i) {
    McapMessage m;
    // Even positions go to channel 1 and odd ones to channel 2, which gives 20 messages each for
    // the default count of 40.
    m.channel_id = static_cast<uint16_t>(1 + i % 2);
    m.sequence = static_cast<uint32_t>(i);
    // Message 7 takes the log time of message 6, while message 8 is back on its own step. The tie
    // falls on two different channels and tests how readers order equal times.
    m.log_time = 1700000000000000000ull + 1000000ull * (i == 7 ? 6 : i);
    // Kept different from the log time, so that a reader or writer mixing up the two fields fails
    // the comparison.
    m.publish_time = m.log_time - 500;
    // Lengths follow i * 7 % 90: message 12 has 84 letters, message 13 wraps round to a single
    // 'n'.
    m.data = i == 3
                 ? ""
                 : std::string(static_cast<size_t>(i * 7 % 90), 'a' + i % 26);
    messages.push_back(m);
  }
  return messages;
}

// A file written with `options`: schema 1, channels 1 and 2 with messages,
// channel 3 without, one metadata record. `chunk_ends[k]` is the number of
// messages in chunks 0..k (the writer flushes a chunk inside `write`, and
// the last one on `close`).
struct Fixture {
  std::string path;
  std::vector<McapMessage> messages;
  // With {10, 21, 40}, for example, the second chunk holds messages 10 to 20. Stays empty for an
  // unchunked file.
  std::vector<size_t> chunk_ends;
};

// Finds the chunk limits from outside the writer: when `bytesWritten` grows during a `write`, that
// message was the last of a flushed chunk. The cut and damage tests rely on these limits to know
// how many messages must survive.
Fixture writeFixture(const TempDir& dir, const McapWriterOptions& options,
                     int count = 40) {
  Fixture f;
  f.path = dir.file("fixture.mcap");
  f.messages = fixtureMessages(count);
  McapWriter writer;
  std::string error;
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be used
  // in a function that returns a Fixture.
  EXPECT_TRUE(writer.open(f.path, options, &error)) << error;
  // The length is given explicitly because the data starts with a zero byte, where a plain C
  // string would end.
  writer.addSchema({1, "pkg.Type", "protobuf", std::string("\0\1\2", 3)});
  writer.addChannel({1, 1, "/a", "protobuf", {{"k", "v"}}});
  writer.addChannel({2, 1, "/b", "protobuf", {}});
  writer.addChannel({3, 1, "/empty", "protobuf", {{"why", "no messages"}}});
  // Taken after the schema and channels are added, so that bytes written for them are not mistaken
  // for the first chunk.
  uint64_t written = writer.bytesWritten();
  for (size_t i = 0; i < f.messages.size(); ++i) {
    writer.write(f.messages[i]);
    if (options.chunked && writer.bytesWritten() != written) {
      f.chunk_ends.push_back(i + 1);
    }
    // The baseline moves on with each message; otherwise one flush would make the later messages
    // look like chunk ends too.
    written = writer.bytesWritten();
  }
  writer.addMetadata({"run", {{"robot", "arm"}, {"empty", ""}}});
  // Messages still buffered form one more chunk on `close`. With a chunk size of 1 << 20 the 40
  // short messages cause no flush, so the result is {40}; if the last `write` did flush, nothing
  // is added.
  if (options.chunked &&
      (f.chunk_ends.empty() || f.chunk_ends.back() != f.messages.size())) {
    f.chunk_ends.push_back(f.messages.size());
  }
  EXPECT_TRUE(writer.close(&error)) << error;
  return f;
}

// Reads `bytes` from front to back, keeping the reader for its verdict.
struct LinearRead {
  // A failed `open` leaves `messages` empty and the reader's error available to the test. After a
  // successful one, reading goes on until `next` returns false, which happens at damage as well as
  // at the end, so callers check `complete()` too.
  explicit LinearRead(const std::string& bytes) : input(bytes), reader(input) {
    McapMessage message;
    if (!reader.open()) return;
    while (reader.next(&message)) messages.push_back(message);
  }
  // Must be declared before `reader`: members are initialised in declaration order, and the reader
  // is constructed from this stream.
  std::istringstream input;
  McapReader reader;
  std::vector<McapMessage> messages;
};

struct Layout {
  const char* name;
  bool chunked;
  const char* compression;
  uint64_t chunk_size;
};

// The large chunk size holds the whole fixture in one chunk. At 300, with payloads of up to 89
// bytes, the fixture is spread over several chunks, which exercises the chunk boundaries for each
// compression.
const Layout kLayouts[] = {
    {"unchunked", false, "", 0},
    {"one chunk, stored", true, "", 1 << 20},
    {"one chunk, zstd", true, "zstd", 1 << 20},
    {"one chunk, lz4", true, "lz4", 1 << 20},
    {"small chunks, stored", true, "", 300},
    {"small chunks, zstd", true, "zstd", 300},
    {"small chunks, lz4", true, "lz4", 300},
};

// Options not named in the layout keep the writer's defaults.
McapWriterOptions optionsOf(const Layout& layout) {
  McapWriterOptions options;
  options.chunked = layout.chunked;
  options.compression = layout.compression;
  options.chunk_size = layout.chunk_size;
  return options;
}

TEST(McapFileTest, ReadsBackWhatWasWrittenInEveryLayout) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    TempDir dir;
    const Fixture f = writeFixture(dir, optionsOf(layout));
    const std::string bytes = slurp(f.path);
    ASSERT_EQ(bytes.substr(0, 8), std::string("\x89MCAP0\r\n", 8));
    // The same magic closes the file. The check above has already shown that at least eight bytes
    // exist, so the subtraction cannot wrap round.
    ASSERT_EQ(bytes.substr(bytes.size() - 8), bytes.substr(0, 8));

    const LinearRead read(bytes);
    const McapReader* reader = &read.reader;
    const std::vector<McapMessage>& got = read.messages;
    EXPECT_TRUE(reader->complete()) << reader->error();
    // Fatal, because the loop below indexes both vectors with the same counter.
    ASSERT_EQ(got.size(), f.messages.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(sameMessage(got[i], f.messages[i])) << "message " << i;
    }
    ASSERT_EQ(reader->channels().size(), 3u);
    EXPECT_EQ(reader->channels().at(3).topic, "/empty");
    EXPECT_EQ(reader->channels().at(3).metadata.at("why"), "no messages");
    EXPECT_EQ(reader->channels().at(1).metadata.at("k"), "v");
    EXPECT_EQ(reader->schemas().at(1).data, std::string("\0\1\2", 3));
    ASSERT_EQ(reader->metadata().size(), 1u);
    EXPECT_EQ(reader->metadata()[0].metadata.at("robot"), "arm");

    ASSERT_TRUE(reader->statistics().has_value());
    const McapStatistics& stats = *reader->statistics();
    EXPECT_EQ(stats.message_count, f.messages.size());
    EXPECT_EQ(stats.channel_count, 3u);
    EXPECT_EQ(stats.schema_count, 1u);
    EXPECT_EQ(stats.metadata_count, 1u);
    EXPECT_EQ(stats.chunk_count, f.chunk_ends.size());
    EXPECT_EQ(stats.message_start_time, f.messages.front().log_time);
    // The last message carries the highest time, since the fixture's log times never go down.
    EXPECT_EQ(stats.message_end_time, f.messages.back().log_time);
    // Channel 3 must be listed with a count of 0, not left out: the maps are compared whole.
    const std::map<uint16_t, uint64_t> counts{{1, 20}, {2, 20}, {3, 0}};
    EXPECT_EQ(stats.channel_message_counts, counts);
    // The index records and the chunks met while reading must both agree with the count derived
    // during writing; for the unchunked layout that count is 0.
    EXPECT_EQ(reader->chunkIndexes().size(), f.chunk_ends.size());
    EXPECT_EQ(reader->chunksRead(), f.chunk_ends.size());
  }
}

TEST(McapFileTest, IndexesPointAtEveryMessage) {
  for (const Layout& layout : kLayouts) {
    // A file without chunks has no chunk indexes to follow.
    if (!layout.chunked) continue;
    SCOPED_TRACE(layout.name);
    TempDir dir;
    const Fixture f = writeFixture(dir, optionsOf(layout));
    std::ifstream file(f.path, std::ios::binary);
    McapIndexedReader reader(file);
    ASSERT_TRUE(reader.readSummary()) << reader.error();
    std::vector<McapMessage> got;
    ASSERT_TRUE(reader.readMessages(&got)) << reader.error();

    std::vector<McapMessage> expected = f.messages;
    // The indexed reader is expected to deliver by log time. The sort has to be stable because
    // messages 6 and 7 share a time, and their written order is the one required.
    std::stable_sort(expected.begin(), expected.end(),
                     [](const McapMessage& a, const McapMessage& b) {
                       return a.log_time < b.log_time;
                     });
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(sameMessage(got[i], expected[i])) << "message " << i;
    }
    EXPECT_EQ(reader.channels().size(), 3u);
    ASSERT_EQ(reader.metadataIndexes().size(), 1u);
    McapMetadata metadata;
    // Fetches the record through its index entry, so a wrong offset in the entry shows up here.
    ASSERT_TRUE(reader.readMetadata(reader.metadataIndexes()[0], &metadata));
    EXPECT_EQ(metadata.name, "run");
    // One Summary Offset per group: schemas, channels, statistics, chunk
    // indexes, metadata indexes; each group's records all of its opcode.
    std::vector<uint8_t> groups;
    for (const auto& offset : reader.summaryOffsets()) {
      groups.push_back(offset.group_opcode);
    }
    EXPECT_EQ(groups, (std::vector<uint8_t>{0x03, 0x04, 0x0B, 0x08, 0x0D}));
  }
}

// Where each chunk record ends, from the chunk indexes of the whole file.
std::vector<uint64_t> chunkEnds(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  McapIndexedReader reader(file);
  EXPECT_TRUE(reader.readSummary()) << reader.error();
  std::vector<uint64_t> ends;
  for (const auto& index : reader.chunkIndexes()) {
    // The end is exclusive: the chunk's last byte is at this offset minus one, and the next record
    // starts at the offset itself.
    ends.push_back(index.chunk_start_offset + index.chunk_length);
  }
  return ends;
}

TEST(McapFileTest, FileCutShortIsReadUpToItsLastWholeChunk) {
  for (const char* compression : {"", "zstd", "lz4"}) {
    SCOPED_TRACE(compression);
    TempDir dir;
    McapWriterOptions options;
    options.compression = compression;
    options.chunk_size = 300;
    const Fixture f = writeFixture(dir, options);
    const std::string bytes = slurp(f.path);
    const std::vector<uint64_t> ends = chunkEnds(f.path);
    // Makes sure there is a first chunk, a last one and at least one between them, so the loop
    // below covers these positions.
    ASSERT_GE(ends.size(), 3u);
    ASSERT_EQ(ends.size(), f.chunk_ends.size());

    for (size_t k = 0; k < ends.size(); ++k) {
      // One byte short of a whole chunk, exactly at its end, and five bytes into the next record,
      // which is less than that record's nine bytes of opcode and length.
      for (uint64_t cut : {ends[k] - 1, ends[k], ends[k] + 5}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const LinearRead read(bytes.substr(0, cut));
        const McapReader* reader = &read.reader;
        const auto& got = read.messages;
        // With chunk ends {10, 21, 40} and k = 1, a cut one byte short leaves 10 messages and the
        // other two cuts leave 21. A cut inside the first chunk leaves none.
        const size_t expected = cut < ends[k]
                                    ? (k == 0 ? 0 : f.chunk_ends[k - 1])
                                    : f.chunk_ends[k];
        ASSERT_EQ(got.size(), expected);
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_TRUE(sameMessage(got[i], f.messages[i]));
        }
        // Holds even for the cut at the last chunk's end, where all messages come back: the
        // records that close the file are still absent.
        EXPECT_FALSE(reader->complete());
        EXPECT_NE(reader->error().find("the file ends"), std::string::npos)
            << reader->error();
      }
    }
    // Cut inside the header: not an MCAP file one can read.
    const LinearRead header_cut(bytes.substr(0, 12));
    // Twelve bytes are the magic and four of the nine bytes that open the header record.
    EXPECT_TRUE(header_cut.messages.empty());
    EXPECT_FALSE(header_cut.reader.error().empty());
    // All chunks are present here, but not the summary, so the indexed reader must refuse where
    // the linear one still delivers messages.
    std::istringstream cut(bytes.substr(0, ends.back()));
    McapIndexedReader indexed(cut);
    EXPECT_FALSE(indexed.readSummary());
  }
}

TEST(McapFileTest, DamagedChunkStopsReadingBeforeItsMessages) {
  for (const char* compression : {"", "zstd", "lz4"}) {
    SCOPED_TRACE(compression);
    TempDir dir;
    McapWriterOptions options;
    options.compression = compression;
    options.chunk_size = 300;
    const Fixture f = writeFixture(dir, options);
    std::string bytes = slurp(f.path);
    // Offsets are taken from the intact file on disk; the damage is done to the copy in memory.
    const std::vector<uint64_t> ends = chunkEnds(f.path);
    // A byte near the end of the second chunk's records.
    bytes[ends[1] - 3] = static_cast<char>(bytes[ends[1] - 3] ^ 0x5A);
    const LinearRead read(bytes);
    const McapReader* reader = &read.reader;
    // Nothing of the second chunk may come out, not even messages ahead of the damaged byte, and
    // reading does not resume with the third chunk.
    EXPECT_EQ(read.messages.size(), f.chunk_ends[0]);
    EXPECT_FALSE(reader->complete());
    EXPECT_NE(reader->error().find("chunk"), std::string::npos)
        << reader->error();
  }
}

TEST(McapFileTest, DamagedSummaryIsDetectedByBothReaders) {
  TempDir dir;
  const Fixture f = writeFixture(dir, McapWriterOptions());
  std::string bytes = slurp(f.path);
  // Counted back from the end: 8 bytes of closing magic, then a footer of 29, made up of 1 for the
  // opcode, 8 for the length and 20 for the content.
  const uint64_t footer_at = bytes.size() - 8 - 29;
  // The summary start is the footer's first field, right after its nine bytes of opcode and
  // length.
  const uint64_t summary_start = le64(bytes, footer_at + 9);
  // Twelve bytes in is past the first summary record's opcode and length, so the record's extent
  // stays the same and the flipped bit lies in its content.
  bytes[summary_start + 12] ^= 0x01;
  const LinearRead read(bytes);
  // The messages lie before the summary, so the linear reader still returns them and only its
  // verdict changes. The indexed reader depends on the summary and must fail before reading
  // messages.
  EXPECT_EQ(read.messages.size(), f.messages.size());
  EXPECT_FALSE(read.reader.complete());
  std::istringstream input(bytes);
  McapIndexedReader indexed(input);
  EXPECT_FALSE(indexed.readSummary());
  EXPECT_NE(indexed.error().find("CRC"), std::string::npos) << indexed.error();
}

// The bytes the format prescribes, assembled by hand: little-endian fields
// in the documented order, CRCs over the documented ranges (zlib's CRC-32
// computed here, independently of the writer).
TEST(McapFileTest, WritesTheDocumentedBytes) {
  TempDir dir;
  const std::string path = dir.file("plain.mcap");
  McapWriterOptions options;
  // Without chunks the channel and message records stand in the file as they are, where a byte
  // search can find them.
  options.chunked = false;
  // Fixes the library string in the header, which makes the header's bytes predictable.
  options.library = "x";
  McapWriter writer;
  std::string error;
  ASSERT_TRUE(writer.open(path, options, &error));
  writer.addSchema({1, "S", "protobuf", "ab"});
  writer.addChannel({5, 1, "/t", "protobuf", {{"p", "q"}}});
  // The eight bytes of the log time all differ, so a wrong byte order cannot go unnoticed.
  writer.write({5, 7, 0x0102030405060708ull, 9, "hi"});
  ASSERT_TRUE(writer.close(&error));
  const std::string bytes = slurp(path);

  // Record length 9: 4 for the empty profile's length, 4 for the library's length and 1 for "x".
  // The explicit total, 9 + 9 = 18, is needed because of the zero bytes.
  const std::string header(
      "\x01\x09\0\0\0\0\0\0\0"
      "\0\0\0\0"
      "\x01\0\0\0x",
      18);
  EXPECT_EQ(bytes.substr(8, header.size()), header);
  // Record length 0x24 = 36: two ids of 2 bytes, topic 4 + 2, encoding 4 + 8, metadata 4 + 10. The
  // metadata's own length, 10, counts bytes and not entries.
  const std::string channel(
      "\x04\x24\0\0\0\0\0\0\0"
      "\x05\0\x01\0"
      "\x02\0\0\0/t"
      "\x08\0\0\0protobuf"
      "\x0a\0\0\0\x01\0\0\0p\x01\0\0\0q",
      45);
  EXPECT_NE(bytes.find(channel), std::string::npos);
  // Record length 0x18 = 24: 2 + 4 + 8 + 8 and two bytes of payload. The payload has no length of
  // its own; it fills the rest of the record.
  const std::string message(
      "\x05\x18\0\0\0\0\0\0\0"
      "\x05\0"
      "\x07\0\0\0"
      "\x08\x07\x06\x05\x04\x03\x02\x01"
      "\x09\0\0\0\0\0\0\0"
      "hi",
      33);
  const size_t message_at = bytes.find(message);
  // Fatal, because the offsets below are derived from this position.
  ASSERT_NE(message_at, std::string::npos);

  // Data End follows the message; its CRC covers everything before it,
  // magic and header included.
  const size_t data_end_at = message_at + message.size();
  ASSERT_EQ(bytes[data_end_at], '\x0f');
  // The CRC comes after the nine bytes of opcode and length, and takes four more, which makes Data
  // End 13 bytes long.
  EXPECT_EQ(le32(bytes, data_end_at + 9), zlibCrc(bytes, 0, data_end_at));
  // The footer: summary start right after Data End, its CRC over the
  // summary and the footer up to the CRC field.
  const size_t footer_at = bytes.size() - 8 - 29;
  ASSERT_EQ(bytes.substr(footer_at, 9),
            std::string("\x02\x14\0\0\0\0\0\0\0", 9));
  EXPECT_EQ(le64(bytes, footer_at + 9), data_end_at + 13);
  // The CRC field is at 9 + 8 + 8 = 25, after the two summary offsets, and is the footer's last
  // field.
  EXPECT_EQ(le32(bytes, footer_at + 25),
            zlibCrc(bytes, data_end_at + 13, footer_at + 25));
}

// The fuzz seeds were assembled by a separate script straight from the
// format's description: our readers must agree with it.
TEST(McapFileTest, ReadsFilesOfAnotherWriter) {
  struct Case {
    const char* file;
    size_t messages;
    bool complete;
    // Whether the file is also read through its summary; the others are checked with the linear
    // reader alone.
    bool indexed;
  };
  const Case cases[] = {{"unchunked.mcap", 3, true, false},
                        {"chunked.mcap", 3, true, true},
                        {"cut_after_chunk.mcap", 3, false, false},
                        {"empty.mcap", 0, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string bytes = slurp(std::string(KAVO_SOURCE_DIR) +
                                    "/fuzz/corpus/mcap_reader/" + c.file);
    // A seed that cannot be found reads as empty and is reported here, instead of as a puzzling
    // reader failure.
    ASSERT_FALSE(bytes.empty());
    const LinearRead read(bytes);
    EXPECT_EQ(read.messages.size(), c.messages);
    EXPECT_EQ(read.reader.complete(), c.complete) << read.reader.error();
    if (!c.indexed) continue;
    std::istringstream input(bytes);
    McapIndexedReader indexed(input);
    ASSERT_TRUE(indexed.readSummary()) << indexed.error();
    std::vector<McapMessage> messages;
    ASSERT_TRUE(indexed.readMessages(&messages)) << indexed.error();
    EXPECT_EQ(messages.size(), c.messages);
  }
}

TEST(McapFileTest, RefusesWhatIsNotMcap) {
  // No bytes, no magic at all, and a magic that differs only in its version digit, which must be
  // refused as well.
  const std::string cases[] = {"", "hello world, not a file",
                               std::string("\x89MCAP1\r\n", 8)};
  for (const std::string& bytes : cases) {
    std::istringstream input(bytes);
    McapReader reader(input);
    EXPECT_FALSE(reader.open());
    EXPECT_FALSE(reader.error().empty());
  }
  TempDir dir;
  McapWriter writer;
  std::string error;
  McapWriterOptions options;
  // A compression the writer does not know must fail on `open`, with its name in the error, before
  // any message is accepted.
  options.compression = "brotli";
  EXPECT_FALSE(writer.open(dir.file("x.mcap"), options, &error));
  EXPECT_NE(error.find("brotli"), std::string::npos);
  // The parent directories do not exist, and the writer is expected to report that, not to create
  // them.
  EXPECT_FALSE(writer.open(dir.file("no/such/dir/x.mcap"), {}, &error));
}

}  // namespace
}  // namespace kavo
