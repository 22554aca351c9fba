// A failure of the HTTP transport itself: the request could not be sent or
// the answer not received (as opposed to an answer that arrived and was
// refused). The codes follow the URL-loading errors callers distinguish.
#pragma once

#include <exception>
#include <string>

namespace riduve {

class TransportError : public std::exception {
 public:
  enum class Code {
    timedOut,                // a time-out or a deadline was reached
    cancelled,               // the transport was shut down under the request
    unsupportedURL,          // not an http or https URL
    cannotFindHost,
    cannotConnectToHost,
    networkConnectionLost,   // the connection broke while sending or receiving
    badServerResponse,       // what came back was not a usable HTTP answer
    secureConnectionFailed,  // TLS could not be set up or verified
    unknown,
  };

  explicit TransportError(Code code, std::string detail = "")
      : code_(code), text_("transport: " + std::string(name(code)) + (detail.empty() ? "" : ": " + detail)) {}

  Code code() const { return code_; }
  const char* what() const noexcept override { return text_.c_str(); }

  static const char* name(Code code) {
    switch (code) {
      case Code::timedOut: return "timedOut";
      case Code::cancelled: return "cancelled";
      case Code::unsupportedURL: return "unsupportedURL";
      case Code::cannotFindHost: return "cannotFindHost";
      case Code::cannotConnectToHost: return "cannotConnectToHost";
      case Code::networkConnectionLost: return "networkConnectionLost";
      case Code::badServerResponse: return "badServerResponse";
      case Code::secureConnectionFailed: return "secureConnectionFailed";
      case Code::unknown: return "unknown";
    }
    return "unknown";
  }

 private:
  Code code_;
  std::string text_;
};

}  // namespace riduve
