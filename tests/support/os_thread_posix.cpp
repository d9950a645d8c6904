/*
 * Runs the function on a pthread and joins it before returning, which keeps the stack-held Call
 * alive; if pthread_create fails, the function is not run.
 */
#include "tests/support/os_thread.h"

#include <pthread.h>

namespace {

struct Call {
    void (*function)(void *);
    void *argument;
};

void *Start(void *parameter)
{
    const Call *call = static_cast<const Call *>(parameter);
    call->function(call->argument);
    return nullptr;
}

}  // namespace

void RunOnOsThread(void (*function)(void *), void *argument)
{
    Call call{function, argument};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, Start, &call) == 0) {
        pthread_join(thread, nullptr);
    }
}
