// The process's instances of the library, in one place: the handles of the queries in the
// background, the store of keys and cookies, the system's key establishment (its processors'
// turns and the trusted authorities it has read), and the loop of the queries in the background
// with the workers that also serve the blocking calls. Made at the library's first use and never
// destroyed: a thread of the library's own may still use them while the process exits. One
// handler around fork() keeps them whole in the child.
#pragma once

#include <map>

#include <sntpclient.h>
#include "sntp/extended/loop.h"
#include "sntp/extended/nts/key_establishment.h"
#include "sntp/extended/nts/store.h"
#include "sntp/extended/process.h"

namespace library {

struct Job;

// The handles of the queries in the background not closed yet, under one lock.
struct QueryTable {
    sntp::Mutex lock;
    std::map<SNTPQuery, Job*> jobs;
    SNTPQuery next = 1;
    // In the child of fork(), the lock held since before it: the child's copies of the queries
    // belong to the parent (their threads did not come along, and their objects, the stop above
    // all, which would wake the parent's thread, are the parent's). The child forgets them (its
    // handles are unknown there), closing only its own copies of the objects.
    void ForgetInherited();
};

struct Runtime {
    QueryTable queries;
    sntp::nts::CookieStore cookies;
    sntp::nts::SystemKeys keys;
    // A child of fork() makes its own; the parent's is left as it is, unused.
    sntp::BackgroundLoop* background = new sntp::BackgroundLoop(keys, cookies);

    // What a call needs of the system.
    sntp::CallServices Services();
};

Runtime& TheRuntime();

}  // namespace library
