// What the exports reach while a test runs (null between tests, when the
// exports answer as an unloaded library does).
#pragma once

namespace kvq {

struct Library;
class Platform;

namespace testing {

extern Library *current_library;
extern Platform *current_platform;

}  // namespace testing
}  // namespace kvq
