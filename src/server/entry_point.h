#ifndef KAVO_SERVER_ENTRY_POINT_H_
#define KAVO_SERVER_ENTRY_POINT_H_

namespace kavo {

// The whole server process: "--version" anywhere among the arguments prints
// "kavomesh-server <version>" and returns 0 before anything else; otherwise
// the configuration stage, summary, then serving
// until the gRPC server shuts down or fails to start. Returns the exit
// status: 0 after the server has served and shut down, 1 when the
// configuration cannot be loaded or validated, when the server could not be
// started ("Failed to start gRPC server", "❌ Error starting server: ..."),
// or when a standard exception reaches it ("❌ Error: " and the message on
// standard error).
int runServer(int argc, char** argv);

}  // namespace kavo

#endif  // KAVO_SERVER_ENTRY_POINT_H_
