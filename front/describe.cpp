/*
 * Puts one set of figures into two forms at once: members for a JSON object and a line of plain
 * text. describeXpm builds both from the same facts, so their figures agree, and takes its colour
 * members from jsonColorMembers. The JSON text has neither braces nor a comma at its ends; whoever
 * joins it to other members adds them.
 */
#include "front/describe.h"

namespace front {

std::string jsonColorMembers(const host::ColorCount& colors) {
  return "\"colors\": " + std::to_string(colors.colors) +
         (colors.exact ? "" : ", \"colorsExact\": false");
}

Description describeXpm(const host::FileFacts& facts, const ImageFormat& format,
                        const host::ColorCount& colors) {
  const bool palette = format.depth == DEPTH_PALETTE;
  Description description;
  description.json = "\"format\": \"xpm\", \"width\": " + std::to_string(facts.width) +
                     ", \"height\": " + std::to_string(facts.height) +
                     ", \"bitsPerPixel\": " + std::to_string(facts.bitsPerPixel) +
                     ", \"imageSize\": " + std::to_string(facts.imageSize) + ", " +
                     jsonColorMembers(colors);
  std::string colorText = host::colorsInWords(colors);
  // A palette of 9 adds "paletteSize": 9 to the JSON and "(palette of 9)" to the line.
  if (palette) {
    description.json += ", \"paletteSize\": " + std::to_string(format.palette.size());
    colorText += " (palette of " + std::to_string(format.palette.size()) + ")";
  }
  description.line = std::to_string(facts.width) + " x " + std::to_string(facts.height) + ", " +
                     std::to_string(facts.bitsPerPixel) + " bits per pixel, image size " +
                     std::to_string(facts.imageSize) + " bytes, " + colorText;
  return description;
}

}  // namespace front
