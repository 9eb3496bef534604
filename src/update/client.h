// GET requests to the release server: HTTPS with the system's root
// certificates (platform/trusted_roots) and the host name checked, the body
// handed on in pieces.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lagwell::update {

// Receives body bytes; false stops reading (not an error).
using BodySink = std::function<bool(std::string_view)>;

// GETs address with "User-Agent: Lagwell". A transport error is returned as
// such; a status other than 200 gives an error with the status text, worded
// by status(text). The body goes to sink only on 200.
Status get(const std::string& address, std::chrono::seconds timeout, const BodySink& sink,
           const std::function<std::string(std::string_view statusText)>& status);

}  // namespace lagwell::update
