/*
 * Tells a cancelled Asio operation from other failures by the exception's error code.
 */
#include <kivra_laufzeit/abbruch.hpp>

#include <system_error>

#include <asio/error.hpp>

namespace kivra_laufzeit {

bool ist_abbruch(std::exception_ptr e) {
  try {
    // Needs a non-null e; rethrowing exposes its type.
    std::rethrow_exception(e);
  } catch (const std::system_error& s) {
    return s.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace kivra_laufzeit
