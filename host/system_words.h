// The system's reason for an error number, as strerror words it, thread-safe: every message of
// the kit and its front ends that tells a system error uses these words.
#pragma once

#include <string>

namespace host {

std::string systemWords(int error);

}  // namespace host
