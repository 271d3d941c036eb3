// The bounds of a short-lived child program that reads outside input: limits set in the forked child
// before it starts, and its resident memory read from the parent while it runs.
#pragma once

#include <QtGlobal>
#include <sys/resource.h>

namespace bc {

struct ChildLimits {
    rlim_t cpuSeconds = 0;   // past this the child gets SIGXCPU, one second later SIGKILL
    rlim_t fileBytes = 0;    // the largest file it may write (0: none)
    rlim_t addressSpace = 0; // its address space; 0 leaves it unbounded
};

// Sets the limits on the calling process and turns off core dumps. Runs in the forked child before
// the program starts, so it makes only system calls. The address space is left alone in the address
// sanitizer's build, which reserves terabytes of shadow memory at start (resident memory is still
// watched).
void applyChildLimits(const ChildLimits &limits);

// The resident memory of a running process, 0 when it cannot be read.
qint64 residentBytes(qint64 pid);

} // namespace bc
