#pragma once
#include "store/open.h"
