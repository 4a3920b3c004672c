/*
 * Hands the arguments to runServer, whose result becomes the exit status.
 */
#include "server/entry_point.h"

int main(int argc, char** argv) { return kavo::runServer(argc, argv); }
