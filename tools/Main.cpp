// zodezazo: the command; everything it does lives in zodezazo_toolkit.
#include "Toolkit.h"

int main(int argc, char** argv) { return Tools::RunCommandLine(argc, argv); }
