#pragma once

namespace corvane {

// Builds the application and runs it until it exits; returns the process exit status.
int run(int argc, char** argv);

}  // namespace corvane
