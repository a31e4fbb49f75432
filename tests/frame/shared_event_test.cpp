/*
 * Checks the event that hands a result code from a setter to a waiter. SetWithResult stores a code
 * and signals, Set signals and leaves the stored code alone, and WaitForResult blocks until there
 * is a signal, uses it up and copies the code out. The last test covers interface queries and the
 * module lock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "encryption/crypto_disk/result_codes.h"
#include "frame/object.h"
#include "frame/shared_event.h"

namespace {

using encryption::file_encryption::common::CreateSharedEvent;
using encryption::file_encryption::common::ISharedEvent;

TEST(SharedEvent, CarriesTheResultOfTheLastSet) {
    zel::Ref<ISharedEvent> event = CreateSharedEvent();
    zel::result_t result = zel::sOk;
    ASSERT_EQ(event->SetWithResult(encryption::file_encryption::crypto_disk::eWrongPassword), zel::sOk);
    EXPECT_EQ(event->WaitForResult(&result), zel::sOk);
    EXPECT_EQ(result, encryption::file_encryption::crypto_disk::eWrongPassword);

    ASSERT_EQ(event->SetWithResult(5), zel::sOk);
    // Brings no code of its own, so the waiter still reads the 5 stored before.
    ASSERT_EQ(event->Set(), zel::sOk);
    EXPECT_EQ(event->WaitForResult(&result), zel::sOk);
    EXPECT_EQ(result, 5);
}

TEST(SharedEvent, SignalsAreNotCountedAndOneWaitConsumesThem) {
    zel::Ref<ISharedEvent> event = CreateSharedEvent();
    ASSERT_EQ(event->SetWithResult(1), zel::sOk);
    ASSERT_EQ(event->SetWithResult(2), zel::sOk);
    zel::result_t result = zel::sOk;
    EXPECT_EQ(event->WaitForResult(&result), zel::sOk);
    EXPECT_EQ(result, 2);

    auto second = std::async(std::launch::async, [event] {
        zel::result_t woken = zel::sOk;
        const zel::result_t answer = event->WaitForResult(&woken);
        return std::make_pair(answer, woken);
    });
    // Two sets left a single signal and the first wait took it, so this one must still block.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    ASSERT_EQ(event->SetWithResult(zel::eOperationCancelled), zel::sOk);
    EXPECT_EQ(second.get(), std::make_pair(zel::sOk, zel::eOperationCancelled));
}

TEST(SharedEvent, AnswersOnlyItsInterfaceAndHoldsTheModuleLock) {
    const std::uint32_t before = zel::ModuleLockCount();
    zel::Ref<ISharedEvent> event = CreateSharedEvent();
    EXPECT_EQ(zel::ModuleLockCount(), before + 1);
    int marker = 0;
    void* out = &marker;
    EXPECT_EQ(event->QueryInterface(0x12345678, &out), zel::eInterfaceNotSupported);
    // A refused query leaves the caller's pointer as it was, which a null start value could not
    // show.
    EXPECT_EQ(out, &marker);
    zel::Ref<ISharedEvent> same;
    EXPECT_EQ(event->QueryInterface(0, same.ReceiveVoid()), zel::sOk);
    EXPECT_EQ(same.Get(), event.Get());
    // The query gave this Ref a reference of its own, so both must go before the lock count drops.
    same.Reset();
    event.Reset();
    EXPECT_EQ(zel::ModuleLockCount(), before);
}

}  // namespace
