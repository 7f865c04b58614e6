#include <iostream>

#include "cli.h"

int main(int argc, char** argv) {
  int status = kestu::tools::cli::dispatch(argc, argv);
  // Output that could not be written (a full disk) is no success.
  if (!std::cout.flush()) {
    std::cerr << "kestu: cannot write standard output\n";
    return status == kestu::tools::cli::EXIT_OK ? kestu::tools::cli::EXIT_FAILED : status;
  }
  return status;
}
