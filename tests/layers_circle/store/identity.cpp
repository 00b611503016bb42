#include "identity.h"
#include "store/names.h"
