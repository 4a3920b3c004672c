/*
 * Passes the arguments to CliApp and exits with its status.
 */
#include "cli/cli_app.h"

int main(int argc, char** argv) { return kavo::CliApp().run(argc, argv); }
