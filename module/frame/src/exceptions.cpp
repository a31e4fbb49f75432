/*
 * Implements the module's exceptions and their text form. Each exception holds a source position,
 * a message and optionally a nested exception that it owns, so copying the outermost one copies
 * the whole chain. FullDescription walks that chain and asks each link for its what() and
 * Description, which the derived classes override to add their code or interface id.
 */
#include "frame/exceptions.h"

#include <string>

#include "frame/result_text.h"
#include "frame/trace.h"

namespace zel {
namespace {

void AppendNarrow(string16_t& out, const char* text) {
    if (text) trace::AppendUtf16(out, text);
}

void AppendHex8(string16_t& out, std::uint32_t value) {
    static constexpr char16_t digits[] = u"0123456789abcdef";
    out += u"0x";
    // Goes from the top four bits down and keeps leading zeros, so 0x46 becomes 0x00000046.
    for (int shift = 28; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xFu];
}

}  // namespace

Exception::Exception(const char* file, std::uint32_t line, string16_t message)
    : file_(file ? file : ""), line_(line), message_(std::move(message)) {}

// The nested exception has a single owner, so the copy needs its own clone; a throw may copy the
// exception and destroy the source.
Exception::Exception(const Exception& other)
    : std::exception(other),
      file_(other.file_),
      line_(other.line_),
      message_(other.message_),
      nested_(other.nested_ ? other.nested_->Clone() : nullptr) {}

Exception& Exception::operator=(const Exception& other) {
    if (this != &other) {
        // Cloned before any member changes, so a failing clone leaves the chain as it was. The old
        // chain is replaced last because other may be a part of it.
        std::unique_ptr<Exception> nested = other.nested_ ? other.nested_->Clone() : nullptr;
        file_ = other.file_;
        line_ = other.line_;
        message_ = other.message_;
        nested_ = std::move(nested);
    }
    return *this;
}

Exception::~Exception() = default;

const char* Exception::what() const noexcept { return "Unknown exception"; }

void Exception::Description(string16_t& out) const { out = message_; }

// A throw expression uses the static type, so a derived object that reaches this body is cut down
// to a plain Exception. The same holds for Clone below.
void Exception::Rethrow() const { throw *this; }

std::unique_ptr<Exception> Exception::Clone() const { return std::make_unique<Exception>(*this); }

string16_t Exception::Description() const {
    string16_t text;
    Description(text);
    return text;
}

// Stores a clone, so the caller's exception may go out of scope; an earlier nested exception is
// dropped.
void Exception::SetNested(const Exception& nested) { nested_ = nested.Clone(); }

ResultCodeException::ResultCodeException(const char* file, std::uint32_t line, result_t result, string16_t message)
    : ExceptionBase(file, line, std::move(message)), result_(result) {}

const char* ResultCodeException::what() const noexcept { return "ResultCodeException"; }

void ResultCodeException::Description(string16_t& out) const {
    out = Message();
    // The separator needs a message before it: "Open failed" with 0x80000046 starts "Open failed:
    // 0x80000046 (", while an empty message starts directly with the code.
    if (!out.empty()) out += u": ";
    AppendHex8(out, static_cast<std::uint32_t>(result_));
    out += u" (";
    AppendNarrow(out, ResultCodeText(result_));
    out += u")";
}

const char* CheckResultFailedException::what() const noexcept { return "CheckResultFailedException"; }

// Throwers that pass no position, such as GetService, share this fixed one in the trace.
GetInterfaceException::GetInterfaceException(result_t result, iid_t iid)
    : GetInterfaceException("objclient", 130, result, iid) {}

GetInterfaceException::GetInterfaceException(const char* file, std::uint32_t line, result_t result, iid_t iid)
    : ExceptionBase(file, line, result), iid_(iid) {}

const char* GetInterfaceException::what() const noexcept { return "GetInterfaceException"; }

void GetInterfaceException::Description(string16_t& out) const {
    // Must come first, because the base assigns to out and would erase anything appended earlier.
    ResultCodeException::Description(out);
    if (!out.empty()) out += u": ";
    out += u"iid = ";
    AppendHex8(out, iid_);
}

const char* CheckFailedException::what() const noexcept { return "CheckFailedException"; }

namespace contract {
const char* RequireViolation::what() const noexcept { return "RequireViolation"; }
const char* InvariantViolation::what() const noexcept { return "InvariantViolation"; }
const char* EnsureViolation::what() const noexcept { return "EnsureViolation"; }
}  // namespace contract

string16_t FullDescription(const Exception& exception) {
    string16_t text;
    for (const Exception* current = &exception; current; current = current->Nested()) {
        // Links run from the outermost inwards, and each ends with a space, so two of them read "A
        // - x. At f(1) ;B - y. At g(2) ".
        if (current != &exception) text += u";";
        AppendNarrow(text, current->what());
        text += u" - ";
        text += current->Description();
        text += u". At ";
        AppendNarrow(text, current->File());
        text += u"(";
        AppendNarrow(text, std::to_string(current->Line()).c_str());
        text += u") ";
    }
    return text;
}

}  // namespace zel
