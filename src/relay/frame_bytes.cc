#include "relay/frame_bytes.h"

#include <algorithm>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "kavomesh.pb.h"

namespace kavo {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

// The decoder's own nesting limit.
constexpr int kMaxDepth = 100;
constexpr uint32_t kSequenceField = 2;

bool validUtf8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra = 0;
    uint32_t code = 0;
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    if (n - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMin[extra] || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

bool validMessage(CodedInputStream& in, const uint8_t* base,
                  const Descriptor* type, int depth);

// A packed run of scalars: every element must decode.
bool validPacked(CodedInputStream& in, const FieldDescriptor& field) {
  switch (WireFormatLite::WireTypeForFieldType(
      static_cast<WireFormatLite::FieldType>(field.type()))) {
    case WireFormatLite::WIRETYPE_VARINT:
      while (in.BytesUntilLimit() > 0) {
        uint64_t value;
        if (!in.ReadVarint64(&value)) return false;
      }
      return true;
    case WireFormatLite::WIRETYPE_FIXED64:
      return in.BytesUntilLimit() % 8 == 0 && in.Skip(in.BytesUntilLimit());
    case WireFormatLite::WIRETYPE_FIXED32:
      return in.BytesUntilLimit() % 4 == 0 && in.Skip(in.BytesUntilLimit());
    default:
      return in.Skip(in.BytesUntilLimit());
  }
}

// One length-delimited field of `type`, its length already read.
bool validDelimited(CodedInputStream& in, const uint8_t* base,
                    const FieldDescriptor* field, uint32_t length, int depth) {
  if (field == nullptr) return in.Skip(static_cast<int>(length));
  if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
    if (depth + 1 >= kMaxDepth) return false;
    const CodedInputStream::Limit limit =
        in.PushLimit(static_cast<int>(length));
    const bool ok = validMessage(in, base, field->message_type(), depth + 1) &&
                    in.BytesUntilLimit() == 0;
    in.PopLimit(limit);
    return ok;
  }
  if (field->type() == FieldDescriptor::TYPE_STRING) {
    const int at = in.CurrentPosition();
    if (!in.Skip(static_cast<int>(length))) return false;
    return validUtf8(base + at, length);
  }
  if (field->is_packable()) {
    const CodedInputStream::Limit limit =
        in.PushLimit(static_cast<int>(length));
    const bool ok = validPacked(in, *field);
    in.PopLimit(limit);
    return ok;
  }
  return in.Skip(static_cast<int>(length));
}

// Reads a tag as the decoder does: at most five bytes, the bits of the
// fifth beyond 32 dropped. 0 when the tag does not decode.
uint32_t readTag(CodedInputStream& in, const uint8_t* base) {
  const uint8_t* p = base + in.CurrentPosition();
  const int available = std::min(in.BytesUntilLimit(), 5);
  uint32_t tag = 0;
  for (int i = 0; i < available; ++i) {
    tag |= static_cast<uint32_t>(p[i] & 0x7f) << (7 * i);
    if ((p[i] & 0x80) == 0) return in.Skip(i + 1) ? tag : 0;
  }
  return 0;
}

bool validMessage(CodedInputStream& in, const uint8_t* base,
                  const Descriptor* type, int depth) {
  while (in.BytesUntilLimit() != 0) {
    const uint32_t tag = readTag(in, base);
    // A zero tag, or a tag that does not decode.
    if (tag == 0 || WireFormatLite::GetTagFieldNumber(tag) == 0) return false;
    const WireFormatLite::WireType wire = WireFormatLite::GetTagWireType(tag);
    if (wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      uint32_t length;
      // A length past the end of the enclosing message: a limit pushed
      // with it would be clipped to that end and hide the fault.
      if (!in.ReadVarint32(&length) ||
          length > static_cast<uint32_t>(in.BytesUntilLimit())) {
        return false;
      }
      const FieldDescriptor* field =
          type->FindFieldByNumber(WireFormatLite::GetTagFieldNumber(tag));
      if (!validDelimited(in, base, field, length, depth)) return false;
      continue;
    }
    if (wire == WireFormatLite::WIRETYPE_END_GROUP) return false;
    // Scalars, and groups (which only unknown fields can be), skipped as a
    // decoder skips them; a malformed one fails.
    if (!WireFormatLite::SkipField(&in, tag)) return false;
  }
  return true;
}

}  // namespace

bool FrameBytes::valid(std::string_view bytes) {
  if (bytes.size() > INT32_MAX) return false;
  const auto* base = reinterpret_cast<const uint8_t*>(bytes.data());
  CodedInputStream in(base, static_cast<int>(bytes.size()));
  in.SetRecursionLimit(kMaxDepth);
  const CodedInputStream::Limit limit =
      in.PushLimit(static_cast<int>(bytes.size()));
  const bool ok = validMessage(in, base, DataFrame::descriptor(), 0);
  in.PopLimit(limit);
  return ok;
}

uint64_t FrameBytes::sequence(std::string_view bytes) {
  const auto* base = reinterpret_cast<const uint8_t*>(bytes.data());
  CodedInputStream in(base, static_cast<int>(bytes.size()));
  uint64_t sequence = 0;
  while (true) {
    const uint32_t tag = in.ReadTag();
    if (tag == 0) return sequence;
    if (tag == WireFormatLite::MakeTag(kSequenceField,
                                       WireFormatLite::WIRETYPE_VARINT)) {
      if (!in.ReadVarint64(&sequence)) return sequence;
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      return sequence;
    }
  }
}

}  // namespace kavo
