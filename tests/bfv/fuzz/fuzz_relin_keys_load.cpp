/*
 * Fuzz entry point that loads each input as relinearisation keys.
 */
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    return bfv_fuzz::load_one<bfv::RelinKeys>(data, size);
}
