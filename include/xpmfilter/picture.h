/* Pictures for applications: load an XPM file or buffer into a picture and save a picture as
 * XPM, through the filter, in libxpmhost. Valid C11 and C++.
 *
 * The library finds the filter itself, where XPMFILTER in the environment names it, else in the
 * plugin directory xpmfilter/ below its own directory (Linux: /usr/lib/MULTIARCH/xpmfilter/ in
 * the Debian packages) or beside itself (the build tree; Windows: xpmfilter.dll beside
 * libxpmhost.dll), and nowhere else; it loads it once, on first use, and nothing needs setting
 * up. Every function may be
 * called from several threads at once. Each returns FLT_OK (1) or a negative FLT_ERR_ code of
 * xpmfilter/records.h (0, FLT_NO_ROWS, for a file whose image has no pixels); a failure fills the
 * caller's XpmPictureFailure, when one is given, with that code and the reason in words, the
 * same words xpmtool gives. A function that returns sets errno to the system's error of a failure
 * that has one (a file that cannot be opened, a full disk) and to 0 otherwise. Every block a call
 * takes is released before it returns, whatever the outcome, except the picture or buffer it
 * hands out.
 *
 * Limits: a picture of more than XPM_PICTURE_PIXELS_MAX pixels is refused from its header, and a
 * file of more bytes than 16 per such pixel and 1 MiB before it is read (FLT_ERR_NOMEM). A file
 * is read once; all a call reads of it is one version of its bytes, whatever happens to the file
 * meanwhile (a large one through a private copy in an unnamed temporary file, not in memory). */
#ifndef XPMFILTER_PICTURE_H
#define XPMFILTER_PICTURE_H

#include <stddef.h>
#include <stdint.h>

#include "xpmfilter/records.h"

#if defined(_WIN32)
#define XPM_PICTURE_API
#else
#define XPM_PICTURE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A palette holds at most this many entries. */
#define XPM_PICTURE_PALETTE_MAX 256
/* XpmPictureFailure.reason holds at most this many bytes, its closing NUL included. */
#define XPM_PICTURE_REASON_BYTES 256
/* The most pixels a picture may have: as many as Pillow takes before it refuses an image as a
 * decompression bomb. */
#define XPM_PICTURE_PIXELS_MAX ((uint64_t)178956970)
/* Alpha of a transparent palette entry (one whose colour the file gives as None), and of an
 * opaque one. */
#define XPM_ALPHA_TRANSPARENT ((uint8_t)0)
#define XPM_ALPHA_OPAQUE ((uint8_t)255)

typedef struct XpmColor {
  uint8_t red;
  uint8_t green;
  uint8_t blue;
  uint8_t alpha; /* XPM_ALPHA_TRANSPARENT for None, XPM_ALPHA_OPAQUE for any other colour */
} XpmColor;

/* A picture: height rows of stride bytes, the top row first, no padding. A pixel is
 *   depth 8:  one byte, an index into palette;
 *   depth 16: a little-endian 16-bit 5-6-5 value, red in the top 5 bits, blue in the low 5;
 *   depth 24: red, green, blue bytes;
 *   depth 32: red, green, blue, alpha bytes.
 * Depth 8 has colorCount palette entries; an entry whose colour the file gives as None has the
 * filter's colour for None (178, 192, 220) and alpha 0, every other entry alpha 255. Saved, an
 * entry with alpha 0 is written as None; other alpha values of the palette are not kept. */
typedef struct XpmPicture {
  int32_t width;      /* pixels per row, 1 or more */
  int32_t height;     /* rows, 1 or more */
  int32_t depth;      /* bits per pixel: 8, 16, 24 or 32 */
  int32_t colorCount; /* palette entries in use (depth 8: 1 to 256; otherwise 0) */
  size_t stride;      /* bytes from one row to the next, at least width pixels' bytes */
  uint8_t* pixels;    /* height rows of stride bytes, the top row first */
  XpmColor palette[XPM_PICTURE_PALETTE_MAX]; /* the first colorCount entries are the palette */
} XpmPicture;

typedef struct XpmPictureInfo {
  int32_t width;  /* as the file's header gives it: 0 or less for an image without pixels */
  int32_t height; /* the same */
  int32_t depth;  /* 8, 16, 24 or 32, from the file's number of colours */
} XpmPictureInfo;

/* What the header and the colour section of a file give, without its rows: the size, the depth,
 * and for depth 8 the palette, as a loaded picture has them (alpha 0 where the file says None). */
typedef struct XpmPictureHeader {
  int32_t width;
  int32_t height;
  int32_t depth;
  int32_t colorCount;
  XpmColor palette[XPM_PICTURE_PALETTE_MAX];
} XpmPictureHeader;

typedef struct XpmPictureFailure {
  int32_t result;                        /* the call's result code */
  char reason[XPM_PICTURE_REASON_BYTES]; /* why, in words, NUL-terminated */
} XpmPictureFailure;

/* Loads the XPM file at path (the system's bytes, normally UTF-8) into a new picture, which
 * *picture receives on success (null otherwise); release it with xpmPictureFree. The file is
 * read once. */
