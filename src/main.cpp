#include "shell/app.hpp"

int main(int argc, char** argv) {
  return quorvel::shell::run(argc, argv);
}
