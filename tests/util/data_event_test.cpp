/*
 * Checks the text that touch_data_event() writes for a fixed time: half a second given as ".5Z"
 * comes out with three decimals and a numeric offset, ".500+00:00".
 */
#include "util/data_event.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"
#include "util/files.h"
#include "util/time.h"

namespace util {
namespace {

TEST(TouchDataEvent, writes_the_time_without_a_line_end) {
  testing_support::TempHome home;
  time::set_now_for_tests(time::parse_rfc3339("2024-05-01T10:00:00.5Z"));
  touch_data_event();
  EXPECT_EQ(files::read_text(data_event_path(), util::files::FileKind::document).value(),
            "2024-05-01T10:00:00.500+00:00");
}

}  // namespace
}  // namespace util
