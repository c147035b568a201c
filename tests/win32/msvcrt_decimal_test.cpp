// The reading's text (printDecimal, from the product's own source) against msvcrt's "%f", byte for
// byte: msvcrt.dll's own _snprintf, taken from its exports, since the printf that MinGW's C++
// headers give is MinGW's replacement, which rounds differently. Each float is widened to double
// as the run-time's caller widens it. msvcrt's locale is left at "C", as a program starts.
//
//   orvane_msvcrt_decimal_test              a sample: every exponent, every tie class, the edges
//   orvane_msvcrt_decimal_test --every K/N  part K (1 to N) of every float with |value| < 6e8,
//                                           which holds every reading the conversion can give
//
// Prints the first differences, the count compared and the closing "N passed, N failed" line.
#include "check.h"
#include "functions/decimal_text.h"

#include <windows.h>

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Snprintf = int(__cdecl*)(char*, std::size_t, const char*, ...);
using Setlocale = char*(__cdecl*)(int, const char*);

Snprintf runtimeSnprintf = nullptr;
long long compared = 0;
long long differing = 0;

// The largest |value| the conversion can give is below 2^31 x 262.14 / 1000 + 2^31 / 1000.
constexpr float READING_BOUND = 6e8f;

void compare(std::uint32_t bits) {
    auto value = std::bit_cast<float>(bits);
    char expected[64];
    int length = runtimeSnprintf(expected, sizeof(expected), "%f", static_cast<double>(value));
    char actual[DECIMAL_TEXT_MAX + 1];
    std::size_t written = printDecimal(value, actual);
    ++compared;
    bool same = length >= 0 && static_cast<std::size_t>(length) == written &&
                std::strcmp(actual, expected) == 0;
    if (!same && differing++ < 20) {
        std::printf("FAILED bits 0x%08lX: \"%s\" (%u characters), msvcrt \"%s\" (%d)\n",
                    static_cast<unsigned long>(bits), actual, static_cast<unsigned>(written),
                    expected, length);
    }
}

// A fixed pseudo-random sequence (splitmix64), so every run compares the same values.
std::uint64_t nextRandom(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

void compareWithNeighbours(std::uint32_t bits, std::uint32_t reach) {
    for (std::uint32_t step = 1; step <= reach; ++step) {
        compare(bits - step);
        compare(bits + step);
    }
    compare(bits);
}

void compareSample() {
    // Every bit pattern by a prime stride: each sign and exponent, fractions of every shape, NaN
    // payloads included.
    constexpr std::uint32_t STRIDE = 1021;
    for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += STRIDE) {
        compare(static_cast<std::uint32_t>(bits));
    }
    // Each binade's ends and middle, both signs.
    for (std::uint32_t sign : {0u, 0x80000000u}) {
        for (std::uint32_t exponent = 0; exponent <= 0xFF; ++exponent) {
            for (std::uint32_t fraction : {0x000000u, 0x000001u, 0x000002u, 0x3FFFFFu, 0x400000u,
                                           0x400001u, 0x7FFFFEu, 0x7FFFFFu}) {
                compare(sign | exponent << 23 | fraction);
            }
        }
    }
    // Exact ties at the sixth decimal: a value times 2 x 10^6 is an odd integer exactly when its
    // lowest set bit is 2^-7, so odd multiples of 2^-7 below 2^17. Every one below 2^7 (8192 per
    // sign), 8192 drawn per binade above, each with its neighbours.
    std::uint64_t state = 18;
    for (float sign : {1.0f, -1.0f}) {
        for (int top = 0; top <= 23;
             ++top) { // the multiple's highest bit: value in [2^(top-7), ..)
            std::uint32_t first = 1u << top;
            std::uint32_t count = top == 0 ? 1 : first / 2;
            bool every = count <= 8192 / 2;
            for (std::uint32_t i = 0; i < (every ? count : 8192u); ++i) {
                std::uint32_t pick =
                    every ? i : static_cast<std::uint32_t>(nextRandom(state) % count);
                std::uint32_t odd = top == 0 ? 1 : first | (2 * pick + 1);
                float tie = sign * std::ldexp(static_cast<float>(odd), -7);
                compareWithNeighbours(std::bit_cast<std::uint32_t>(tie), 2);
            }
        }
    }
    // The floats nearest each side of the rounding boundary (n + 1/2) millionths, for n drawn over
    // every magnitude from 10^-7 to 2^17: a decision of the last digit away from a tie.
    for (int i = 0; i < 40000; ++i) {
        double magnitude = std::ldexp(1.0, -23 + static_cast<int>(nextRandom(state) % 40));
        double millionths =
            std::floor(magnitude * 1e6 * (1.0 + (nextRandom(state) % 1000) / 1000.0));
        float boundary = static_cast<float>((millionths + 0.5) / 1e6);
        if (i % 2 == 1) {
            boundary = -boundary;
        }
        compareWithNeighbours(std::bit_cast<std::uint32_t>(boundary), 2);
    }
    // The edges: zeros, subnormals, the normal range's ends, the reading's bound, infinities and
    // NaNs of every kind.
    for (std::uint32_t bits : {0x00000000u,
                               0x80000000u,
                               0x00000001u,
                               0x80000001u,
                               0x007FFFFFu,
                               0x807FFFFFu,
                               0x00800000u,
                               0x80800000u,
                               0x7F7FFFFFu,
                               0xFF7FFFFFu,
                               0x7F800000u,
                               0xFF800000u,
                               0x7F800001u,
                               0xFF800001u,
                               0x7FBFFFFFu,
                               0xFFBFFFFFu,
                               0x7FC00000u,
                               0xFFC00000u,
                               0x7FC00001u,
                               0xFFC00001u,
                               0x7FFFFFFFu,
                               0xFFFFFFFFu,
                               std::bit_cast<std::uint32_t>(READING_BOUND),
                               std::bit_cast<std::uint32_t>(-READING_BOUND),
                               std::bit_cast<std::uint32_t>(5e-7f),
                               std::bit_cast<std::uint32_t>(-5e-7f),
                               std::bit_cast<std::uint32_t>(0.9999995f),
                               std::bit_cast<std::uint32_t>(65536.0078125f),
                               std::bit_cast<std::uint32_t>(-65536.0078125f)}) {
        compareWithNeighbours(bits, 2);
    }
}

