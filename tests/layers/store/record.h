#pragma once
#include "app/state.h"
#include "util/json.h"
