#ifndef KAVO_TESTS_E2E_SCHEMA_FREE_CLIENT_H_
#define KAVO_TESTS_E2E_SCHEMA_FREE_CLIENT_H_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavo::test {

// A gRPC client that knows none of the server's schema files, the way
// grpcurl-style tools work: it speaks the health and reflection protocols
// by their wire numbers, builds the server's schema from the file
// descriptors that reflection returns, and calls unary methods with
// dynamic messages. Not thread-safe.
class SchemaFreeClient {
 public:
  explicit SchemaFreeClient(const std::string& address);

  // grpc.health.v1.Health/Check for `service`: the ServingStatus number
  // (1 is SERVING), or nullopt when the call failed.
  std::optional<int> healthStatus(const std::string& service);

  // Full names of the services listed by reflection.
  std::vector<std::string> listServices();

  // Loads the file that defines the service or message `symbol`, with its
  // dependencies, into the client's pool. Returns false when reflection could
  // not provide it.
  bool loadSymbol(const std::string& symbol);
  const google::protobuf::DescriptorPool& pool() const { return pool_; }

  // A new empty message of type `full_name` from the loaded schema.
  std::unique_ptr<google::protobuf::Message> newMessage(
      const std::string& full_name);

  // Calls the unary method `method` ("/pkg.Service/Method") with `request`
  // and parses the answer into `response`.
  grpc::Status call(const std::string& method,
                    const google::protobuf::Message& request,
                    google::protobuf::Message* response);

 private:
  // One reflection exchange: sends `request` (wire bytes of a
  // ServerReflectionRequest) and returns the response's wire bytes.
  std::optional<std::string> reflect(const std::string& request);
  grpc::Status unaryBytes(const std::string& method, const std::string& request,
                          std::string* response);

  std::shared_ptr<grpc::Channel> channel_;
  google::protobuf::DescriptorPool pool_;
  google::protobuf::DynamicMessageFactory factory_{&pool_};
};

}  // namespace kavo::test

#endif  // KAVO_TESTS_E2E_SCHEMA_FREE_CLIENT_H_
