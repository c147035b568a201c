#include "functions/decimal_text.h"

#include <bit>
#include <cstdint>

namespace {

constexpr int DECIMALS = 6;
constexpr std::uint64_t DECIMAL_SCALE = 1000000;

// A non-negative integer below 2^160, least significant limb first: wide enough for the largest
// float times 10^6 (below 2^148).
struct Wide {
    std::uint32_t limbs[5];
};

Wide wideOf(std::uint64_t value) {
    return Wide{
        {static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32), 0, 0, 0}};
}

void shiftLeft(Wide& number, int bits) {
    for (; bits >= 32; bits -= 32) {
        for (int i = 4; i > 0; --i) {
            number.limbs[i] = number.limbs[i - 1];
        }
        number.limbs[0] = 0;
    }
    if (bits == 0) {
        return;
    }
    for (int i = 4; i > 0; --i) {
        number.limbs[i] = number.limbs[i] << bits | number.limbs[i - 1] >> (32 - bits);
    }
    number.limbs[0] <<= bits;
}

// Divides in place and returns the remainder.
std::uint32_t divideByTen(Wide& number) {
    std::uint64_t remainder = 0;
    for (int i = 4; i >= 0; --i) {
        std::uint64_t part = remainder << 32 | number.limbs[i];
        number.limbs[i] = static_cast<std::uint32_t>(part / 10);
        remainder = part % 10;
    }
    return static_cast<std::uint32_t>(remainder);
}

bool isZero(const Wide& number) {
    for (std::uint32_t limb : number.limbs) {
        if (limb != 0) {
            return false;
        }
    }
    return true;
}

// mantissa x 2^exponent x 10^6, rounded to an integer, an exact half up: the run-time rounds a
// tie away from zero, and the sign is printed apart.
Wide scaledAndRounded(std::uint32_t mantissa, int exponent) {
    std::uint64_t product = std::uint64_t{mantissa} * DECIMAL_SCALE; // below 2^44
    if (exponent >= 0) {
        Wide scaled = wideOf(product);
        shiftLeft(scaled, exponent);
        return scaled;
    }
    int shift = -exponent;
    // From a shift of 45 on, the product is below half of 2^shift: it rounds to zero.
    if (shift > 44) {
        return wideOf(0);
    }
    std::uint64_t quotient = product >> shift;
    std::uint64_t remainder = product & ((std::uint64_t{1} << shift) - 1);
    std::uint64_t half = std::uint64_t{1} << (shift - 1);
    if (remainder >= half) {
        ++quotient;
    }
    return wideOf(quotient);
}

std::size_t copyText(const char* from, char* to) {
    std::size_t length = 0;
    for (; from[length] != '\0'; ++length) {
        to[length] = from[length];
    }
    to[length] = '\0';
    return length;
}

} // namespace

std::size_t printDecimal(float value, char* text) {
    auto bits = std::bit_cast<std::uint32_t>(value);
    std::uint32_t exponentField = bits >> 23 & 0xFF;
    std::uint32_t fraction = bits & 0x7FFFFF;
    char* at = text;
    if (bits >> 31 != 0) {
        *at++ = '-';
    }
    if (exponentField == 0xFF) {
        // The run-time's own words: any NaN with its sign set reads as the indefinite one.
        const char* word = fraction == 0 ? "1.#INF00" : at != text ? "1.#IND00" : "1.#QNAN0";
        return static_cast<std::size_t>(at - text) + copyText(word, at);
    }
    // value = mantissa x 2^exponent, exactly; subnormals have no implicit bit.
    std::uint32_t mantissa = exponentField != 0 ? fraction | 0x800000 : fraction;
    int exponent = (exponentField != 0 ? static_cast<int>(exponentField) : 1) - 150;
    Wide scaled = scaledAndRounded(mantissa, exponent);

    char digits[DECIMAL_TEXT_MAX]; // least significant first
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + divideByTen(scaled));
    } while (!isZero(scaled) || count <= DECIMALS);
    while (count > DECIMALS) {
        *at++ = digits[--count];
    }
    *at++ = '.';
    while (count > 0) {
        *at++ = digits[--count];
    }
    *at = '\0';
    return static_cast<std::size_t>(at - text);
}
