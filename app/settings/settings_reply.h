// How the settings models reach the service: each request is a closure that
// takes its arguments and a reply, and calls the reply once, on the main
// actor, with the result (null on failure) or the failure. The setup model's
// account requests have this shape; tests answer by hand.
#pragma once

#include <exception>
#include <functional>

namespace riduve {

template <class R>
using SettingsReply = std::function<void(R* result, std::exception_ptr error)>;

}  // namespace riduve
