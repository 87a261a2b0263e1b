#include "table.hpp"

int main(int argc, char** argv) {
  return kiv::scenarios::main_with(kiv::scenarios::scenario_table(), argc, argv);
}
