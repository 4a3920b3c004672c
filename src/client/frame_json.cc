#include "client/frame_json.h"

#include <google/protobuf/util/json_util.h>

namespace kavo {

std::string FrameJson::toJson(const google::protobuf::Message& message,
                              bool every_field) {
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  options.always_print_primitive_fields = every_field;
  std::string json;
  // Printing fails only for Any fields with unknown types; the schema has
  // none, so the status carries no information here.
  (void)google::protobuf::util::MessageToJsonString(message, &json, options);
  return json;
}

bool FrameJson::parseFrame(std::string_view json, DataFrame* frame,
                           std::string* error) {
  frame->Clear();
  google::protobuf::util::JsonParseOptions options;
  auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(json.data(), json.size()), frame, options);
  if (status.ok()) return true;
  *error = std::string(status.message());
  frame->Clear();
  return false;
}

}  // namespace kavo