XPM_PICTURE_API int32_t xpmPictureLoadFile(const char* path, XpmPicture** picture,
                                           XpmPictureFailure* failure);
/* The same from size bytes at data, which stay the caller's. */
XPM_PICTURE_API int32_t xpmPictureLoadMemory(const void* data, size_t size, XpmPicture** picture,
                                             XpmPictureFailure* failure);

/* Width, height and depth as the file's header gives them, without decoding the rows; a file is
 * read only as far as its header lies. */
XPM_PICTURE_API int32_t xpmPictureInfoFile(const char* path, XpmPictureInfo* info,
                                           XpmPictureFailure* failure);
XPM_PICTURE_API int32_t xpmPictureInfoMemory(const void* data, size_t size, XpmPictureInfo* info,
                                             XpmPictureFailure* failure);

/* What a load would give but the rows: the header and the colour section, read only as far as
 * they lie, for a host that opens a file before it loads it. A file that a load refuses from its
 * header alone (no pixels, beyond the limits, a colour section that ends early) is refused here
 * with the same result and reason. */
XPM_PICTURE_API int32_t xpmPictureHeaderFile(const char* path, XpmPictureHeader* header,
                                             XpmPictureFailure* failure);
XPM_PICTURE_API int32_t xpmPictureHeaderMemory(const void* data, size_t size,
                                               XpmPictureHeader* header,
                                               XpmPictureFailure* failure);

/* A picture of width x height at depth (8, 16, 24 or 32) with every pixel 0; depth 8 with
 * colorCount 1, its entry opaque black. Null when the size or depth is not one a picture can
 * have, or memory is short. */
XPM_PICTURE_API XpmPicture* xpmPictureCreate(int32_t width, int32_t height, int32_t depth);
XPM_PICTURE_API void xpmPictureFree(XpmPicture* picture);

/* Saves the picture as an XPM file at path, its C array named after the file name's part before
 * the first '.'. A regular file (new, or one the caller may write) is written under a name of its
 * own in its directory and takes the place of the old one only once it is complete, with the old
 * one's permissions; a failure leaves the old file as it was and nothing else. A device or FIFO
 * is written in place and kept (a FIFO without a reader fails at once). Symbolic links are
 * followed as open(2) follows them. A write beyond the process's file-size limit fails the call
 * with "File too large" where SIGXFSZ is ignored, as Python ignores it. */
XPM_PICTURE_API int32_t xpmPictureSaveFile(const XpmPicture* picture, const char* path,
                                           XpmPictureFailure* failure);
/* The same into a new buffer, which *data receives (*size its bytes); release it with
 * xpmMemoryFree. name gives the C array name as a file name would (null: "image"). */
XPM_PICTURE_API int32_t xpmPictureSaveMemory(const XpmPicture* picture, const char* name,
                                             uint8_t** data, size_t* size,
                                             XpmPictureFailure* failure);
XPM_PICTURE_API void xpmMemoryFree(void* data);

/* The warning to give when the picture is saved as it is, in the filter's direct-colour extension
 * (depth 16, 24 or 32), which only this filter reads: its cause from the pixels (partly
 * transparent ones, or more colours than a palette holds) and what the extension is, as xpmtool
 * words it: "its 1200 colours make a 24-bit XPM, the filter's direct-colour extension, which only
 * this filter reads (libXpm, gdk-pixbuf and netpbm refuse it)". At most size bytes of it, its NUL
 * included, go to words; returns the length of the whole text, as snprintf does, and 0 (an empty
 * text) for a picture of depth 8, which every reader opens, or one that cannot be saved. */
XPM_PICTURE_API size_t xpmPictureDirectColorWarning(const XpmPicture* picture, char* words,
                                                    size_t size);

/* The library's version as MAJOR * 1000000 + MINOR * 1000 + PATCH: 1001000 for 1.1.0. A program
 * built against one minor version runs with any later one of the same major version. */
XPM_PICTURE_API uint32_t xpmPictureVersion(void);

/* The calls whose result codes xpmPictureDescribeResult puts in words: a code means different
 * things to each (-9 from fltInfo is a file that is no XPM; from a save, a row the filter could
 * not take). */
#define XPM_PICTURE_CALL_INFO ((int32_t)0) /* fltInfo: the info functions, and every load first */
#define XPM_PICTURE_CALL_LOAD ((int32_t)1) /* fltLoad: the load functions */
#define XPM_PICTURE_CALL_SAVE ((int32_t)2) /* fltSave: the save functions */
/* A result code of the filter, as call gave it, in the words xpmtool uses for it ("not an XPM
 * file", "out of memory", ...), into text: at most size bytes with the closing NUL (nothing when
 * size is 0). Returns the length of the whole words without the NUL, as snprintf does, so that a
 * return of size or more means they were cut; 0 for a call not listed above. The reason in an
 * XpmPictureFailure says more where it can: why the file was refused, in the reader's words. */
XPM_PICTURE_API size_t xpmPictureDescribeResult(int32_t result, int32_t call, char* text,
                                                size_t size);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* XPMFILTER_PICTURE_H */
