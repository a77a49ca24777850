/*
 * Rethrows the exception in flight to read its text; with none in flight this terminates.
 */
#include "common/ExceptionText.h"

#include <exception>

std::string exceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}
