#include "tallyd.h"

int tallyd_main(int, char **) { return 1; }
