// The conversion cases: five equal converter samples, a calibration, and the exact reply text. One
// table, checked on the pure conversion natively and through the function table on the native
// build and on both shipped DLLs, so all three must print the same text for every case.
#pragma once

#include <cstdint>

namespace scenarios {

struct ConversionCase {
    std::uint16_t sample; // all five samples
    std::int32_t slope;   // thousandths
    std::int32_t offset;  // thousandths
    const char* reply;
};

inline constexpr ConversionCase CONVERSION_CASES[] = {
    {0x0200, 1000, 0, "2.048000"},
    {0x0200, 1, 0, "0.002048"},
    {0x0200, 2000, -500, "3.596000"},
    {0x0200, 0, 1234, "1.234000"},
    {0x0200, -1000, 0, "-2.048000"},
    {0xFFFF, 1000, 0, "262.140015"}, // the samples count as unsigned
    {0x0000, 1000, 1234, "1.234000"},
    {0x0000, -7, 1234, "1.234000"},
    // These tell the exact single-precision steps from other arithmetic. Double precision
    // throughout, or one division after adding the two terms, gives "202.889099".
    {0x0FFF, 12345, 678, "202.889084"},
    // x87 excess precision carried between the steps gives "15358.006836", and so does one
    // division after adding the terms. 15358.0078125 is an exact tie, rounded away from zero.
    {0x1234, 1234567, -7654321, "15358.007813"},
    // Readings that are exact ties at the sixth decimal (odd multiples of 2^-7, common among
    // readings above 32768): the run-time's "%f" rounds them away from zero, where rounding to
    // even would give 65536.007812, -65536.007812 and 0.007812.
    {0x0200, 31999999, 0, "65536.007813"},
    {0x0200, -32000002, 0, "-65536.007813"},
    {0x0200, -16108, 32997, "0.007813"},
    {0x0200, 15720, -32218, "-0.023438"},
    // The widest readings: the most negative calibration with the largest samples, 17 characters
    // with the sign (a reply's text is at most ORVANE_READING_MAX_LENGTH, far more).
    {0xFFFF, INT32_MIN, 0, "-562941376.000000"},
    {0xFFFF, INT32_MIN, INT32_MIN, "-565088832.000000"},
    {0xFFFF, INT32_MAX, INT32_MAX, "565088832.000000"},
};

} // namespace scenarios
