/*
 * Recovers the concrete type behind an exception pointer by rethrowing it and catching it, then
 * stores a copy through copying().
 */
#include "shared/foundation/shared_failure.h"

#include "platform/http/transport_error.h"
#include "platform/runtime/task_local.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/signed_http.h"
#include "shared/foundation/signed_request.h"

namespace riduve {

SharedFailure SharedFailure::of(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled& e) {
    // The copy has the type named in the handler, here and below. A class derived from one of
    // these would be cut down to that base unless it had a handler of its own further up.
    return copying(e);
  } catch (const TransportError& e) {
    return copying(e);
  } catch (const NativeSignedHTTP::Status& e) {
    return copying(e);
  } catch (const NativeFailure& e) {
    return copying(e);
  } catch (const NativeStorageFailure& e) {
    return copying(e);
  } catch (const NativeUploadClosed& e) {
    return copying(e);
  } catch (const PosixError& e) {
    return copying(e);
  } catch (const JsonReadError& e) {
    return copying(e);
  } catch (...) {
    SharedFailure shared;
    // The captured pointer keeps the exception object alive for as long as a copy of this failure
    // exists.
    shared.raise_ = [error] { std::rethrow_exception(error); };
    return shared;
  }
}

}  // namespace riduve
