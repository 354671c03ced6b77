/* The marker calls around each measured call of a --mark run (harness.h):
 * access() of these two paths, which nothing else touches, for a tracer or
 * the instruction counter to find. */
#ifndef HALVANE_BENCH_MARKERS_H
#define HALVANE_BENCH_MARKERS_H

#define HARNESS_BEGIN "/run/halvane-bench-begin"
#define HARNESS_END "/run/halvane-bench-end"

#endif
