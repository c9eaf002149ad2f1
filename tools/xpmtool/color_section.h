// The colour section of an XPM file the filter's writer laid out, and the rewrite that makes its
// transparent entries say None, as the host kit makes them (host/none_entries.h), with the
// reason xpmtool gives. No file system: the page's WebAssembly module uses it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace xpmtool {

// The colour section of a file the filter wrote: where its lines end (sectionEnd), and the text
// up to there with the transparent entries' colours made "None". False with a reason when the
// layout is not the writer's.
bool rewriteColorSection(const uint8_t* data, size_t size, const std::vector<bool>& transparent,
                         size_t* sectionEnd, std::string* text, std::string* reason);

// Replaces, in the XPM file the filter wrote, the colour line of each transparent entry with
// "None". The filter's writer fixes the layout: a header ending in "/* colors */", then one line
// per palette entry. false with a reason when the file is not laid out so.
bool markNoneEntries(std::vector<uint8_t>* file, const std::vector<bool>& transparent,
                     std::string* reason);

// The first lines of a file the filter saved under the name savedAs, their array renamed as a
// save under name names it. False with a reason when they do not declare the array as the
// filter's writer does.
bool renameArray(std::string* head, const std::u16string& savedAs, const std::u16string& name,
                 std::string* reason);

}  // namespace xpmtool
