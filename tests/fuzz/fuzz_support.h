// What the fuzz targets share: a temporary Zomet folder and home for the process, and the
// application set up on a shell that keeps nothing it is given.
#pragma once

#include <string_view>

#include "app/application.h"
#include "app/dispatcher.h"

namespace fuzzing {

// Points ZOMET_HOME and HOME at a new temporary folder (removed when the process ends); the
// first call only.
void use_temporary_home();

// The application, set up once over the temporary home (on first use) with its command table.
app::Application& application();
const app::Dispatcher& dispatcher();

// The bytes of a fuzz input as text.
inline std::string_view text_of(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzzing
