/*
 * Lifts the soft descriptor limit and keeps one spare descriptor, with fd_ at -1 whenever none is
 * held, so a repeated Release or Take does nothing.
 */
#include "cli/daemon/descriptor_reserve.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace marovel::daemon {

unsigned long RaiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    // If the raise failed, this is still the old soft limit; 0 means the limit could not be read.
    return static_cast<unsigned long>(limit.rlim_cur);
}

SpareDescriptor::SpareDescriptor()
{
    Take();
}

SpareDescriptor::~SpareDescriptor()
{
    Release();
}

void SpareDescriptor::Release()
{
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

void SpareDescriptor::Take()
{
    if (fd_ < 0) {
        // If this open fails, fd_ stays -1 and a later Take tries again.
        fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
}

}  // namespace marovel::daemon
