#include "Common/xpm.h"

int32_t xpmLoad(const FltLoadRequest* request) {
  (void)request;
  return FLT_ERR_FORMAT;
}
