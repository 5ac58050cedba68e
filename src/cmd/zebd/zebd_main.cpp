// zebd: see Startup.cpp.
#include "zebd.h"

int main(int argc, char** argv) { MAIN(argc, argv); }
