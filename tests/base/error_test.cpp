#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

namespace lagwell {
namespace {

// "Access denied" as the system itself reports it.
#ifdef _WIN32
constexpr int kSystemDenied = 5;  // ERROR_ACCESS_DENIED
#else
constexpr int kSystemDenied = EACCES;
#endif

// Callers ask what went wrong by meaning; the code may come in the system's
// own category (as Windows reports every error) or the generic one, and may
// sit anywhere in the chain of causes.
TEST(Error, IsMatchesAConditionWhateverTheCategory) {
  const Error system = Error::system("open", std::error_code(kSystemDenied, std::system_category()));
  const Error generic = Error::system("open", std::make_error_code(std::errc::permission_denied));
  const Error wrapped = Error::wrap("can't save", system);
  for (const Error* e : {&system, &generic, &wrapped}) {
    EXPECT_TRUE(e->is(std::errc::permission_denied)) << e->message();
    EXPECT_FALSE(e->is(std::errc::address_in_use)) << e->message();
  }
  EXPECT_FALSE(Error("no code").is(std::errc::permission_denied));
}

}  // namespace
}  // namespace lagwell
