/*
 * Hands the command line to a temporary BenchApp and returns its exit status.
 */
#include "bench/bench_app.h"

int main(int argc, char** argv) { return kavo::BenchApp().run(argc, argv); }
