#include "lib/app.hpp"

int main(int argc, char** argv) { return corvane::run(argc, argv); }
