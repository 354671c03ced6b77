/* Preloaded (LD_PRELOAD=halvane_nosync.so), makes fsync and fdatasync
 * no-ops that succeed, so that a changing call can be timed without the
 * syncs that make its answer last: the difference to the same call with them
 * is what they cost. For measurements only. (Exported explicitly: the
 * build hides every symbol that is not.) */
#include <unistd.h>

__attribute__((visibility("default"))) int fsync(int fd)
{
    (void)fd;
    return 0;
}

__attribute__((visibility("default"))) int fdatasync(int fd)
{
    (void)fd;
    return 0;
}
