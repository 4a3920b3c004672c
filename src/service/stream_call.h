#ifndef KAVO_SERVICE_STREAM_CALL_H_
#define KAVO_SERVICE_STREAM_CALL_H_

namespace kavo {

// One streaming call of the KavoStream service on the completion queue.
// Every operation the call starts carries one of its tags; the service's
// queue threads hand each completed tag back to handle().
//
// Lifetime: created and registered by the service before the call is
// requested, deleted by the service when handle() says the call is over
// (the done notification has arrived and no operation is outstanding).
class StreamCall {
 public:
  enum class Op { kAccept, kMetadata, kRead, kWrite, kFinish, kDone };
  struct Tag {
    StreamCall* call;
    Op op;
  };

  StreamCall() {
    for (int op = 0; op < kOps; ++op)
      tags_[op] = Tag{this, static_cast<Op>(op)};
  }
  virtual ~StreamCall() = default;
  StreamCall(const StreamCall&) = delete;
  StreamCall& operator=(const StreamCall&) = delete;
  // Asks the server for the next call of this kind. Called once.
  virtual void request() = 0;
  // Handles one completed operation; returns false once the call is over.
  // Several queue threads may call it at once for different operations.
  virtual bool handle(Op op, bool ok) = 0;
  // The server is shutting down: ends the call with UNAVAILABLE.
  virtual void shutDown() = 0;
  // The access tokens may have changed: a call that stays open (a push
  // subscription, a tap) ends, with the authorizer's status and line, once
  // the token that opened it no longer allows it.
  virtual void recheckToken() {}

 protected:
  // Constant after construction, so the queue threads only read them.
  void* tag(Op op) { return &tags_[static_cast<int>(op)]; }

 private:
  static constexpr int kOps = 6;
  Tag tags_[kOps];
};

}  // namespace kavo

#endif  // KAVO_SERVICE_STREAM_CALL_H_
