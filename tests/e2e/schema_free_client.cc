#include "e2e/schema_free_client.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/sync_stream.h>

#include <chrono>

namespace kavo::test {
namespace {

using google::protobuf::FileDescriptorProto;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

constexpr char kReflectionMethod[] =
    "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";
constexpr char kHealthMethod[] = "/grpc.health.v1.Health/Check";

// Field numbers of the reflection protocol.
constexpr int kRequestFileContainingSymbol = 4;
constexpr int kRequestListServices = 7;
constexpr int kResponseFileDescriptors = 4;
constexpr int kResponseListServices = 6;

grpc::ByteBuffer toBuffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

std::string fromBuffer(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (!buffer.Dump(&slices).ok()) return bytes;
  for (const grpc::Slice& slice : slices) {
    bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return bytes;
}

std::string encodeStringField(int number, const std::string& value) {
  UnknownFieldSet fields;
  fields.AddLengthDelimited(number, value);
  std::string bytes;
  fields.SerializeToString(&bytes);
  return bytes;
}

// The length-delimited values of field `number` in `bytes`.
std::vector<std::string> lengthDelimited(const std::string& bytes, int number) {
  UnknownFieldSet fields;
  std::vector<std::string> values;
  if (!fields.ParseFromString(bytes)) return values;
  for (int i = 0; i < fields.field_count(); ++i) {
    const UnknownField& field = fields.field(i);
    if (field.number() == number &&
        field.type() == UnknownField::TYPE_LENGTH_DELIMITED) {
      values.push_back(field.length_delimited());
    }
  }
  return values;
}

std::unique_ptr<grpc::ClientContext> contextWithDeadline() {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() +
                        std::chrono::seconds(30));
  return context;
}

}  // namespace

SchemaFreeClient::SchemaFreeClient(const std::string& address)
    : channel_(
          grpc::CreateChannel(address, grpc::InsecureChannelCredentials())) {}

std::optional<int> SchemaFreeClient::healthStatus(const std::string& service) {
  std::string response;
  if (!unaryBytes(kHealthMethod, encodeStringField(1, service), &response)
           .ok()) {
    return std::nullopt;
  }
  UnknownFieldSet fields;
  if (!fields.ParseFromString(response)) return std::nullopt;
  for (int i = 0; i < fields.field_count(); ++i) {
    if (fields.field(i).number() == 1 &&
        fields.field(i).type() == UnknownField::TYPE_VARINT) {
      return static_cast<int>(fields.field(i).varint());
    }
  }
  return 0;  // UNKNOWN is the default and is not sent
}

std::vector<std::string> SchemaFreeClient::listServices() {
  std::vector<std::string> names;
  const std::optional<std::string> response =
      reflect(encodeStringField(kRequestListServices, "*"));
  if (!response) return names;
  for (const std::string& list :
       lengthDelimited(*response, kResponseListServices)) {
    for (const std::string& service : lengthDelimited(list, 1)) {
      for (const std::string& name : lengthDelimited(service, 1)) {
        names.push_back(name);
      }
    }
  }
  return names;
}

bool SchemaFreeClient::loadSymbol(const std::string& symbol) {
  const std::optional<std::string> response =
      reflect(encodeStringField(kRequestFileContainingSymbol, symbol));
  if (!response) return false;
  std::vector<FileDescriptorProto> files;
  for (const std::string& list :
       lengthDelimited(*response, kResponseFileDescriptors)) {
    for (const std::string& bytes : lengthDelimited(list, 1)) {
      files.emplace_back();
      if (!files.back().ParseFromString(bytes)) return false;
    }
  }
  // Files arrive in no guaranteed order: build each once its imports are in.
  bool progress = true;
  while (progress) {
    progress = false;
    for (const FileDescriptorProto& file : files) {
      if (pool_.FindFileByName(file.name()) != nullptr) continue;
      bool ready = true;
      for (const std::string& dependency : file.dependency()) {
        ready = ready && pool_.FindFileByName(dependency) != nullptr;
      }
      if (ready && pool_.BuildFile(file) != nullptr) progress = true;
    }
  }
  return pool_.FindServiceByName(symbol) != nullptr ||
         pool_.FindMessageTypeByName(symbol) != nullptr;
}

std::unique_ptr<google::protobuf::Message> SchemaFreeClient::newMessage(
    const std::string& full_name) {
  const google::protobuf::Descriptor* type =
      pool_.FindMessageTypeByName(full_name);
  if (type == nullptr) return nullptr;
  return std::unique_ptr<google::protobuf::Message>(
      factory_.GetPrototype(type)->New());
}

grpc::Status SchemaFreeClient::call(const std::string& method,
                                    const google::protobuf::Message& request,
                                    google::protobuf::Message* response) {
  std::string bytes;
  grpc::Status status = unaryBytes(method, request.SerializeAsString(), &bytes);
  if (status.ok() && !response->ParseFromString(bytes)) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "unparsable answer");
  }
  return status;
}

std::optional<std::string> SchemaFreeClient::reflect(
    const std::string& request) {
  auto context = contextWithDeadline();
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>>
      stream(grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer,
                                                       grpc::ByteBuffer>::
                 Create(channel_.get(),
                        grpc::internal::RpcMethod(
                            kReflectionMethod,
                            grpc::internal::RpcMethod::BIDI_STREAMING),
                        context.get()));
  grpc::ByteBuffer answer;
  if (!stream->Write(toBuffer(request)) || !stream->WritesDone() ||
      !stream->Read(&answer)) {
    return std::nullopt;
  }
  grpc::ByteBuffer rest;
  while (stream->Read(&rest)) {
  }
  if (!stream->Finish().ok()) return std::nullopt;
  return fromBuffer(answer);
}

grpc::Status SchemaFreeClient::unaryBytes(const std::string& method,
                                          const std::string& request,
                                          std::string* response) {
  auto context = contextWithDeadline();
  grpc::ByteBuffer answer;
  grpc::Status status =
      grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
          channel_.get(),
          grpc::internal::RpcMethod(method.c_str(),
                                    grpc::internal::RpcMethod::NORMAL_RPC),
          context.get(), toBuffer(request), &answer);
  if (status.ok()) *response = fromBuffer(answer);
  return status;
}

}  // namespace kavo::test
