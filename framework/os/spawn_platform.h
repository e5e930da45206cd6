// What starting a child and keeping it takes from each system. Everything
// here runs between fork and exec or in a keeper (a fork of a threaded
// process): system calls only, on fixed storage, never the heap.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace framework::os::detail {

// Sets every signal's disposition to its default, the signals that the C
// library keeps for itself included.
void defaultDispositions();

// Closes the descriptors from..to; false when the system cannot close a
// range at once (then the caller closes them one by one).
bool closeRange(unsigned from, unsigned to);

// Has the system kill this child with SIGKILL when the thread that forked
// it ends; false with errno set when it cannot. Nothing to do where the
// system has no such signal.
bool dieWithParent();

// Makes this process the keeper of parent's program: it learns of parent's
// end and, where the system can, adopts every orphan below it. A handle for
// the calls below, or -1 with errno set.
int becomeKeeper(pid_t parent);

// Adds the program's end to what awaitEvent wakes for.
void watchProgram(int keeper, pid_t program);

// Sleeps until a child may have ended or the parent may have gone.
void awaitEvent(int keeper);

// Every process below root, into below (at most capacity); how many.
std::size_t processesBelow(pid_t root, pid_t* below, std::size_t capacity);

}  // namespace framework::os::detail
