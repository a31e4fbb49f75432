// The exception family of the zel framework. Failures travel as these
// exceptions inside an operation and become result codes at its boundary
// (frame/exception_mapping.h); none crosses an interface.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>

#include "zel/object.h"
#include "zel/result.h"
#include "zel/string.h"

namespace zel {

// Carries the source place, a UTF-16 message and an optional nested
// exception (owned; a copy holds a clone of it).
class Exception : public std::exception {
public:
    Exception(const char* file, std::uint32_t line, string16_t message = {});
    Exception(const Exception& other);
    Exception& operator=(const Exception& other);
    ~Exception() override;

    // The class name; "Unknown exception" for this base class.
    const char* what() const noexcept override;
    // Writes the class's description (the message for this class) into `out`.
    virtual void Description(string16_t& out) const;
    // Throws a copy of this exception as its most-derived class.
    [[noreturn]] virtual void Rethrow() const;
    // A heap copy as the most-derived class.
    virtual std::unique_ptr<Exception> Clone() const;

    string16_t Description() const;
    const char* File() const noexcept { return file_; }
    std::uint32_t Line() const noexcept { return line_; }
    const string16_t& Message() const noexcept { return message_; }
    const Exception* Nested() const noexcept { return nested_.get(); }
    // Keeps a clone of `nested` as the next exception of the chain.
    void SetNested(const Exception& nested);

private:
    const char* file_;
    std::uint32_t line_;
    string16_t message_;
    std::unique_ptr<Exception> nested_;
};

// Supplies Rethrow and Clone for the most-derived class `Derived`.
template <class Derived, class Base>
class ExceptionBase : public Base {
public:
    using Base::Base;

    [[noreturn]] void Rethrow() const override { throw static_cast<const Derived&>(*this); }
    std::unique_ptr<Exception> Clone() const override {
        return std::make_unique<Derived>(static_cast<const Derived&>(*this));
    }
};

// An exception that stands for a result code.
class ResultCodeException : public ExceptionBase<ResultCodeException, Exception> {
public:
    ResultCodeException(const char* file, std::uint32_t line, result_t result, string16_t message = {});

    const char* what() const noexcept override;
    // The message; ": " if the message is not empty; "0x", the code as 8
    // lowercase hexadecimal digits, " (", the code's text, ")".
    void Description(string16_t& out) const override;
    using Exception::Description;

    result_t Result() const noexcept { return result_; }

private:
    result_t result_;
};

// Thrown by the checks of a result code (frame/check.h); the message starts
// with the checking function's qualified name and a blank.
class CheckResultFailedException : public ExceptionBase<CheckResultFailedException, ResultCodeException> {
public:
    using ExceptionBase::ExceptionBase;
    const char* what() const noexcept override;
};

// Thrown when the service locator refuses an interface that is needed.
class GetInterfaceException : public ExceptionBase<GetInterfaceException, ResultCodeException> {
public:
    // The source is the object client ("objclient", line 130), the message empty.
    GetInterfaceException(result_t result, iid_t iid);
    GetInterfaceException(const char* file, std::uint32_t line, result_t result, iid_t iid);

    const char* what() const noexcept override;
    // As ResultCodeException, then ": " if that is not empty, "iid = 0x" and
    // the interface id as 8 lowercase hexadecimal digits.
    void Description(string16_t& out) const override;
    using Exception::Description;

    iid_t Iid() const noexcept { return iid_; }

private:
    iid_t iid_;
};

// Thrown by the checks of a condition (frame/check.h).
class CheckFailedException : public ExceptionBase<CheckFailedException, Exception> {
public:
    using ExceptionBase::ExceptionBase;
    const char* what() const noexcept override;
};

namespace contract {

// A broken precondition, invariant or postcondition of the code itself.
class RequireViolation : public ExceptionBase<RequireViolation, Exception> {
public:
    using ExceptionBase::ExceptionBase;
    const char* what() const noexcept override;
};

class InvariantViolation : public ExceptionBase<InvariantViolation, Exception> {
public:
    using ExceptionBase::ExceptionBase;
    const char* what() const noexcept override;
};

class EnsureViolation : public ExceptionBase<EnsureViolation, Exception> {
public:
    using ExceptionBase::ExceptionBase;
    const char* what() const noexcept override;
};

}  // namespace contract

// One exception: `what`, " - ", the description, ". At ", the file, "(",
// the line, ") ". A chain: each exception's text, outer first, the further
// ones each preceded by ";".
string16_t FullDescription(const Exception& exception);

}  // namespace zel
