// Every allocation of the benchmark process is counted, so a row can show what it allocates.
#ifndef CORVEXA_BENCH_STAGES_COUNT_ALLOCATIONS_H
#define CORVEXA_BENCH_STAGES_COUNT_ALLOCATIONS_H

#include <cstdint>

int64_t AllocationCount();

#endif
