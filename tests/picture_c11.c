/* The picture interface from C11: a 2 x 2 palette picture with one transparent entry, saved to
 * memory and loaded back. */
#include <string.h>

#include "xpmfilter/picture.h"

/* Answers 1 when the picture comes back as it was saved and 0 at the first step that fails, so a
   caller sees only success or failure. */
int pictureRoundTripInC(void);

int pictureRoundTripInC(void) {
  XpmPicture* picture = xpmPictureCreate(2, 2, 8);
  if (picture == NULL) return 0;
  picture->colorCount = 2;
  /* Only entry 1 is set; entry 0 keeps what xpmPictureCreate gave it, and the check below expects
     that to load as opaque. */
  picture->palette[1] = (XpmColor){10, 20, 30, XPM_ALPHA_TRANSPARENT};
  const uint8_t pixels[] = {0, 1, 1, 0};
  memcpy(picture->pixels, pixels, sizeof pixels);

  uint8_t* text = NULL;
  size_t size = 0;
  XpmPictureFailure failure;
  int32_t result = xpmPictureSaveMemory(picture, NULL, &text, &size, &failure);
  xpmPictureFree(picture);
  if (result != FLT_OK) return 0;

  XpmPicture* loaded = NULL;
  result = xpmPictureLoadMemory(text, size, &loaded, &failure);
  xpmMemoryFree(text);
  if (result != FLT_OK) return 0;
  /* Comparing four bytes at once takes the two rows of two pixels to lie one after the other
     without padding. */
  int same = loaded->colorCount == 2 && memcmp(loaded->pixels, pixels, sizeof pixels) == 0 &&
             loaded->palette[1].alpha == XPM_ALPHA_TRANSPARENT &&
             loaded->palette[0].alpha == XPM_ALPHA_OPAQUE;
  xpmPictureFree(loaded);
  return same;
}