// Part `part` of `parts` of the floats below the reading's bound, each with both signs.
void compareEvery(unsigned part, unsigned parts) {
    std::uint64_t end = std::bit_cast<std::uint32_t>(READING_BOUND); // exclusive
    std::uint64_t from = end * (part - 1) / parts;
    std::uint64_t to = end * part / parts;
    for (std::uint64_t bits = from; bits < to; ++bits) {
        compare(static_cast<std::uint32_t>(bits));
        compare(static_cast<std::uint32_t>(bits) | 0x80000000u);
    }
    std::printf("floats 0x%08llX to 0x%08llX, both signs\n", static_cast<unsigned long long>(from),
                static_cast<unsigned long long>(to - 1));
}

} // namespace

int main(int argc, char** argv) {
    unsigned part = 0;
    unsigned parts = 0;
    if (argc == 3 && std::strcmp(argv[1], "--every") == 0) {
        if (std::sscanf(argv[2], "%u/%u", &part, &parts) != 2 || part < 1 || part > parts) {
            std::printf("usage: orvane_msvcrt_decimal_test [--every K/N]\n");
            return 2;
        }
    } else if (argc != 1) {
        std::printf("usage: orvane_msvcrt_decimal_test [--every K/N]\n");
        return 2;
    }
    HMODULE msvcrt = LoadLibraryW(L"msvcrt.dll");
    if (!CHECK(msvcrt != nullptr)) {
        return finish();
    }
    runtimeSnprintf =
        reinterpret_cast<Snprintf>(reinterpret_cast<void*>(GetProcAddress(msvcrt, "_snprintf")));
    auto runtimeSetlocale =
        reinterpret_cast<Setlocale>(reinterpret_cast<void*>(GetProcAddress(msvcrt, "setlocale")));
    if (!CHECK(runtimeSnprintf != nullptr && runtimeSetlocale != nullptr)) {
        return finish();
    }
    // msvcrt's own numeric locale, which its "%f" follows, is the C locale.
    const char* numeric = runtimeSetlocale(LC_NUMERIC, nullptr);
    if (!CHECK(numeric != nullptr && std::strcmp(numeric, "C") == 0)) {
        return finish();
    }
    DWORD start = GetTickCount();
    if (parts == 0) {
        compareSample();
    } else {
        compareEvery(part, parts);
    }
    std::printf("%lld values compared with msvcrt's \"%%f\" in %lu ms, %lld differ\n", compared,
                static_cast<unsigned long>(GetTickCount() - start), differing);
    CHECK(compared > 0 && differing == 0);
    return finish();
}
