// The layer's threads: CreateThread runs the routine with its parameter, the
// waits on the handle tell a running thread from an ended one, and the handle
// outlives the thread (and the thread its handle). Its events: a wait ends
// when the event is set, from this thread or another, and an auto-reset
// event is reset by the wait it ends.

#include <gtest/gtest.h>

#include <atomic>

#include "platform/win32.h"

namespace {

struct Errand {
    std::atomic<bool> may_end{false};
    int seen = 0;  // written by the thread; read after the wait
};

DWORD WINAPI RunErrand(LPVOID parameter)
{
    auto *errand = static_cast<Errand *>(parameter);
    while (!errand->may_end.load()) {
        Sleep(1);
    }
    errand->seen = 42;
    return 7;
}

TEST(LayerThread, TheWaitEndsWhenTheThreadEndsAndSeesItsWork)
{
    Errand errand;
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, RunErrand, &errand, 0, &id);
    ASSERT_NE(nullptr, thread);
    EXPECT_NE(0u, id);
    DWORD code = 0;
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(thread, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(thread, 30));
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(STILL_ACTIVE, code);
    errand.may_end = true;
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
    EXPECT_EQ(42, errand.seen);
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(7u, code);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 0)) << "an ended thread stays signalled";
    EXPECT_TRUE(CloseHandle(thread));
}

TEST(LayerThread, AHandleClosedWhileTheThreadRunsLeavesItRunning)
{
    static Errand orphan;  // outlives the test: its thread may end after the test
    HANDLE thread = CreateThread(nullptr, 0, RunErrand, &orphan, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    EXPECT_TRUE(CloseHandle(thread));
    orphan.may_end = true;
    // The layer frees the record when the thread ends; a leak or a double
    // release shows in the sanitizer builds.
    Errand later;
    later.may_end = true;
    HANDLE second = CreateThread(nullptr, 0, RunErrand, &later, 0, nullptr);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(second, INFINITE));
    EXPECT_EQ(42, later.seen);
    EXPECT_TRUE(CloseHandle(second));
}

TEST(LayerThread, NullArgumentsAreRefused)
{
    EXPECT_EQ(nullptr, CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(nullptr, 0));
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_FALSE(SetEvent(nullptr));
    EXPECT_FALSE(ResetEvent(nullptr));
}

TEST(LayerEvent, AWaitEndsOnceSetAndAnAutoResetEventIsResetByIt)
{
    struct Case {
        BOOL manual_reset;
        BOOL initial_state;
    };
    for (const Case c : {Case{FALSE, FALSE}, Case{FALSE, TRUE}, Case{TRUE, FALSE}, Case{TRUE, TRUE}}) {
        SCOPED_TRACE(testing::Message() << "manual reset " << c.manual_reset << ", initially set " << c.initial_state);
        HANDLE event = CreateEventA(nullptr, c.manual_reset, c.initial_state, nullptr);
        ASSERT_NE(nullptr, event);
        EXPECT_EQ(c.initial_state ? WAIT_OBJECT_0 : WAIT_TIMEOUT, WaitForSingleObject(event, 20));
        EXPECT_TRUE(SetEvent(event));
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
        EXPECT_EQ(c.manual_reset ? WAIT_OBJECT_0 : WAIT_TIMEOUT, WaitForSingleObject(event, 20))
            << "still set after a wait only when manual";
        EXPECT_TRUE(ResetEvent(event));
        EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
        EXPECT_TRUE(CloseHandle(event));
    }
}

struct Setter {
    HANDLE event = nullptr;
    std::atomic<bool> may_set{false};
    int seen = 0;  // written before the event is set; read after the wait
};

DWORD WINAPI SetLater(LPVOID parameter)
{
    auto *setter = static_cast<Setter *>(parameter);
    while (!setter->may_set.load()) {
        Sleep(1);
    }
    setter->seen = 42;
    SetEvent(setter->event);
    return 0;
}

TEST(LayerEvent, AWaitEndsWhenAnotherThreadSetsTheEventAndSeesItsWork)
{
    Setter setter;
    setter.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(nullptr, setter.event);
    HANDLE thread = CreateThread(nullptr, 0, SetLater, &setter, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(setter.event, 30));
    setter.may_set = true;
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(setter.event, INFINITE));
    EXPECT_EQ(42, setter.seen);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_TRUE(CloseHandle(setter.event));
}

// A waiter woken by a SetEvent may close the event at once, as on Windows,
// where the call holds its own reference: the setter must be done with it by
// then. The sanitizer presets see a use after the close.
TEST(LayerEvent, TheWaiterASetWokeMayCloseTheEventAtOnce)
{
    constexpr int kRounds = 3000;
    std::atomic<HANDLE> handed{nullptr};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID parameter) -> DWORD {
            auto *slot = static_cast<std::atomic<HANDLE> *>(parameter);
            for (int round = 0; round < kRounds; ++round) {
                HANDLE event = nullptr;
                while ((event = slot->exchange(nullptr)) == nullptr) {
                }
                SetEvent(event);
            }
            return 0;
        },
        &handed, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    int woken = 0;
    for (int round = 0; round < kRounds; ++round) {
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(nullptr, event);
        handed.store(event);
        woken += WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0 ? 1 : 0;
        EXPECT_TRUE(CloseHandle(event));
    }
    EXPECT_EQ(kRounds, woken);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
    EXPECT_TRUE(CloseHandle(thread));
}

}  // namespace
