/*
 * Checks the server's standard gRPC health and reflection services through a client that learns
 * message types at run time. The tests share one server, while each builds its own client for that
 * server's port. The last test goes furthest: it loads a service's schema, builds a request from
 * descriptors alone, sends it and reads the reply the same way.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "e2e/relay_test_server.h"
#include "e2e/schema_free_client.h"

namespace kavo::test {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using ::testing::IsSupersetOf;

constexpr int kServing = 1;

class StandardServicesTest : public SharedServerTest {
 protected:
  // Initialized after the base class but before SetUp(), so server_ must already be set and know
  // its port by then.
  SchemaFreeClient client_{"127.0.0.1:" + std::to_string(server_->port())};
};

TEST_F(StandardServicesTest, HealthReportsServingForServerAndEachService) {
  for (const char* service :
       {"", "kavo.KavoForwarder", "kavo.KavoAdmin", "kavo.KavoStream"}) {
    SCOPED_TRACE(service);
    // healthStatus yields an optional, so a failed query (nullopt) fails this comparison too.
    EXPECT_EQ(client_.healthStatus(service), kServing);
  }
  // A name the server does not serve is an error, not a status.
  EXPECT_EQ(client_.healthStatus("kavo.NoSuchService"), std::nullopt);
}

TEST_F(StandardServicesTest, ReflectionListsEveryService) {
  // A superset match lets the server offer further services without failing here.
  EXPECT_THAT(client_.listServices(),
              IsSupersetOf({"kavo.KavoForwarder", "kavo.KavoAdmin",
                            "grpc.health.v1.Health",
                            "grpc.reflection.v1alpha.ServerReflection"}));
}

// The schema learnt through reflection is enough to make a real call.
TEST_F(StandardServicesTest, ReflectedSchemaCallsJoinSession) {
  // Must come before the pool lookup, which can only find descriptors already loaded.
  ASSERT_TRUE(client_.loadSymbol("kavo.KavoForwarder"));
  const auto* service = client_.pool().FindServiceByName("kavo.KavoForwarder");
  ASSERT_NE(service, nullptr);
  const auto* join = service->FindMethodByName("JoinSession");
  ASSERT_NE(join, nullptr);

  std::unique_ptr<Message> request =
      client_.newMessage(join->input_type()->full_name());
  std::unique_ptr<Message> response =
      client_.newMessage(join->output_type()->full_name());
  ASSERT_TRUE(request && response);
  const auto* in = request->GetDescriptor();
  const auto* reflection = request->GetReflection();
  // Protobuf reflection checks types at run time: the setter must match the field's declared type,
  // and a renamed field would give a null descriptor here.
  reflection->SetUInt32(request.get(), in->FindFieldByName("session_id"), 77);
  reflection->SetString(request.get(), in->FindFieldByName("client_name"),
                        "schemaless");
  // The request owns the added element, so filling it through this pointer changes the request,
  // and it must not be deleted.
  Message* channel = reflection->AddMessage(
      request.get(), in->FindFieldByName("publish_channels"));
  channel->GetReflection()->SetUInt32(
      channel, channel->GetDescriptor()->FindFieldByName("channel_id"), 5);

  const grpc::Status status =
      client_.call("/kavo.KavoForwarder/JoinSession", *request, response.get());
  // An OK status only shows that the call completed; the join's own result is the success field
  // below.
  ASSERT_TRUE(status.ok()) << status.error_message();
  const auto* out = response->GetDescriptor();
  const auto* answer = response->GetReflection();
  EXPECT_TRUE(answer->GetBool(*response, out->FindFieldByName("success")));
  EXPECT_EQ(answer->GetUInt32(*response, out->FindFieldByName("session_id")),
            77u);
  const FieldDescriptor* channels = out->FindFieldByName("registered_channels");
  // Fatal on mismatch, because reading index 0 of an empty repeated field is invalid.
  ASSERT_EQ(answer->FieldSize(*response, channels), 1);
  EXPECT_EQ(answer->GetRepeatedUInt32(*response, channels, 0), 5u);
}

}  // namespace
}  // namespace kavo::test
