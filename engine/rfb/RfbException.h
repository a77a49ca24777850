#pragma once
// Failures of the RFB protocol and its decoders: what the server sent cannot be used.
#include <exception>
#include <string>

#include "common/UException.h"

namespace rfb {

class RfbException : public UException {
public:
    explicit RfbException(const std::string& text) : UException(text) {}
    RfbException(const std::string& text, std::exception_ptr cause)
        : UException(text), cause_(std::move(cause)) {}

    virtual const char* name() const noexcept { return "Rfb Exception"; }
    virtual const char* className() const noexcept { return "RfbException"; }
    const std::exception_ptr& cause() const noexcept { return cause_; }

private:
    std::exception_ptr cause_;
};

}  // namespace rfb
