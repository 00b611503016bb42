#include <sys/eventfd.h>
#include <cerrno>
#include <string>
