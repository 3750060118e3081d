#include "zeq.h"
