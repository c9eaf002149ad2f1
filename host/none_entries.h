// The colour entries that say None. The filter gives None an opaque key colour and writes every
// entry as a hexadecimal colour; a host that shows None as transparent finds those entries with
// the module's own entry reader, as the loader reads them, and marks transparent entries None in
// the file the filter wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host {

// For each palette entry of the XPM file the kernel opens under name, whether its colour comes
// from the value "None" (exactly that spelling, in the entry's last pair that sets a colour).
// Empty for a direct-colour file, or when the header cannot be read; shorter than the palette
// when the data ends in the colour section.
std::vector<bool> noneEntries(const std::u16string& name);

// Why a host cannot mark None in a file the filter wrote: its colour section is not laid out as
// the writer lays it out.
inline constexpr char OTHER_SECTION_LAYOUT[] =
    "the filter wrote a colour section of another layout";

// The colour section of an XPM file the filter's writer wrote, with each transparent entry's
// colour made "None": the new text up to the end of the section, and where the section ends in
// data. False when the layout is not the writer's (a header ending in "/* colors */", then one
// line per palette entry).
bool rewriteNoneEntries(const uint8_t* data, size_t size, const std::vector<bool>& transparent,
                        std::string* section, size_t* sectionEnd);

// The same on a whole file in memory.
bool markNoneEntries(std::vector<uint8_t>* file, const std::vector<bool>& transparent);

}  // namespace host
