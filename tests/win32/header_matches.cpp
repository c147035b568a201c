// include/orvane.h, the contract as hosts compile against it, says what the DLL's own declarations
// say: the same row layout, the same texts and the project's version. A drift fails the build.
#include "external/external.h"
#include "functions/device_call.h"
#include "functions/led.h"
#include "functions/luminance.h"

#include "orvane.h"

#include <cstddef>
#include <string_view>

static_assert(sizeof(OrvaneRow) == sizeof(XtableRow));
static_assert(offsetof(OrvaneRow, name) == offsetof(XtableRow, name));
static_assert(offsetof(OrvaneRow, descriptor) == offsetof(XtableRow, descriptor));
static_assert(offsetof(OrvaneRow, reserved3) == offsetof(XtableRow, reserved3));
static_assert(offsetof(OrvaneRow, function) == offsetof(XtableRow, function));
static_assert(offsetof(OrvaneRow, reserved5) == offsetof(XtableRow, reserved5));

// The row as the host writer's manual gives it for each build.
#if defined(_WIN64)
constexpr std::size_t MANUAL_ROW_SIZE = 40;
constexpr std::size_t MANUAL_ROW_OFFSETS[] = {0, 8, 16, 24, 32};
#else
constexpr std::size_t MANUAL_ROW_SIZE = 20;
constexpr std::size_t MANUAL_ROW_OFFSETS[] = {0, 4, 8, 12, 16};
#endif
static_assert(sizeof(OrvaneRow) == MANUAL_ROW_SIZE);
static_assert(offsetof(OrvaneRow, name) == MANUAL_ROW_OFFSETS[0]);
static_assert(offsetof(OrvaneRow, descriptor) == MANUAL_ROW_OFFSETS[1]);
static_assert(offsetof(OrvaneRow, reserved3) == MANUAL_ROW_OFFSETS[2]);
static_assert(offsetof(OrvaneRow, function) == MANUAL_ROW_OFFSETS[3]);
static_assert(offsetof(OrvaneRow, reserved5) == MANUAL_ROW_OFFSETS[4]);

static_assert(std::string_view(ORVANE_EXTERNAL_NAME) == EXTERNAL_NAME);
static_assert(std::string_view(ORVANE_REPLY_TEST_EXTERNAL) == TEST_REPLY);
static_assert(std::string_view(ORVANE_REPLY_NOT_FOUND) == NOT_FOUND_TEXT);
static_assert(std::string_view(ORVANE_REPLY_LED_WRITTEN) == LED_SUCCESS_TEXT);
static_assert(ORVANE_READING_MAX_LENGTH + 1 <= LUMINANCE_REPLY_SIZE);

// The build passes the project's version (CMakeLists.txt's project VERSION) in.
static_assert(std::string_view(ORVANE_VERSION) == ORVANE_PROJECT_VERSION);
static_assert(ORVANE_VERSION_MAJOR == ORVANE_PROJECT_VERSION_MAJOR);
static_assert(ORVANE_VERSION_MINOR == ORVANE_PROJECT_VERSION_MINOR);
static_assert(ORVANE_VERSION_PATCH == ORVANE_PROJECT_VERSION_PATCH);

// The header hands the table out as const rows; the DLL's getXtable stores its rows' address in
// that slot, which has the same representation.
static_assert(sizeof(const OrvaneRow*) == sizeof(XtableRow*));
