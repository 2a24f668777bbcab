#include "lib.hpp"

int main(int argc, char** argv) { return quorvel::run(argc, argv); }
