// tallyd's entry point; everything else lives in the tallyd unit so that tests link it.
#include "tallyd.h"

int main(int argc, char **argv) { return tallyd_main(argc, argv); }
