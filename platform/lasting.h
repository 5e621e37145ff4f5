// An object made on its first use and never destroyed. The library's own threads (queries in the
// background, calls of the host's other threads) may still use it while the process exits and
// runs the destructors of static objects; one that stays as it was cannot be used after its end.
// It lies in static storage, so that nothing is allocated that a leak check would count.
#pragma once

#include <new>

namespace platform {

template <class T>
T& Lasting() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* const made = new (storage) T();
    return *made;
}

}  // namespace platform
