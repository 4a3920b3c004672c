#ifndef KAVO_SERVER_ENTRY_POINT_H_
#define KAVO_SERVER_ENTRY_POINT_H_

namespace kavo {

// The whole server process: configuration stage, summary, then serving
// until the gRPC server shuts down or fails to start. Returns the exit
// status: 0 after the server's run returned (also after a failed start),
// 1 when the configuration cannot be loaded or validated or a standard
// exception reaches it ("❌ Error: " and the message on standard error).
int runServer(int argc, char** argv);

}  // namespace kavo

#endif  // KAVO_SERVER_ENTRY_POINT_H_
