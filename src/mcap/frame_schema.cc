/*
 * Packs the descriptor of a message type's file, with its imports, into the schema record of a
 * recording, by a depth-first walk from that file.
 */
#include "mcap/frame_schema.h"

#include <google/protobuf/descriptor.pb.h>

#include <set>

#include "kavomesh.pb.h"

namespace kavo {
namespace {

using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorSet;

// Adds `file` after its imports, each file once.
void addWithImports(const FileDescriptor& file, std::set<std::string>* added,
                    FileDescriptorSet* set) {
  // Marked before the recursion, so a file reached by two import paths is added once.
  if (!added->insert(file.name()).second) return;
  for (int i = 0; i < file.dependency_count(); ++i) {
    addWithImports(*file.dependency(i), added, set);
  }
  // Copied after the loop, so a reader can build the files in order with each import already
  // known.
  file.CopyTo(set->add_file());
}

}  // namespace

std::string FrameSchema::descriptorSet(
    const google::protobuf::Descriptor& type) {
  FileDescriptorSet set;
  std::set<std::string> added;
  addWithImports(*type.file(), &added, &set);
  return set.SerializeAsString();
}

McapSchema FrameSchema::dataFrameSchema(uint16_t id) {
  McapSchema schema;
  schema.id = id;
  schema.name = DataFrame::descriptor()->full_name();
  schema.encoding = kEncoding;
  schema.data = descriptorSet(*DataFrame::descriptor());
  return schema;
}

}  // namespace kavo
