#pragma once

#include <string>

#include <tl/expected.hpp>

namespace app_lib {

// Every fallible operation of the host answers a value or one error text; the
// texts are the ones the page sees, so they travel unchanged across modules.
template <class T>
using Result = tl::expected<T, std::string>;

inline tl::unexpected<std::string> fail(std::string text) { return tl::unexpected<std::string>(std::move(text)); }

}  // namespace app_lib
