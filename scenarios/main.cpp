#include <exception>
#include <iostream>

#include "fixture.hpp"
#include "table.hpp"

int main(int argc, char** argv) {
  // The home is made and exported here, before any scenario thread can read the environment.
  try {
    kiv::scenarios::test_home();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return kiv::scenarios::main_with(kiv::scenarios::scenario_table(), argc, argv);
}
