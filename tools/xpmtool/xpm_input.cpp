/*
 * Turns the filter's result code, with the stage at which it came, into the words of a failure
 * message. The same code can mean different things when reading information, loading or saving, so
 * several cases test the stage; a pair without words of its own ends in the general message with
 * the number.
 */
#include "tools/xpmtool/xpm_input.h"

#include "xpmfilter/records.h"

namespace xpmtool {
std::string describeResult(int32_t result, Stage stage) {
  switch (result) {
    case FLT_ERR_NOMEM:
      return "out of memory";
    case FLT_ERR_READ:
      return "the data ends before the image is complete, or a pixel code is not in the colour "
             "table";
    case FLT_ERR_FORMAT:
      if (stage == Stage::Info) return "not an XPM file";
      if (stage == Stage::Load) return "the load failed unexpectedly inside the filter";
      return "the filter could not take a row of the image";
    case FLT_ERR_PARAM:
      if (stage == Stage::Save) return "the filter refused the image";
      return "the values string is missing, unterminated or longer than 80 characters";
    case FLT_ERR_OPEN:
      return stage == Stage::Save ? "cannot open or write the file" : "cannot open the file";
    case FLT_ERR_DEPTH:
      if (stage == Stage::Save) return "unsupported bit depth";
      return "unsupported bit depth (the values string gives no colours, or pixel codes that are "
             "not 1 to 7 characters long)";
    // Zero has its own words only while loading; at other stages it breaks out to the general
    // message.
    case 0:
      if (stage == Stage::Load) return "the image has no rows";
      break;
    default:
      break;
  }
  return "the filter failed with result " + std::to_string(result);
}

}  // namespace xpmtool
