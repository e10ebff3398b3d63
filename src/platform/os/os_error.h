// How an operating-system error reaches a text or a log field.
#pragma once

#include <string>

namespace velmar::platform::os {

// "{message} (os error {n})" for the error number `code`.
std::string os_error_text(int code);

}  // namespace velmar::platform::os
