/*
 * Pins down how the frame turns errors into text and result codes. The first tests build
 * exceptions by hand and compare their descriptions, class names, nested chains and copies. The
 * mapping tests then throw from small functions and hand the exception in flight to the mapper,
 * directly or through MethodFrame, reading the trace back from a FakeTracer. The last test runs
 * the check macros inside a sample class, because their messages begin with the name of the
 * function that did the check. Expected strings are compared whole, so changing a separator, a
 * space or the case of a hex digit breaks them.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "encryption/crypto_disk/result_codes.h"
#include "fake_host.h"
#include "frame/check.h"
#include "frame/crypto_disk_state.h"
#include "win32/base.h"
#include "frame/exception_mapping.h"
#include "frame/exceptions.h"
#include "frame/trace.h"

namespace sample::crypto_disk {
// Namespace, class and method name all reach the expected message, so renaming or moving this type
// means changing the expected text too.
struct CryptoDiskManagerImpl {
    void Unmount() const { ZEL_THROW_RESULT(encryption::file_encryption::crypto_disk::eNotMounted); }
};
}  // namespace sample::crypto_disk

namespace {

using zel::trace::ToUtf8;

TEST(Exceptions, DescriptionsOfTheClasses) {
    // Without a message the description is only the code in eight hex digits and its text in
    // brackets.
    EXPECT_EQ(ToUtf8(zel::CheckResultFailedException("file", 1, zel::eAlreadyExists).Description()),
              "0x80010105 (Already exists)");
    // A message goes in front of the code, joined by a colon and a space.
    EXPECT_EQ(ToUtf8(zel::ResultCodeException("file", 1, zel::eNotFound, u"Looking").Description()),
              "Looking: 0x8000004c (Not found)");
    // Takes no file, line or message; the interface id follows the code instead, in lower-case
    // hex.
    EXPECT_EQ(ToUtf8(zel::GetInterfaceException(zel::eNotFound, 0x6EF3329B).Description()),
              "0x8000004c (Not found): iid = 0x6ef3329b");
    // This class has no result code, so the message stands alone, as it does for the base class.
    EXPECT_EQ(ToUtf8(zel::CheckFailedException("file", 1, u"plain").Description()), "plain");
    EXPECT_EQ(ToUtf8(zel::Exception("file", 1, u"base").Description()), "base");
}

TEST(Exceptions, CheckMessageStartsWithTheCheckingFunction) {
    try {
        sample::crypto_disk::CryptoDiskManagerImpl().Unmount();
        FAIL() << "no exception";
    } catch (const zel::CheckResultFailedException& exception) {
        // The thrown code survives unchanged even though the text table has no entry for it; the
        // description then falls back to "Unknown result code".
        EXPECT_EQ(exception.Result(), encryption::file_encryption::crypto_disk::eNotMounted);
        EXPECT_EQ(ToUtf8(exception.Description()),
                  "sample::crypto_disk::CryptoDiskManagerImpl::Unmount : 0xaf160006 (Unknown result code)");
        // The location is the bare file name, without directory or extension, so it does not
        // depend on where the sources were built.
        EXPECT_STREQ(exception.File(), "exceptions_test");
    }
}

// The text of what() is fixed for each class and ignores the message and the code, which are found
// only in the description.
TEST(Exceptions, WhatNamesTheClass) {
    EXPECT_STREQ(zel::Exception("f", 1).what(), "Unknown exception");
    EXPECT_STREQ(zel::ResultCodeException("f", 1, 0).what(), "ResultCodeException");
    EXPECT_STREQ(zel::CheckResultFailedException("f", 1, 0).what(), "CheckResultFailedException");
    EXPECT_STREQ(zel::GetInterfaceException(0, 0).what(), "GetInterfaceException");
    EXPECT_STREQ(zel::CheckFailedException("f", 1).what(), "CheckFailedException");
    EXPECT_STREQ(zel::contract::RequireViolation("f", 1).what(), "RequireViolation");
}

TEST(Exceptions, FullDescriptionOfAChainAndItsCopies) {
    // The trailing space belongs to the message and is kept, which is why the expected text reads
    // "Outer : 0x80000045" with a space before the colon.
    zel::CheckResultFailedException outer("crypto_disk_file_impl", 120, zel::eAccessDenied, u"Outer ");
    zel::GetInterfaceException inner(zel::eNotFound, 0x6EF3329B);
    // The nested exception is a temporary that dies with this statement, so the chain has to hold
    // its own copy for the text below to come out right. It is attached before inner itself is
    // nested into outer, so that outer receives the complete chain.
    inner.SetNested(zel::CheckFailedException("functor", 7, u"innermost"));
    outer.SetNested(inner);

    // Each link reads "class - description. At file(line) " and the links are joined by a
    // semicolon, outermost first. The middle link was given no location and reports a fixed one.
    const std::string expected =
        "CheckResultFailedException - Outer : 0x80000045 (Access denied). At crypto_disk_file_impl(120) "
        ";GetInterfaceException - 0x8000004c (Not found): iid = 0x6ef3329b. At objclient(130) "
        ";CheckFailedException - innermost. At functor(7) ";
    EXPECT_EQ(ToUtf8(zel::FullDescription(outer)), expected);

    const zel::CheckResultFailedException copy = outer;
    EXPECT_EQ(ToUtf8(zel::FullDescription(copy)), expected);
    // A copy owns its own nested chain. If both pointed at the same nested object, the lifetime of
    // one would depend on the other.
    ASSERT_NE(copy.Nested(), outer.Nested());

    const std::unique_ptr<zel::Exception> clone = outer.Clone();
    // Clone is called on the derived object but returns a base pointer, so the cast proves that
    // the dynamic type was kept and not sliced to the base.
    EXPECT_NE(dynamic_cast<zel::CheckResultFailedException*>(clone.get()), nullptr);
    EXPECT_EQ(ToUtf8(zel::FullDescription(*clone)), expected);
    try {
        // Called through the base pointer, yet caught as the derived class with its code and chain
        // intact.
        clone->Rethrow();
    } catch (const zel::CheckResultFailedException& rethrown) {
        EXPECT_EQ(rethrown.Result(), zel::eAccessDenied);
        EXPECT_EQ(ToUtf8(zel::FullDescription(rethrown)), expected);
    }
}

// One row of the mapping table: what is thrown, the result code it must become and the single
// trace line it must leave.
struct MappingCase {
    const char* name;
    void (*thrower)();
    zel::result_t expected;
    const char* traced;  // null: nothing traced
};

[[noreturn]] void ThrowRequire() { throw zel::contract::RequireViolation("contract", 1, u"x"); }
[[noreturn]] void ThrowInvariant() { throw zel::contract::InvariantViolation("contract", 2); }
[[noreturn]] void ThrowEnsure() { throw zel::contract::EnsureViolation("contract", 3); }
[[noreturn]] void ThrowResult() { throw zel::CheckResultFailedException("stage", 9, zel::eAccessDenied, u"F "); }
// Carries a success code on purpose. An exception must not come out as success, so the mapping
// answers eUnexpected, while the trace still shows the original 0x00000000.
[[noreturn]] void ThrowZeroResult() { throw zel::ResultCodeException("stage", 10, zel::sOk); }
[[noreturn]] void ThrowCheckFailed() { throw zel::CheckFailedException("stage", 11, u"broken"); }
[[noreturn]] void ThrowBadAlloc() { throw std::bad_alloc(); }
// A length error counts as lack of memory, like bad_alloc. It also derives from std::exception, so
// a general handler for that type must not get it first, or the answer would be eUnknownException
// as for the runtime error.
[[noreturn]] void ThrowLengthError() { throw std::length_error("too long"); }
[[noreturn]] void ThrowRuntimeError() { throw std::runtime_error("runtime"); }
// Not derived from any exception class, so there is no text to trace and only the result code is
// left.
[[noreturn]] void ThrowInteger() { throw 42; }

TEST(ExceptionMapping, AnswersInTheOrderOfTheHandlersAndTracesTheChain) {
    const MappingCase cases[] = {
        {"require", ThrowRequire, zel::eRequireViolation, "P: RequireViolation - x. At contract(1) "},
        {"invariant", ThrowInvariant, zel::eInvariantViolation, "P: InvariantViolation - . At contract(2) "},
        {"ensure", ThrowEnsure, zel::eEnsureViolation, "P: EnsureViolation - . At contract(3) "},
        {"result", ThrowResult, zel::eAccessDenied,
         "P: CheckResultFailedException - F : 0x80000045 (Access denied). At stage(9) "},
        {"zero result", ThrowZeroResult, zel::eUnexpected,
         "P: ResultCodeException - 0x00000000 (No error). At stage(10) "},
        {"check", ThrowCheckFailed, zel::eUnknownException, "P: CheckFailedException - broken. At stage(11) "},
        {"bad_alloc", ThrowBadAlloc, zel::eOutOfMemory, "P: std::bad_alloc"},
        {"length_error", ThrowLengthError, zel::eOutOfMemory, "P: too long"},
        {"runtime_error", ThrowRuntimeError, zel::eUnknownException, "P: runtime"},
        {"int", ThrowInteger, zel::eUnknownException, nullptr},
    };
    for (const MappingCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A new tracer for each row, so that its lines come from this row alone.
        zel::testing::FakeTracer tracer;
        zel::result_t traced = 0;
        zel::result_t untraced = 0;
        try {
            testCase.thrower();
        } catch (...) {
            // Both calls have to stay inside the handler, since they take no exception argument
            // and look at the one being handled. The first must also leave that exception in place
            // for the second.
            traced = zel::MapCurrentException(&tracer, "P: ", zel::traceLevelFailure);
            untraced = zel::MapCurrentExceptionUntraced();
        }
        EXPECT_EQ(traced, testCase.expected);
        EXPECT_EQ(untraced, testCase.expected);
        if (testCase.traced) {
            // Exactly one line is expected, which also shows that the untraced mapping added none.
            EXPECT_EQ(tracer.Lines(), std::vector<std::string>{testCase.traced});
        } else {
            EXPECT_TRUE(tracer.Lines().empty());
        }
    }
}

TEST(ExceptionMapping, MethodFrameCatchesEverythingAndTracesWithTheFunctionName) {
    zel::testing::FakeTracer tracer;
    // A result returned by the callable passes through unchanged, including sFalse, which is a
    // success code other than sOk.
    EXPECT_EQ(zel::MethodFrame(&tracer, "ns::C::Op", [] { return zel::sFalse; }), zel::sFalse);
    // A callable that returns nothing counts as success.
    EXPECT_EQ(zel::MethodFrame(&tracer, "ns::C::Op", [] {}), zel::sOk);
    EXPECT_EQ(zel::MethodFrame(&tracer, "ns::C::Op", []() -> zel::result_t { ThrowResult(); }), zel::eAccessDenied);
    EXPECT_EQ(zel::MethodFrame(&tracer, "ns::C::Op", []() -> zel::result_t { throw 1; }), zel::eUnknownException);
    // A null tracer is allowed: the exception is still caught and mapped, only the trace is
    // skipped.
    EXPECT_EQ(zel::MethodFrame(nullptr, "ns::C::Op", []() -> zel::result_t { ThrowBadAlloc(); }), zel::eOutOfMemory);
    // Five calls leave one line. Two succeed, the thrown int has no text and the last call has no
    // tracer. The function name and a space serve as the prefix.
    EXPECT_EQ(tracer.Lines(), std::vector<std::string>{
                                  "ns::C::Op CheckResultFailedException - F : 0x80000045 (Access denied). At stage(9) "});
}

TEST(ExceptionMapping, NonAsciiTextIsTracedAsUtf8) {
    zel::testing::FakeTracer tracer;
    try {
        // The first special character, U+00E4, takes one UTF-16 unit and becomes the two bytes c3
        // a4. The second, U+1F600, takes a surrogate pair and has to be joined before it can
        // become the four bytes f0 9f 98 80.
        throw zel::CheckFailedException("f", 1, u"K\u00e4se \U0001F600");
    } catch (...) {
        zel::MapCurrentException(&tracer, "", zel::traceLevelFailure);
    }
    EXPECT_EQ(tracer.Lines(), std::vector<std::string>{"CheckFailedException - K\xc3\xa4se \xf0\x9f\x98\x80. At f(1) "});
}

}  // namespace

namespace sample::files {
// Uses each of the three check macros in a member function, so that the tests can compare the
// function name and the joined message pieces.
struct FileSystemImpl {
    int calls = 0;
    // Counts its calls, which shows how often the macro evaluates the expression it is given.
    zel::result_t Answer(zel::result_t result) {
        ++calls;
        return result;
    }
    void CreateDirectory(zel::ConstString16 path) {
        ZEL_CHECK_RESULT(Answer(zel::eAlreadyExists), zel::trace::Quoted(path), " must NOT exist.");
    }
    void Check(bool condition, encryption::file_encryption::crypto_disk::crypto_disk_state state) const {
        // Mixes narrow text, an enumeration and a UTF-16 character in one message; the enumeration
        // is written as its qualified name.
        ZEL_CHECK(condition, "Invalid state: ", state, " drive '", u'K', "'");
    }
    void Win32(bool succeeded) const { ZEL_CHECK_WIN32(succeeded, "call failed"); }
};
}  // namespace sample::files

namespace {

TEST(Checks, MessagesJoinTheFunctionNameAndPiecesOfAnyKind) {
    sample::files::FileSystemImpl fileSystem;
    const zel::string16_t path = u"Z:\\home\\\u00e4nn";
    try {
        fileSystem.CreateDirectory(path);
        FAIL() << "no exception";
    } catch (const zel::CheckResultFailedException& exception) {
        EXPECT_EQ(exception.Result(), zel::eAlreadyExists);
        // Quoted adds the quotation marks but does not double the backslashes; the doubled ones
        // here are only C++ escapes.
        EXPECT_EQ(exception.Message(), u"sample::files::FileSystemImpl::CreateDirectory \"Z:\\home\\\u00e4nn\" must NOT exist.");
        EXPECT_EQ(fileSystem.calls, 1);  // the checked expression is evaluated once
    }
    try {
        fileSystem.Check(false, encryption::file_encryption::crypto_disk::crypto_disk_state::Formating);
        FAIL() << "no exception";
    } catch (const zel::CheckFailedException& exception) {
        EXPECT_EQ(ToUtf8(exception.Message()),
                  "sample::files::FileSystemImpl::Check Invalid state: crypto_disk_state::Formating drive 'K'");
    }
    // A condition that holds must not throw, whatever the state value is.
    EXPECT_NO_THROW(fileSystem.Check(true, {}));
    // Must come before the failing check, which takes its result from the thread's last error: 5
    // comes out as eAccessDenied.
    SetLastError(5);
    try {
        fileSystem.Win32(false);
        FAIL() << "no exception";
    } catch (const zel::CheckResultFailedException& exception) {
        EXPECT_EQ(exception.Result(), zel::eAccessDenied);
        EXPECT_EQ(ToUtf8(exception.Message()), "sample::files::FileSystemImpl::Win32 call failed");
    }
}

}  // namespace
