#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <cerrno>
#include "util/clock.h"
