#include "store/open.h"
#include "store/identity.h"
#include "store/schema.h"
