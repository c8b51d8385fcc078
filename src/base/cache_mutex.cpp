#include "base/cache_mutex.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velt {

uint32_t CacheMutex::first_thread_number() {
    // The one thread of a child process has an id of its own: the parent's, kept, could be given
    // to another thread once the parent's thread ends.
    static const int forgotten_in_child = pthread_atfork(nullptr, nullptr, [] { thread_number_ = 0; });
    (void)forgotten_in_child;
    thread_number_ = static_cast<uint32_t>(syscall(SYS_gettid));
    return thread_number_;
}

}  // namespace velt
