/*
 * Checks trace messages from the macro down to the characters written. ZEL_TRACE asks the tracer
 * for a record at a level, streams the pieces into the record's buffer, asks for a larger one when
 * a piece does not fit, and emits the finished text. The formatting tests skip the tracer and
 * build into a plain string through Format, which isolates number bases, padding and UTF-16
 * conversion. The scope test goes through the tracer again.
 */
#include <gtest/gtest.h>

#include <string>

#include "fake_host.h"
#include "frame/crypto_disk_state.h"
#include "frame/trace.h"

namespace {

using zel::testing::FakeTracer;
namespace trace = zel::trace;

// All pieces pass through one builder from left to right, so a manipulator such as hex affects the
// pieces after it.
std::string Format(auto&&... pieces) {
    std::string text;
    trace::MessageBuilder builder(text);
    ((builder << pieces), ...);
    return text;
}

TEST(Trace, RefusedLevelBuildsNoText) {
    FakeTracer tracer;
    // With this threshold the tracer refuses the course level and accepts the failure level.
    tracer.threshold = 300;
    int evaluated = 0;
    const auto expensive = [&evaluated] {
        ++evaluated;
        return "text";
    };
    ZEL_TRACE(&tracer, zel::traceLevelCourse) << expensive();
    // The streamed expression must not run at all once the level is refused, so trace arguments
    // must not carry side effects the program relies on.
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(tracer.requests, 1);
    EXPECT_TRUE(tracer.Lines().empty());

    ZEL_TRACE(&tracer, zel::traceLevelFailure) << expensive();
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(tracer.Lines(), std::vector<std::string>{"text"});

    // A null tracer counts as a refusal: the count stays at 1 and nothing is dereferenced.
    ZEL_TRACE(static_cast<zel::ITracer*>(nullptr), zel::traceLevelFailure) << expensive();
    EXPECT_EQ(evaluated, 1);
}

TEST(Trace, LongMessageIsWrittenWholeWhenTheOwnerEnlarges) {
    FakeTracer tracer;
    const std::string first(500, 'a');
    const std::string second(600, 'b');
    // The request is the larger of the size needed and twice the capacity. 500 characters fit at
    // first, 1100 exceed the doubled capacity and are asked for as they are, and the final
    // character needs 1101 but asks for 2200.
    ZEL_TRACE(&tracer, zel::traceLevelCourse) << first << second << "!";
    // 1100 for the second piece, then twice the capacity for the third.
    EXPECT_EQ(tracer.enlargements, (std::vector<std::size_t>{1100, 2200}));
    EXPECT_EQ(tracer.Lines(), std::vector<std::string>{first + second + "!"});

    ZEL_TRACE(&tracer, zel::traceLevelCourse) << first << std::string(20, 'c');
    // Here doubling wins: 520 characters are needed, and twice the starting capacity of 512 is
    // 1024.
    EXPECT_EQ(tracer.enlargements.back(), 1024u);
}

TEST(Trace, RefusedEnlargementDropsTheTextGatheredSoFar) {
    FakeTracer tracer;
    tracer.refuseEnlargement = true;
    ZEL_TRACE(&tracer, zel::traceLevelCourse) << std::string(500, 'a') << std::string(600, 'b') << "tail";
    // After the refusal the builder holds nothing and asks again for what "tail" needs.
    EXPECT_EQ(tracer.enlargements, (std::vector<std::size_t>{1100, 4}));
    EXPECT_TRUE(tracer.Lines().empty());  // the enlargement of "tail" is refused too: no buffer to emit

    // A tracer that refuses only the first enlargement: the later append survives.
    class Flaky final : public zel::testing::Counted<zel::ITracer> {
    public:
        // One method serves both the first request and the enlargements; the special level value
        // tells them apart, and the record keeps the buffer between the calls.
        zel::result_t RequestRecord(std::uint32_t level, zel::TraceRecord* record, std::size_t capacity) override {
            if (level != zel::traceRequestEnlarge) {
                record->buffer = static_cast<char*>(std::malloc(capacity));
                return zel::sOk;
            }
            asked.push_back(capacity);
            if (asked.size() == 1) return zel::eOutOfMemory;  // keeps the buffer, refuses
            record->buffer = static_cast<char*>(std::realloc(record->buffer, capacity));
            return zel::sOk;
        }
        zel::result_t Emit(char* buffer, std::size_t size) override {
            lines.emplace_back(buffer, size);
            // The buffer came from malloc or realloc above, and Emit is where its ownership ends.
            std::free(buffer);
            return zel::sOk;
        }
        std::vector<std::size_t> asked;
        std::vector<std::string> lines;
    } flaky;
    ZEL_TRACE(&flaky, zel::traceLevelCourse) << std::string(500, 'a') << std::string(600, 'b') << "tail";
    EXPECT_EQ(flaky.asked, (std::vector<std::size_t>{1100, 4}));
    // The 500 characters gathered before the refusal are gone, and the message goes on with what
    // is appended afterwards.
    EXPECT_EQ(flaky.lines, std::vector<std::string>{"tail"});
}

TEST(Trace, ValuesAndFormats) {
    const unsigned char identifier[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // The bytes appear in stored order in groups of 4, 2, 2, 2 and 6, with upper-case digits,
    // unlike the lower-case hex of the other formats.
    EXPECT_EQ(Format(trace::Identifier(identifier)), "{00010203-0405-0607-0809-0A0B0C0D0E0F}");
    EXPECT_EQ(Format(trace::Result{zel::eAlreadyExists}), "0x80010105");
    EXPECT_EQ(Format(trace::Result{zel::MakeResult(0xAF160006)}), "0xaf160006");
    // Result pads to eight digits, whereas ShortResult below drops the leading zeros.
    EXPECT_EQ(Format(trace::Result{zel::sFalse}), "0x00000001");
    EXPECT_EQ(Format(trace::ShortResult{zel::sFalse}), "0x1");
    EXPECT_EQ(Format(trace::Hex(0xBEEFu)), "0xbeef");
    EXPECT_EQ(Format(trace::Iid{0x59CD7725}), "{iid:0x59cd7725}");
    EXPECT_EQ(Format(trace::Pointer{reinterpret_cast<const void*>(0x1234)}), "0x1234");
    EXPECT_EQ(Format(trace::Quoted(u"Z:\\vault.cd")), "\"Z:\\vault.cd\"");
    EXPECT_EQ(Format(static_cast<const char*>(nullptr)), "(null)");
    // A UTF-16 unit prints as a character and bools print as digits, so true and false give the
    // final 10.
    EXPECT_EQ(Format(u'X', ':', true, false), "X:10");
    EXPECT_EQ(Format(-42, ' ', 42u, ' ', std::uint64_t{1} << 40), "-42 42 1099511627776");
}

TEST(Trace, BaseWidthFillAndAdjustment) {
    EXPECT_EQ(Format(trace::hex, 255, ' ', trace::showbase, 255, ' ', trace::oct, 8), "ff 0xff 010");
    // A negative number in hex shows its 32-bit two's complement pattern, without a minus sign.
    EXPECT_EQ(Format(trace::hex, -1), "ffffffff");
    EXPECT_EQ(Format(trace::Width{6}, 42, '|', 42), "    42|42");  // width applies to one append
    EXPECT_EQ(Format(trace::left, trace::Fill{'.'}, trace::Width{6}, 42, '|'), "42....|");
    // Internal adjustment puts the fill between sign and digits: one sign, four zeros and two
    // digits make 7. In the next case the base prefix takes the place of the sign, 2 + 4 + 2 = 8.
    EXPECT_EQ(Format(trace::internal, trace::Fill{'0'}, trace::Width{7}, -42), "-000042");
    EXPECT_EQ(Format(trace::internal, trace::hex, trace::showbase, trace::Fill{'0'}, trace::Width{8}, 0xab),
              "0x0000ab");
    EXPECT_EQ(Format(trace::Width{5}, "ab"), "   ab");
    // Width counts UTF-8 bytes, not characters: this letter takes two bytes, so two spaces fill
    // the width of 4.
    EXPECT_EQ(Format(trace::Width{4}, u"\u00e4"), "  \xc3\xa4");
}

TEST(Trace, Utf16IsWrittenAsUtf8) {
    struct Case {
        std::u16string text;
        std::string utf8;
    };
    // An unpaired surrogate becomes three bytes of its own instead of a replacement character,
    // which keeps the conversion reversible. The literal before "b" is split because the hex
    // escape would otherwise swallow that letter as a digit.
    const Case cases[] = {
        {u"C:\\Users\\ann", "C:\\Users\\ann"},
        {u"\u00e4\u20ac", "\xc3\xa4\xe2\x82\xac"},
        {u"a\U0001F600b", "a\xf0\x9f\x98\x80" "b"},                     // surrogate pair: 4 bytes
        {std::u16string{u'x', char16_t(0xD83D), u'y'}, "x\xed\xa0\xbdy"},  // unpaired high surrogate
        {std::u16string{char16_t(0xDE00)}, "\xed\xb8\x80"},                // unpaired low surrogate
    };
    for (const Case& testCase : cases) {
        EXPECT_EQ(Format(testCase.text), testCase.utf8);
        // The way back must restore the exact UTF-16 units, including the unpaired surrogates.
        EXPECT_EQ(trace::ToUtf16(trace::ToUtf8(testCase.text)), testCase.text);
    }
}

TEST(Trace, ScopeWritesEnteredAndLeft) {
    FakeTracer tracer;
    struct Traced {
        void Run(zel::ITracer* tracer) const { ZEL_TRACE_SCOPE(tracer); }
    } object;
    object.Run(&tracer);
    const std::string address = Format(trace::Pointer{&object});
    const auto lines = tracer.Lines();
    ASSERT_EQ(lines.size(), 2u);
    // Only the end is compared, since the text before the struct's name depends on how the
    // enclosing function is spelled.
    EXPECT_TRUE(lines[0].ends_with("::Traced::Run(this=" + address + ") Entered.")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("::Traced::Run(this=" + address + ") Left.")) << lines[1];
}

}  // namespace
