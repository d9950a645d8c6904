// The layer's threads: CreateThread runs the routine with its parameter, the
// waits on the handle tell a running thread from an ended one, and the handle
// outlives the thread (and the thread its handle).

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
}

}  // namespace
