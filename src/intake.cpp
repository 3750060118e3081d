#include "tallyd.h"
