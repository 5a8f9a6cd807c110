// zelv-launcher: the launcher's executable.
#include "app/run.hpp"

int main() { zelv_launcher_lib::run(); }
