// One libFuzzer harness: FUZZ_ENTRY names the entry function it drives (set by the build).
#include "entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_entries::FUZZ_ENTRY(data, size);
    return 0;
}
