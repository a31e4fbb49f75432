/*
 * Checks which trace records a tracer accepts and what becomes of their text. RecordWriter plays
 * the part of a module: it asks for a buffer at a level, writes into it, has it enlarged when the
 * text outgrows it, and hands it back through Emit. The tests then compare the captured texts or
 * read the log file.
 */
#include "host/host_tracer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "host_fixture.h"

namespace {

using zel::host::HostTracer;
using zel::host::MakeHostObject;

// The level is the highest number still wanted; larger numbers mean more detail. Capturing keeps
// the emitted texts for Captured.
zel::Ref<HostTracer> CapturingTracer(std::uint32_t level) {
    zel::host::TraceOptions options;
    options.level = level;
    options.capture = true;
    return MakeHostObject<HostTracer>(options);
}

// Writes as a module's message builder does: request, fill, enlarge, emit.
class RecordWriter {
public:
    RecordWriter(zel::ITracer& tracer, std::uint32_t level) : tracer_(tracer) {
        granted_ = tracer.RequestRecord(level, &record_, capacity_) == zel::sOk && record_.buffer;
        if (granted_) record_.owner = &tracer;
    }
    // Sends what was not yet emitted. After an Emit, or when the request was refused, there is no
    // buffer and nothing happens.
    ~RecordWriter() { Emit(); }
    bool Granted() const { return granted_; }
    zel::result_t Append(const std::string& text) {
        if (used_ + text.size() > capacity_) {
            // At least doubles, or takes the needed size if that is more. With 512 bytes and texts
            // of 500, 900 and 3000, the first fits, the second asks for max(1024, 1400) = 1400 and
            // the third for max(2800, 4400) = 4400.
            capacity_ = std::max(2 * capacity_, used_ + text.size());
            const zel::result_t result = tracer_.RequestRecord(zel::traceRequestEnlarge, &record_, capacity_);
            if (result != zel::sOk || !record_.buffer) {
                // With both at zero the next Append of any text exceeds the capacity and so
                // requests a buffer again, writing from its start.
                capacity_ = used_ = 0;
                return result;
            }
        }
        std::memcpy(record_.buffer + used_, text.data(), text.size());
        used_ += text.size();
        return zel::sOk;
    }
    void Emit() {
        // The pointer is cleared before the call, so a buffer is handed back once even if the
        // destructor calls Emit again.
        if (char* buffer = std::exchange(record_.buffer, nullptr)) tracer_.Emit(buffer, used_);
    }

private:
    zel::ITracer& tracer_;
    zel::TraceRecord record_;
    std::size_t capacity_ = 512;
    std::size_t used_ = 0;
    bool granted_ = false;
};

TEST(TracerTest, CapturesWantedLevelsAndRefusesOthers) {
    auto tracer = CapturingTracer(zel::traceLevelCourse);
    for (std::uint32_t level : {zel::traceLevelFailure, zel::traceLevelCourse}) {
        RecordWriter writer(*tracer, level);
        ASSERT_TRUE(writer.Granted());
        writer.Append("level " + std::to_string(level));
        writer.Emit();
    }
    zel::TraceRecord refused;
    EXPECT_EQ(tracer->RequestRecord(zel::traceLevelDetail, &refused, 512), zel::sFalse);
    EXPECT_EQ(refused.buffer, nullptr);
    // The texts are built from the constants, so this also pins their values, 300 and 700.
    EXPECT_EQ(tracer->Captured(), (std::vector<std::string>{"level 300", "level 700"}));

    tracer->SetLevel(zel::traceLevelDetail);
    // The temporary writer emits an empty record at the end of this statement, after the captured
    // texts were compared.
    EXPECT_TRUE(RecordWriter(*tracer, zel::traceLevelDetail).Granted());
}

TEST(TracerTest, EnlargementKeepsTheTextWrittenSoFar) {
    auto tracer = CapturingTracer(zel::traceLevelFailure);
    RecordWriter writer(*tracer, zel::traceLevelFailure);
    const std::string first(500, 'a');
    const std::string second(900, 'b');
    const std::string third(3000, 'c');
    ASSERT_EQ(writer.Append(first), zel::sOk);
    ASSERT_EQ(writer.Append(second), zel::sOk);
    ASSERT_EQ(writer.Append(third), zel::sOk);
    writer.Emit();
    ASSERT_EQ(tracer->Captured().size(), 1u);
    EXPECT_EQ(tracer->Captured()[0], first + second + third);
}

TEST(TracerTest, RefusedEnlargementDropsTheBufferAndLaterAppendsStartAfresh) {
    auto tracer = CapturingTracer(zel::traceLevelFailure);
    RecordWriter writer(*tracer, zel::traceLevelFailure);
    writer.Append("kept until the refusal ");
    tracer->RefuseEnlargement(true);
    // 23 bytes are in the buffer, and 623 exceed the 512 granted, so this Append has to ask for
    // more and meets the refusal.
    EXPECT_NE(writer.Append(std::string(600, 'x')), zel::sOk);
    tracer->RefuseEnlargement(false);
    writer.Append("tail");
    writer.Emit();
    EXPECT_EQ(tracer->Captured(), std::vector<std::string>{"tail"});
}

TEST(TracerTest, WritesLinesToTheLogFile) {
    TemporaryDirectory directory;
    zel::host::TraceOptions options;
    options.logFile = directory.Path() / "trace.log";
    {
        auto tracer = MakeHostObject<HostTracer>(options);
        // Declared after the tracer and so destroyed before it, as it holds a plain reference. The
        // file is read once both are gone.
        RecordWriter writer(*tracer, zel::traceLevelFailure);
        writer.Append("first message");
        writer.Emit();
        tracer->Write(zel::traceLevelFailure, "second message");
        tracer->Write(zel::traceLevelDetail, "not wanted");
    }
    std::ifstream log(options.logFile);
    std::stringstream content;
    content << log.rdbuf();
    const std::string text = content.str();
    // The messages carry no line end of their own; the tracer adds it.
    EXPECT_NE(text.find("first message\n"), std::string::npos);
    EXPECT_NE(text.find("second message\n"), std::string::npos);
    EXPECT_EQ(text.find("not wanted"), std::string::npos);
}

TEST(TracerTest, UnopenableLogFileIsAClearError) {
    zel::host::TraceOptions options;
    options.logFile = "/no/such/directory/trace.log";
    EXPECT_THROW(MakeHostObject<HostTracer>(options), std::runtime_error);
}

}  // namespace
