#pragma once
#include "util/json.h"
