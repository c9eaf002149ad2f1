/*
 * Answers a save request with FLT_ERR_FORMAT and leaves the request unread.
 */
#include "Common/xpm.h"

int32_t xpmSave(FltSaveRequest* request) {
  (void)request;
  return FLT_ERR_FORMAT;
}
