// The libFuzzer entry point of one target; CAF_FUZZ_TARGET names the body, so the same file
// builds every fuzzer.
#include "fuzz_targets.h"

#ifndef CAF_FUZZ_TARGET
#error "define CAF_FUZZ_TARGET as the fuzz body to run"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return CAF_FUZZ_TARGET(data, size);
}
