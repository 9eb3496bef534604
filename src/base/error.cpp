/*
 * Turns errno into an Error; call it before anything overwrites errno.
 */
#include "base/error.h"

#include <cerrno>

namespace lagwell {

Error Error::errnoError(std::string_view what) { return system(what, std::error_code(errno, std::generic_category())); }

}  // namespace lagwell
