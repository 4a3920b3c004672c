#ifndef KAVO_MCAP_FRAME_SCHEMA_H_
#define KAVO_MCAP_FRAME_SCHEMA_H_

#include <google/protobuf/descriptor.h>

#include <string>

#include "mcap/mcap_records.h"

namespace kavo {

// The schema a recording carries so that any MCAP reader can decode its
// messages: a protobuf FileDescriptorSet holding the file that defines a
// message type and every file it imports (imports first), built at run
// time from the descriptors compiled into this program. Stateless; safe
// from any thread.
class FrameSchema {
 public:
  static constexpr char kEncoding[] = "protobuf";

  // The serialized FileDescriptorSet of `type`'s file and its imports.
  static std::string descriptorSet(const google::protobuf::Descriptor& type);

  // The Schema record of kavo.DataFrame with the given id.
  static McapSchema dataFrameSchema(uint16_t id);
};

}  // namespace kavo

#endif  // KAVO_MCAP_FRAME_SCHEMA_H_
