// CRC-32 (the reflected polynomial 0xEDB88320, as zlib's) by the processor's own instructions,
// chosen at run time: on x86 by folding the input 16 bytes at a time with carry-less
// multiplication (PCLMULQDQ), on 64-bit ARM Linux by its CRC32 instructions. Other processors, and
// the web page, have neither, and leave every byte to the engine's tables.
#include "platform/platform_crc32.h"

#include <cstring>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define TARNFIX_CRC32_FOLDING 1
#include <cpuid.h>
#include <emmintrin.h>
#include <wmmintrin.h>
#elif defined(__GNUC__) && defined(__aarch64__) && defined(__linux__)
#define TARNFIX_CRC32_INSTRUCTIONS 1
#include <arm_acle.h>
#include <sys/auxv.h>
#endif

namespace {

#if defined(TARNFIX_CRC32_FOLDING)

// ---- The folding constants, derived from the polynomial ---------------------------------------
// Here a polynomial of degree below 64 is written "plainly" as an integer whose bit d is the
// coefficient of x^d. The data, as CRC-32 reads it, is the other way round: its first byte's lowest
// bit is its highest power. Loaded little-endian into a register, bit j of 16 bytes is the
// coefficient of x^(127 - j) among them, and the carry-less product of two such 64-bit halves
// (bit j: x^(63 - j)) holds the product of the polynomials times x. Each constant is therefore kept
// reversed, with the powers chosen so that that extra x lands the product where it is wanted.

// The polynomial without its x^32 term, written plainly.
constexpr uint32_t POLYNOMIAL = 0x04C11DB7u;

// x^n modulo the polynomial, written plainly.
constexpr uint32_t x_power_modulo(unsigned n)
{
    uint32_t remainder = 1;
    for (; n > 0; --n) remainder = (remainder << 1) ^ (remainder >> 31 ? POLYNOMIAL : 0);
    return remainder;
}

// x^64 divided by the polynomial, the quotient (degree 32), for Barrett's reduction.
constexpr uint64_t x64_quotient()
{
    const uint64_t divisor = uint64_t{1} << 32 | POLYNOMIAL;
    uint64_t quotient = uint64_t{1} << 32;
    uint64_t remainder = uint64_t{POLYNOMIAL} << 32;  // x^64 less divisor times x^32
    for (int degree = 63; degree >= 32; --degree)
        if (remainder >> degree & 1) {
            quotient |= uint64_t{1} << (degree - 32);
            remainder ^= divisor << (degree - 32);
        }
    return quotient;
}

// A polynomial of degree below 64, from plain to reversed (bit j: x^(63 - j)).
constexpr uint64_t reversed(uint64_t plain)
{
    uint64_t result = 0;
    for (int bit = 0; bit < 64; ++bit) result |= (plain >> bit & 1) << (63 - bit);
    return result;
}

// The two halves of a fold over distance bits: the leading 64 bits of a block move by
// x^(64 + distance), the trailing ones by x^distance; one x less in each, for the product's own.
struct fold_constants {
    uint64_t leading;
    uint64_t trailing;
};

constexpr fold_constants fold_over(unsigned distance)
{
    return {reversed(x_power_modulo(64 + distance - 1)), reversed(x_power_modulo(distance - 1))};
}

constexpr fold_constants FOLD_512 = fold_over(512);  // four blocks in flight
constexpr fold_constants FOLD_128 = fold_over(128);  // one block onto the next
// The last 128 bits to 32: their leading 64 moved by x^96 and the 96 bits' leading 32 by x^64,
// then Barrett's reduction by the quotient and the polynomial itself, each times x^31 so that their
// products land on whole 32-bit halves.
constexpr uint64_t REDUCE_96 = reversed(uint64_t{x_power_modulo(96)} << 31);
constexpr uint64_t REDUCE_64 = reversed(uint64_t{x_power_modulo(64)} << 31);
constexpr uint64_t BARRETT_QUOTIENT = reversed(x64_quotient() << 31);
constexpr uint64_t BARRETT_POLYNOMIAL = reversed((uint64_t{1} << 32 | POLYNOMIAL) << 31);

// The carry-less product of two plain 64-bit integers, for checking the constants as they are made.
struct product_128 {
    uint64_t low;
    uint64_t high;
};

constexpr product_128 carry_less(uint64_t first, uint64_t second)
{
    product_128 product = {0, 0};
    for (int bit = 0; bit < 64; ++bit)
        if (second >> bit & 1) {
            product.low ^= first << bit;
            if (bit != 0) product.high ^= first >> (64 - bit);
        }
    return product;
}

// The quotient is right: x^64 less quotient times polynomial leaves less than x^32.
constexpr product_128 QUOTIENT_TIMES_POLYNOMIAL =
    carry_less(x64_quotient(), uint64_t{1} << 32 | POLYNOMIAL);
static_assert(QUOTIENT_TIMES_POLYNOMIAL.high == 1 && QUOTIENT_TIMES_POLYNOMIAL.low >> 32 == 0,
              "x^64 divided by the polynomial");
// x^n moves as the tables of a CRC do: x^32 leaves the polynomial's low terms.
static_assert(x_power_modulo(32) == POLYNOMIAL && x_power_modulo(31) == 0x80000000u,
              "x^n modulo the polynomial");
// The published forms of the reduction's constants (the polynomial's reversed bits, shifted).
static_assert(BARRETT_POLYNOMIAL == 0x1DB710641u && BARRETT_QUOTIENT == 0x1F7011641u,
              "Barrett's constants");

// ---- Folding ------------------------------------------------------------------------------------

__attribute__((target("sse2,pclmul"))) inline __m128i load(const uint8_t* at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// block moved by the fold's distance: a polynomial of 96 bits, congruent to it times x^distance.
__attribute__((target("sse2,pclmul"))) inline __m128i fold(__m128i block, __m128i constants)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(block, constants, 0x00),
                         _mm_clmulepi64_si128(block, constants, 0x11));
}

