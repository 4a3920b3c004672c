/*
 * Connects the two streaming calls to the queues of a shared BaselineService. StreamFrames waits
 * in short slices and writes each batch it gets, and PublishFrames answers each frame before it
 * reads the next.
 */
#include "bench/baseline_stream_service.h"

#include <chrono>

namespace kavo {
namespace {

// How often a waiting frame stream looks whether its client went away;
// frames themselves wake it at once.
constexpr std::chrono::milliseconds kCancelCheck{100};

}  // namespace

grpc::Status BaselineStreamService::StreamFrames(
    grpc::ServerContext* context, const SubscribeFrameRequest* request,
    grpc::ServerWriter<SubscribeFrameResponse>* writer) {
  while (!context->IsCancelled()) {
    SubscribeFrameResponse message;
    grpc::Status refusal;
    if (!relay_.waitForFrames(*request, &message, kCancelCheck, &refusal)) {
      // An OK refusal means that only the 100 ms slice ran out, so the loop checks for
      // cancellation again.
      if (!refusal.ok()) return refusal;
      continue;
    }
    if (!writer->Write(message)) break;
  }
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream ended");
}

grpc::Status BaselineStreamService::PublishFrames(
    grpc::ServerContext*,
    grpc::ServerReaderWriter<PublishFrameResponse, PublishFrameRequest>*
        stream) {
  PublishFrameRequest request;
  while (stream->Read(&request)) {
    PublishFrameResponse answer;
    relay_.publish(request, &answer);
    // A failed write means the stream is broken, so no more requests are read.
    if (!stream->Write(answer)) break;
  }
  return grpc::Status::OK;
}

}  // namespace kavo
