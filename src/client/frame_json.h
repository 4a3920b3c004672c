#ifndef KAVO_CLIENT_FRAME_JSON_H_
#define KAVO_CLIENT_FRAME_JSON_H_

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "kavomesh.pb.h"

namespace kavo {

// Converts frames and other messages of the wire schema to and from JSON
// with protobuf's own mapping: one line per message, field names as the
// schema writes them (`sequence`, `object_id`), enums by name, 64-bit
// numbers as strings. Stateless; safe from any thread.
class FrameJson {
 public:
  // The message as one line of JSON without a trailing newline. Fields at
  // their zero value are left out unless `every_field` is set.
  static std::string toJson(const google::protobuf::Message& message,
                            bool every_field = false);

  // Parses one JSON object into `frame` (cleared first). Field names may be
  // written as in the schema or in lowerCamelCase; enums by name or number;
  // 64-bit numbers as numbers or strings. Unknown fields are an error.
  // Returns false and sets `error` to protobuf's explanation on failure.
  static bool parseFrame(std::string_view json, DataFrame* frame,
                         std::string* error);
};

}  // namespace kavo

#endif  // KAVO_CLIENT_FRAME_JSON_H_
