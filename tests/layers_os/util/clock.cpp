#include "util/clock.h"
#include <unistd.h>
#include <chrono>
