/*
 * Pins down the log texts of disk states and operations, and the division of states into static
 * and transient. Values without a name are made by casts, to show that they give a readable text
 * and belong to neither group.
 */
#include <gtest/gtest.h>

#include "frame/crypto_disk_state.h"

namespace {

using namespace encryption::file_encryption::crypto_disk;

TEST(CryptoDiskState, TextsOfStatesAndOperations) {
    EXPECT_EQ(StateText(crypto_disk_state::Mounted), "crypto_disk_state::Mounted");
    EXPECT_EQ(StateText(crypto_disk_state::Formating), "crypto_disk_state::Formating");
    EXPECT_EQ(StateText(crypto_disk_state::NotCreated), "crypto_disk_state::NotCreated");
    EXPECT_EQ(StateText(crypto_disk_state::Deleted), "crypto_disk_state::Deleted");
    EXPECT_EQ(StateText(static_cast<crypto_disk_state>(12)), "unknown crypto_disk_state value (12)");
    EXPECT_EQ(StateText(static_cast<crypto_disk_state>(-1)), "unknown crypto_disk_state value (-1)");
    EXPECT_EQ(OperationText(operation_type::ChangePassword), "operation_type::ChangePassword");
    EXPECT_EQ(OperationText(operation_type::ConvertLegacyCryptoDisk), "operation_type::ConvertLegacyCryptoDisk");
    EXPECT_EQ(OperationText(operation_type::Create), "operation_type::Create");
    EXPECT_EQ(OperationText(static_cast<operation_type>(7)), "unknown operation_type value (7)");

    std::string text;
    zel::trace::MessageBuilder builder(text);
    // The stream's number base reaches the fallback text, so 255 appears as ff, while a named
    // state prints the same in any base.
    builder << zel::trace::hex << static_cast<crypto_disk_state>(255) << ' ' << crypto_disk_state::Created;
    EXPECT_EQ(text, "unknown crypto_disk_state value (ff) crypto_disk_state::Created");
}

TEST(CryptoDiskState, StaticAndTransientStates) {
    // Runs one step past both ends of the range 0 to 11. There, at -1 and 12, both predicates must
    // be false, so "not static" does not imply "transient".
    for (int value = -1; value <= 12; ++value) {
        const auto state = static_cast<crypto_disk_state>(value);
        const bool isStatic = value == 0 || value == 3 || value == 6 || value == 11;
        const bool isTransient = value >= 0 && value <= 11 && !isStatic;
        EXPECT_EQ(IsStaticState(state), isStatic) << value;
        EXPECT_EQ(IsTransientState(state), isTransient) << value;
    }
    EXPECT_TRUE(IsTransientState(crypto_disk_state::FormatCancelling));
}

}  // namespace
