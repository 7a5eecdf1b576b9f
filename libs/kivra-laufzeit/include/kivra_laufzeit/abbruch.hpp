#pragma once
// Cancellation as an exception: how a wait that was cancelled ends (system_error with
// operation_aborted), e.g. a Vorhaben's result after abbrechen().

#include <exception>

namespace kivra_laufzeit {

bool ist_abbruch(std::exception_ptr e);

}  // namespace kivra_laufzeit
