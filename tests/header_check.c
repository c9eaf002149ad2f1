/* The public headers as a C11 host includes them: built with -std=c11 -pedantic and every warning
 * an error, so that a header that is not plain C fails the build. */
#include <xpmfilter/kernel.h>
#include <xpmfilter/records.h>
#include <xpmfilter/standin.h>

int xpmHeaderCheckC(void);
int xpmHeaderCheckC(void) {
  return (int)sizeof(FltSaveRequest) + (int)sizeof(StandinStats) + KERNEL_ORDINAL_OPEN;
}