__attribute__((target("sse2,pclmul"))) inline __m128i pair(fold_constants constants)
{
    return _mm_set_epi64x(static_cast<long long>(constants.trailing),
                          static_cast<long long>(constants.leading));
}

// The carry-less product of two 64-bit values, as two 64-bit halves.
__attribute__((target("sse2,pclmul"))) inline product_128 multiply(uint64_t first, uint64_t second)
{
    const __m128i product =
        _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(first)),
                             _mm_set_epi64x(0, static_cast<long long>(second)), 0x00);
    uint64_t halves[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), product);
    return {halves[0], halves[1]};
}

// The CRC register that 128 bits leave: the remainder of those bits times x^32, reversed.
__attribute__((target("sse2,pclmul"))) uint32_t reduce(__m128i block)
{
    uint64_t halves[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), block);
    // 96 bits: the leading 64 times x^96 plus the trailing 64 times x^32 (bit j: x^(95 - j)).
    const product_128 moved = multiply(halves[0], REDUCE_96);
    const uint64_t first = moved.low ^ halves[1];
    const uint64_t second = moved.high;
    // 64 bits: the leading 32 times x^64 plus the other 64.
    const uint64_t trailing = first >> 32 | second << 32;
    const uint64_t remainder = multiply(first & 0xFFFFFFFFu, REDUCE_64).low ^ trailing;
    // Barrett: the quotient of the leading 32 bits, then the remainder's trailing 32 bits.
    const uint64_t quotient = multiply(remainder & 0xFFFFFFFFu, BARRETT_QUOTIENT).low & 0xFFFFFFFFu;
    return static_cast<uint32_t>((remainder ^ multiply(quotient, BARRETT_POLYNOMIAL).low) >> 32);
}

__attribute__((target("sse2,pclmul"))) size_t fold_crc32(uint32_t* crc, const uint8_t* at,
                                                         size_t length)
{
    if (length < 64) return 0;
    const size_t taken = length & ~size_t{15};
    const uint8_t* const end = at + taken;
    // The register goes into the first 32 bits, as the tables take it into the first 4 bytes.
    __m128i first = _mm_xor_si128(load(at), _mm_cvtsi32_si128(static_cast<int>(~*crc)));
    __m128i second = load(at + 16);
    __m128i third = load(at + 32);
    __m128i fourth = load(at + 48);
    at += 64;
    const __m128i over_four = pair(FOLD_512);
    for (; end - at >= 64; at += 64) {
        first = _mm_xor_si128(fold(first, over_four), load(at));
        second = _mm_xor_si128(fold(second, over_four), load(at + 16));
        third = _mm_xor_si128(fold(third, over_four), load(at + 32));
        fourth = _mm_xor_si128(fold(fourth, over_four), load(at + 48));
    }
    const __m128i over_one = pair(FOLD_128);
    first = _mm_xor_si128(fold(first, over_one), second);
    first = _mm_xor_si128(fold(first, over_one), third);
    first = _mm_xor_si128(fold(first, over_one), fourth);
    for (; at != end; at += 16) first = _mm_xor_si128(fold(first, over_one), load(at));
    *crc = ~reduce(first);
    return taken;
}

// Asked once, as the program starts (a CPUID can cost tens of microseconds in a virtual machine),
// rather than through the compiler's own feature record, whose code would add 5 KiB to the stub.
// Anything checksummed before then goes by the tables, with the same result.
bool processor_folds()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (edx & bit_SSE2) && (ecx & bit_PCLMUL);
}

const bool FOLDING = processor_folds();

int has_folding()
{
    return FOLDING;
}

#elif defined(TARNFIX_CRC32_INSTRUCTIONS)

constexpr unsigned long HWCAP_CRC32_BIT = 1ul << 7;  // HWCAP_CRC32 of asm/hwcap.h

__attribute__((target("arch=armv8-a+crc"))) size_t instruction_crc32(uint32_t* crc,
                                                                     const uint8_t* at,
                                                                     size_t length)
{
    uint32_t state = ~*crc;
    const uint8_t* const end = at + length;
    for (; at != end && reinterpret_cast<uintptr_t>(at) % 8 != 0; ++at)
        state = __crc32b(state, *at);
    for (; end - at >= 8; at += 8) {
        uint64_t word;
        memcpy(&word, at, sizeof word);
        state = __crc32d(state, word);
    }
    for (; at != end; ++at) state = __crc32b(state, *at);
    *crc = ~state;
    return length;
}

int has_instructions()
{
    return (getauxval(AT_HWCAP) & HWCAP_CRC32_BIT) != 0;
}

#endif

}  // namespace

size_t platform_crc32_prefix(uint32_t* crc, const void* bytes, size_t length)
{
#if defined(TARNFIX_CRC32_FOLDING)
    if (has_folding()) return fold_crc32(crc, static_cast<const uint8_t*>(bytes), length);
#elif defined(TARNFIX_CRC32_INSTRUCTIONS)
    if (has_instructions())
        return instruction_crc32(crc, static_cast<const uint8_t*>(bytes), length);
#else
    (void)crc;
    (void)bytes;
    (void)length;
#endif
    return 0;
}

const char* platform_crc32_instructions()
{
#if defined(TARNFIX_CRC32_FOLDING)
    if (has_folding()) return "PCLMULQDQ folding";
#elif defined(TARNFIX_CRC32_INSTRUCTIONS)
    if (has_instructions()) return "ARMv8 CRC32 instructions";
#endif
    return nullptr;
}
