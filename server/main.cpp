// dravon-server: the hardware server's entry point.
#include <iostream>

#include "application/application.h"

int main(int argc, char** argv) {
  Dravon::cProgramArguments Arguments(argc, argv);
  if (!Arguments.GetParseResult()) {
    std::cerr << "Try '" << argv[0] << " --help' for more information." << std::endl;
    return 1;
  }
  if (Arguments.GetPrintHelpFlag()) {
    Dravon::PrintHelp(argv);
    return 0;
  }
  if (Arguments.GetPrintVersionFlag()) {
    Dravon::PrintVersion(argv);
    std::cout << std::endl;
    return 0;
  }
  std::cerr << "Nothing to run: plugin loading is not available yet." << std::endl;
  return 0;
}
