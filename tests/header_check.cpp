// The public headers as a C++11 host includes them, pedantic and every warning an error.
#include <xpmfilter/kernel.h>
#include <xpmfilter/records.h>
#include <xpmfilter/standin.h>

int xpmHeaderCheckCxx();
int xpmHeaderCheckCxx() {
  return static_cast<int>(sizeof(FltSaveRequest) + sizeof(StandinStats)) + KERNEL_ORDINAL_OPEN;
}
