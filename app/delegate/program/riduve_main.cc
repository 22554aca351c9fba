// The application program `riduve`.
#include "app/delegate/program_entry.h"

int main(int argc, char** argv) { return riduve::riduveMain(argc, argv); }
