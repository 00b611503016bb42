#include "sources/reader.h"
#include "channels/client.h"
#include "store/record.h"
