/*
 * Hands out the font embedded in the binary as a start pointer and a byte count, both taken from
 * two assembler labels.
 */
#include "display/FallbackFont.h"

// The font file is pulled into read-only data by the assembler; TAVRIN_FALLBACK_FONT_PATH names it.
asm(".section .rodata\n"
    ".balign 16\n"
    ".global tavrinFallbackFontStart\n"
    ".hidden tavrinFallbackFontStart\n"
    "tavrinFallbackFontStart:\n"
    ".incbin \"" TAVRIN_FALLBACK_FONT_PATH "\"\n"
    ".global tavrinFallbackFontEnd\n"
    ".hidden tavrinFallbackFontEnd\n"
    "tavrinFallbackFontEnd:\n"
    ".previous\n");

// Declared as an array so that the name is the label's address; a pointer would load the font's
// first bytes as an address.
extern "C" __attribute__((visibility("hidden"))) const unsigned char tavrinFallbackFontStart[];
extern "C" __attribute__((visibility("hidden"))) const unsigned char tavrinFallbackFontEnd[];

namespace tavrin::player::display {

const unsigned char* fallbackFontData() { return tavrinFallbackFontStart; }
// The end label sits just past the last byte, so the difference is the exact size.
std::size_t fallbackFontSize() { return static_cast<std::size_t>(tavrinFallbackFontEnd - tavrinFallbackFontStart); }

}  // namespace tavrin::player::display
