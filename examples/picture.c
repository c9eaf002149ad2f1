/* A host of the picture interface (libxpmhost, xpmfilter/picture.h), which finds and loads the
 * filter itself and brings the stand-in kernel: loads an XPM file into a picture, prints its
 * size, depth and colours, and given OUT saves it there.
 *   example_picture IMAGE.xpm [OUT.xpm] */
#include <stdio.h>
#include <xpmfilter/picture.h>

int main(int argc, char** argv) {
  XpmPicture* picture = NULL;
  XpmPictureFailure failure;
  uint32_t version = xpmPictureVersion();
  int32_t transparent = 0;
  int32_t i;
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: %s IMAGE [OUT]\n", argv[0]);
    return 2;
  }
  if (xpmPictureLoadFile(argv[1], &picture, &failure) != FLT_OK) {
    fprintf(stderr, "%s: %s (%d)\n", argv[1], failure.reason, (int)failure.result);
    return 1;
  }
  for (i = 0; i < picture->colorCount; ++i)
    transparent += picture->palette[i].alpha == XPM_ALPHA_TRANSPARENT;
  printf("%dx%d %d bits, %d colours, %d transparent (libxpmhost %u.%u.%u)\n", (int)picture->width,
         (int)picture->height, (int)picture->depth, (int)picture->colorCount, (int)transparent,
         (unsigned)(version / 1000000), (unsigned)(version / 1000 % 1000),
         (unsigned)(version % 1000));
  if (argc == 3 && xpmPictureSaveFile(picture, argv[2], &failure) != FLT_OK) {
    fprintf(stderr, "%s: %s (%d)\n", argv[2], failure.reason, (int)failure.result);
    xpmPictureFree(picture);
    return 1;
  }
  xpmPictureFree(picture);
  return 0;
}
