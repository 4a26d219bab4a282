// Sanitizer builds: their runtime owns malloc, so nothing is counted here.
#include "HeapCounter.h"

namespace Bench {

bool HeapCountingAvailable() { return false; }
int64_t LiveHeapBytes() { return 0; }
void ResetHeapPeak() {}
int64_t HeapPeakBytes() { return 0; }

}  // namespace Bench
