#include "store/names.h"
#include "store/open.h"
