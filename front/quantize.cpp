/*
 * Reduces an RGBA picture to a palette picture of at most maxColors colours through libimagequant.
 * The attributes, the image and the result are made in that order, and their owners free them on
 * an early return. Pixels are remapped before the palette is read, since remapping can still
 * adjust it. Alpha is then cut to opaque or transparent.
 */
#include "front/quantize.h"

#include <libimagequant.h>

#include <memory>

namespace front {
namespace {

constexpr unsigned HALF_ALPHA = 128;
constexpr float FULL_DITHERING = 1.0f;

// Lets unique_ptr free a C handle; it is not called for a null one.
struct AttrFree {
  void operator()(liq_attr* attr) const { liq_attr_destroy(attr); }
};
struct ImageFree {
  void operator()(liq_image* image) const { liq_image_destroy(image); }
};
struct ResultFree {
  void operator()(liq_result* result) const { liq_result_destroy(result); }
};

std::string liqFailure(liq_error error) {
  if (error == LIQ_OUT_OF_MEMORY) return "out of memory while reducing the colours";
  return "libimagequant could not reduce the colours (error " + std::to_string(int(error)) + ")";
}

}  // namespace

bool reduceColors(const std::vector<Rgba>& pixels, int32_t width, int32_t height, int32_t maxColors,
                  ReducedImage* reduced, std::string* reason) {
  std::unique_ptr<liq_attr, AttrFree> attr(liq_attr_create());
  if (!attr) return (*reason = liqFailure(LIQ_OUT_OF_MEMORY), false);
  if (liq_error error = liq_set_max_colors(attr.get(), maxColors); error != LIQ_OK) {
    *reason = liqFailure(error);
    return false;
  }
  // Rgba is four bytes in the order libimagequant takes.
  static_assert(sizeof(Rgba) == 4);
  std::unique_ptr<liq_image, ImageFree> image(
      liq_image_create_rgba(attr.get(), pixels.data(), width, height, 0));
  if (!image) return (*reason = liqFailure(LIQ_OUT_OF_MEMORY), false);
  // Gets an owner only after success, when it holds a result.
  liq_result* raw = nullptr;
  if (liq_error error = liq_image_quantize(image.get(), attr.get(), &raw); error != LIQ_OK) {
    *reason = liqFailure(error);
    return false;
  }
  std::unique_ptr<liq_result, ResultFree> result(raw);
  liq_set_dithering_level(result.get(), FULL_DITHERING);
  // Remapping writes one index per pixel, so the space must be there first.
  reduced->indices.resize(pixels.size());
  if (liq_error error = liq_write_remapped_image(result.get(), image.get(), reduced->indices.data(),
                                                 reduced->indices.size());
      error != LIQ_OK) {
    *reason = liqFailure(error);
    return false;
  }
  const liq_palette* palette = liq_get_palette(result.get());
  reduced->format = ImageFormat{};
  reduced->format.width = width;
  reduced->format.height = height;
  reduced->format.depth = DEPTH_PALETTE;
  reduced->droppedAlpha = false;
  for (unsigned i = 0; i < palette->count; ++i) {
    const liq_color& c = palette->entries[i];
    Rgba entry{c.r, c.g, c.b, OPAQUE};
    // Alpha 200 becomes opaque and 100 becomes NONE_KEY_COLOR, and both set droppedAlpha; 0
    // becomes NONE_KEY_COLOR without setting it.
    if (c.a != OPAQUE && c.a != TRANSPARENT) reduced->droppedAlpha = true;
    // A transparent entry carries the filter's None colour, as a census gives it.
    if (c.a < HALF_ALPHA) entry = NONE_KEY_COLOR;
    reduced->format.palette.push_back(entry);
  }
  return true;
}

}  // namespace front
